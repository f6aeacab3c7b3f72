"""`pelion view`: the image of a frame (size, points where the frame has them, colours from the
chosen field) and the command around it."""

import numpy as np
import pytest

from cli_helpers import cut_last_payload, pelion
from pelion_api import PelionRecorder, create_test_frame
from pelion_cli import view

matplotlib_image = pytest.importorskip("matplotlib.image")

WIDTH, HEIGHT = 1600, 700


def pixels_at(image, axes, xs, ys):
    """The RGB pixels of the saved image where data points (xs, ys) of `axes` fall."""
    display = axes.transData.transform(np.column_stack([xs, ys]))
    columns = np.round(display[:, 0]).astype(int)
    rows = np.round(image.shape[0] - display[:, 1]).astype(int)  # display y grows upwards
    return image[rows, columns, :3]


def background(pixels):
    return np.all(pixels > 0.9, axis=-1)  # white, or a faint grid line


@pytest.fixture(scope="module")
def wall():
    # A 45 x 90 degree wall 10 m away; the centre window is invalid and must stay empty.
    return create_test_frame(elevations=12, azimuths=24, range=10.0, drop_center=True,
                             timestamp_seconds=1_700_000_000, frame_index=7)


def test_the_image_shows_the_points_where_they_are(wall, tmp_path):
    figure = view.render(wall, "range", "wall", 0)
    path = tmp_path / "wall.png"
    view.save_png(figure, path)
    image = matplotlib_image.imread(path)
    assert image.shape[:2] == (HEIGHT, WIDTH)

    top, side = figure.axes[:2]
    valid, everything = wall.valid_xyz(), wall.xyz()
    assert len(valid) < len(everything)
    for axes, vertical in ((top, 1), (side, 2)):
        drawn = pixels_at(image, axes, valid[:, 0], valid[:, vertical])
        assert not background(drawn).any()
    # A constant range sits in the middle of the colour scale: viridis(0.5), a blue-green.
    import matplotlib

    mid = np.array(matplotlib.colormaps["viridis"](0.5)[:3])
    drawn = pixels_at(image, top, valid[:, 0], valid[:, 1])
    assert np.median(np.abs(drawn - mid).max(axis=1)) < 0.05

    # Nothing between the sensor and the wall, nor in the invalid centre of the side view.
    empty = pixels_at(image, top, np.linspace(1.0, 5.0, 20), np.linspace(-1.0, 1.0, 20))
    assert background(empty).all()
    invalid = everything[~np.array(wall.valid_mask())]
    centre = invalid[np.abs(invalid[:, 1]) < 0.5]  # straight ahead: the row's valid points are 0.2 m nearer
    assert len(centre) and background(pixels_at(image, side, centre[:, 0], centre[:, 2])).all()

    assert "frame 7 (no. 0)" in figure._suptitle.get_text()
    assert "2023-11-14 22:13:20.000 UTC" in figure._suptitle.get_text()
    assert f"{wall.n_valid_points:,} valid of {wall.n_points:,} points" in figure._suptitle.get_text()


@pytest.mark.parametrize("colour, low, high", [("velocity", -0.1, 0.1), ("snr", 9.5, 10.5), ("range", 9.5, 10.5)])
def test_colour_scales(wall, colour, low, high):
    figure = view.render(wall, colour, "wall", 0)
    scale = figure.axes[0].collections[0]
    assert scale.norm.vmin == pytest.approx(low) and scale.norm.vmax == pytest.approx(high)


def test_an_empty_frame_still_draws(tmp_path):
    path = tmp_path / "empty.png"
    view.save_png(view.render(create_test_frame(elevations=0), "velocity", "empty", 3), path)
    assert matplotlib_image.imread(path).shape[:2] == (HEIGHT, WIDTH)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "walls.pleo"
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(5):
            recorder.record_frame(create_test_frame(frame_index=i, elevations=4, azimuths=8, range=5.0 + i))
    return path


def test_view_writes_the_chosen_frames(recording, tmp_path):
    result = pelion("view", str(recording), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["walls_000000.png"]

    out = tmp_path / "frames" / "w.png"
    out.parent.mkdir()
    result = pelion("view", str(recording), "--every", "2", "--color", "velocity", "-o", str(out))
    assert result.returncode == 0, result.stderr
    names = ["w_000000.png", "w_000002.png", "w_000004.png"]
    assert result.stdout.splitlines() == [str(out.parent / n) for n in names]
    assert sorted(p.name for p in out.parent.iterdir()) == names
    for name in names:
        assert matplotlib_image.imread(out.parent / name).shape[:2] == (HEIGHT, WIDTH)

    result = pelion("view", str(recording), "--frame", "3", "-o", str(tmp_path / "three.png"))
    assert result.returncode == 0 and (tmp_path / "three.png").is_file()


@pytest.mark.parametrize("args, status, message", [
    (["missing.pleo"], 1, "pelion view: missing.pleo: No such file or directory"),
    (["{rec}", "--frame", "5"], 1, "there is no frame 5: the recording holds 5 frames (0 to 4)"),
    (["{rec}", "--color", "blue"], 2, "invalid choice: 'blue'"),
    (["{rec}", "--frame", "1", "--every", "2"], 2, "not allowed with argument"),
    (["{damaged}", "--every", "1"], 3, "{damaged}: damaged end at byte "),
    (["{rec}", "--frame", "0", "-o", "{rec}"], 1, "{rec} is the input: refusing to write over it"),
])
def test_errors_are_one_line_and_leave_nothing(recording, tmp_path, args, status, message):
    damaged = cut_last_payload(recording, tmp_path / "damaged.pleo")
    result = pelion("view", *[a.format(rec=recording, damaged=damaged) for a in args], cwd=tmp_path)
    assert result.returncode == status
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert message.format(rec=recording, damaged=damaged) in result.stderr
    # Frames before the damage were drawn; no temporary file is left anywhere.
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]
