"""`pelion export`: each format read back with its own library and compared with the frames
that were recorded; per-frame files, failures that leave nothing behind."""

import csv

import numpy as np
import pytest

from cli_helpers import (NANOSECONDS, SECONDS, cut_last_payload, expected_points, pelion,
                         record_scene)

pytest.importorskip("capnp")

FRAMES = 3
FIELDS = ["frame_index", "x", "y", "z", "range", "radial_vel", "reflectance", "snr",
          "noise_mean_estimate", "min_ramp_snr", "azimuth_idx", "elevation_idx", "time"]


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return record_scene(tmp_path_factory.mktemp("rec") / "scene.pleo", FRAMES)


def expected(frames=range(FRAMES)):
    """The valid points of the chosen frames, column by column, from what was recorded."""
    columns = {name: [] for name in FIELDS}
    for index in frames:
        e = expected_points(index)
        keep = e["valid"]
        n = int(keep.sum())
        columns["frame_index"].append(np.full(n, 1000 + index))
        for name in ("x", "y", "z", "radial_vel", "reflectance", "snr", "noise_mean_estimate",
                     "min_ramp_snr", "azimuth_idx", "elevation_idx"):
            columns[name].append(e[name][keep])
        xyz = np.stack([e["x"], e["y"], e["z"]]).astype(np.float64)[:, keep]
        columns["range"].append(np.sqrt((xyz ** 2).sum(axis=0)))
        frame_time = SECONDS + (NANOSECONDS + 100_000_000 * index) * 1e-9
        columns["time"].append(frame_time + e["nanosecs"][keep] * 1e-9)
    return {name: np.concatenate(parts) for name, parts in columns.items()}


def assert_points(got, want, position_tolerance=0.0):
    assert len(got["x"]) == len(want["x"]) > 0
    for name in FIELDS:
        if name in ("x", "y", "z"):
            np.testing.assert_allclose(got[name], want[name], rtol=0, atol=position_tolerance, err_msg=name)
        elif name == "range":
            np.testing.assert_allclose(got[name], want[name], rtol=1e-6, err_msg=name)
        elif name == "time":
            np.testing.assert_allclose(got[name], want[name], rtol=0, atol=1e-6, err_msg=name)
        else:  # carried exactly
            np.testing.assert_array_equal(np.asarray(got[name], dtype=np.float64),
                                          np.asarray(want[name], dtype=np.float64), err_msg=name)


def read_ply(path):
    from plyfile import PlyData

    vertex = PlyData.read(str(path))["vertex"]
    return {name: vertex[name] for name in FIELDS}


def read_las(path):
    import laspy

    las = laspy.read(str(path))
    assert las.header.point_format.id == 6 and las.header.global_encoding.gps_time_type == 1
    got = {name: np.asarray(las[name]) for name in FIELDS if name not in ("x", "y", "z", "time")}
    got.update(x=np.asarray(las.x), y=np.asarray(las.y), z=np.asarray(las.z))
    # Adjusted standard GPS time back to Unix time: 18 leap seconds since 2017.
    got["time"] = np.asarray(las.gps_time) + 1e9 + 315_964_800 - 18
    assert set(np.asarray(las.return_number)) == {1}
    return got


def read_csv(path):
    with open(path, newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert list(rows[0]) == FIELDS
    # Text that reads back as the same float32 (or float64 for time), not merely close to it.
    return {name: np.array([float(row[name]) for row in rows], dtype=np.float64 if name == "time" else np.float32)
            for name in FIELDS}


def read_npz(path):
    with np.load(path) as data:
        assert sorted(data.files) == sorted(FIELDS)
        return {name: data[name] for name in FIELDS}


READERS = {"ply": (read_ply, 0.0), "las": (read_las, 0.5e-4 + 1e-9), "csv": (read_csv, 0.0),
           "npz": (read_npz, 0.0)}


@pytest.mark.parametrize("format", sorted(READERS))
def test_each_format_holds_every_valid_point(recording, tmp_path, format):
    read, tolerance = READERS[format]
    out = tmp_path / f"points.{format}"
    result = pelion("export", str(recording), "--format", format, "-o", str(out))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{out}: 3 frames, {len(expected()['x'])} points"
    assert_points(read(out), expected(), tolerance)
    assert sorted(p.name for p in tmp_path.iterdir()) == [out.name]  # no temporary left


def test_the_default_name_and_a_single_frame(recording, tmp_path):
    result = pelion("export", str(recording), "--format", "npz", "--frame", "1", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert_points(read_npz(tmp_path / "scene.npz"), expected([1]))


def test_per_frame_files(recording, tmp_path):
    out = tmp_path / "csv" / "scene.csv"
    out.parent.mkdir()
    result = pelion("export", str(recording), "--format", "csv", "--per-frame", "--every", "2", "-o", str(out))
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in out.parent.iterdir()) == ["scene_000000.csv", "scene_000002.csv"]
    for number in (0, 2):
        assert_points(read_csv(out.parent / f"scene_{number:06d}.csv"), expected([number]))


def mcap_messages(bag):
    """The bag's MCAP file read with the MCAP reference reader and its ROS 2 decoder."""
    from mcap.reader import make_reader
    from mcap_ros2.decoder import DecoderFactory

    with open(bag / f"{bag.name}.mcap", "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        assert reader.get_header().profile == "ros2"
        return [(schema.name, channel.topic, message.log_time, ros)
                for schema, channel, message, ros in reader.iter_decoded_messages()]


def cloud_columns(cloud):
    """A PointCloud2's fields as numpy columns, read through its own field table."""
    types = {4: "<u2", 6: "<u4", 7: "<f4", 8: "<f8"}
    dtype = np.dtype({"names": [f.name for f in cloud.fields],
                      "formats": [types[f.datatype] for f in cloud.fields],
                      "offsets": [f.offset for f in cloud.fields], "itemsize": cloud.point_step})
    assert not cloud.is_bigendian and cloud.height == 1 and cloud.row_step == cloud.point_step * cloud.width
    return np.frombuffer(bytes(cloud.data), dtype=dtype, count=cloud.width)


def test_mcap_is_a_ros2_bag_of_point_clouds(recording, tmp_path):
    bag = tmp_path / "scene_bag"
    result = pelion("export", str(recording), "--format", "mcap", "--frame-id", "lidar", "-o", str(bag))
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scene_bag"]
    assert sorted(p.name for p in bag.iterdir()) == ["metadata.yaml", "scene_bag.mcap"]

    messages = mcap_messages(bag)
    assert len(messages) == FRAMES
    for index, (schema, topic, log_time, cloud) in enumerate(messages):
        stamp = SECONDS * 1_000_000_000 + NANOSECONDS + 100_000_000 * index
        assert (schema, topic, log_time) == ("sensor_msgs/msg/PointCloud2", "/pelion/points", stamp)
        assert (cloud.header.stamp.sec, cloud.header.stamp.nanosec) == divmod(stamp, 1_000_000_000)
        assert cloud.header.frame_id == "lidar"
        points = cloud_columns(cloud)
        want = expected([index])
        got = {name: points[name] for name in FIELDS if name in points.dtype.names}
        got.update(reflectance=points["intensity"], elevation_idx=points["ring"],
                   time=stamp * 1e-9 + points["time"].astype(np.float64),
                   frame_index=want["frame_index"])  # a PointCloud2 has no frame index
        assert_points(got, want)

    # The rosbag2 side: metadata and messages through rosbags' own reader.
    from rosbags.rosbag2 import Reader
    from rosbags.typesys import Stores, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    with Reader(bag) as reader:
        assert reader.message_count == FRAMES
        assert [(c.topic, c.msgtype) for c in reader.connections] == [("/pelion/points", "sensor_msgs/msg/PointCloud2")]
        clouds = [store.deserialize_cdr(raw, c.msgtype) for c, _, raw in reader.messages()]
    assert [c.width for c in clouds] == [int(expected_points(i)["valid"].sum()) for i in range(FRAMES)]


def test_gps_time_of_las():
    from pelion_cli.export import adjusted_gps_time

    # 2017-01-01 00:00:00 UTC is GPS second 1,167,264,018 (18 leap seconds); a second earlier
    # the offset was 17; the GPS epoch itself is 0.
    got = adjusted_gps_time(np.array([1_483_228_800.0, 1_483_228_799.0, 315_964_800.0]))
    np.testing.assert_array_equal(got, [1_167_264_018 - 1e9, 1_167_264_016 - 1e9, -1e9])


@pytest.mark.parametrize("format, name", [("ply", "out.ply"), ("las", "out.las"), ("mcap", "out_bag")])
def test_a_damaged_recording_leaves_no_output(recording, tmp_path, format, name):
    damaged = cut_last_payload(recording, tmp_path / "damaged.pleo")
    result = pelion("export", str(damaged), "--format", format, "-o", str(tmp_path / name))
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith("pelion export: ")
    assert "file ends inside the frame payload" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["damaged.pleo"]


@pytest.mark.parametrize("args, status, message", [
    (["--format", "ply", "missing.pleo"], 1, "No such file or directory"),
    (["--format", "ply", "--frame", "7", "{rec}"], 1, "there is no frame 7: the recording holds 3 frames (0 to 2)"),
    (["--format", "xyz", "{rec}"], 2, "invalid choice: 'xyz'"),
    (["--format", "ply", "--every", "0", "{rec}"], 2, "must be at least 1"),
    (["--format", "mcap", "--per-frame", "{rec}"], 2, "--per-frame does not apply to mcap"),
    (["--format", "ply", "-o", "no/such/dir/out.ply", "{rec}"], 1, "cannot write no/such/dir/out.ply"),
    (["--format", "mcap", "-o", "taken", "{rec}"], 1, "taken exists already"),
])
def test_errors_are_one_line(recording, tmp_path, args, status, message):
    (tmp_path / "taken").mkdir()
    result = pelion("export", *[a.format(rec=recording) for a in args], cwd=tmp_path)
    assert result.returncode == status
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert message in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]
