"""`pelion export`: each format read back with its own library and compared with the frames
that were recorded; per-frame files, values a format cannot hold, failures that leave nothing
behind, outputs that would replace the input."""

import csv
import math
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from cli_helpers import (NANOSECONDS, SECONDS, cli_env, cut_last_payload, expected_points,
                         heartbeat_record, load_schema, pelion, record_scene)
from pelion_api import PelionFrame, PelionRecorder, create_test_frame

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


READ_FRAMES = {"ply": lambda path: read_ply(path)["frame_index"],
               "las": lambda path: read_las(path)["frame_index"],
               # a PointCloud2 has no frame index: the recorded frames are 100 ms apart
               "mcap": lambda path: [1000 + (m[2] - SECONDS * 10 ** 9 - NANOSECONDS) // 100_000_000
                                     for m in mcap_messages(path)]}


@pytest.mark.parametrize("format, name", [("ply", "out.ply"), ("las", "out.las"), ("mcap", "out_bag")])
def test_a_damaged_recording_is_exported_up_to_the_damage(recording, tmp_path, format, name):
    size = recording.stat().st_size
    assert (size - 36) % FRAMES == 0  # records of equal size
    last_record = size - (size - 36) // FRAMES
    damaged = cut_last_payload(recording, tmp_path / "damaged.pleo")
    result = pelion("export", str(damaged), "--format", format, "-o", str(tmp_path / name))
    assert result.returncode == 3
    assert result.stdout.startswith(f"{tmp_path / name}: {FRAMES - 1} frames, ")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith(
        f"pelion export: {damaged}: damaged end at byte {last_record}, after {FRAMES - 1} complete "
        f"records: cut inside the payload of record {FRAMES - 1}: ")
    assert sorted(set(READ_FRAMES[format](tmp_path / name))) == [1000 + i for i in range(FRAMES - 1)]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["damaged.pleo", name])


@pytest.mark.parametrize("args, status, message", [
    (["--format", "ply", "missing.pleo"], 1, "No such file or directory"),
    (["--format", "ply", "--frame", "7", "{rec}"], 1, "there is no frame 7: the recording holds 3 frames (0 to 2)"),
    (["--format", "xyz", "{rec}"], 2, "invalid choice: 'xyz'"),
    (["--format", "ply", "--every", "0", "{rec}"], 2, "must be at least 1"),
    (["--format", "mcap", "--per-frame", "{rec}"], 2, "--per-frame does not apply to mcap"),
    (["--format", "ply", "-o", "taken/file/out.ply", "{rec}"], 1, "cannot write taken/file/out.ply: taken/file is not a directory"),
    (["--format", "mcap", "-o", "taken", "{rec}"], 1, "taken exists already"),
])
def test_errors_are_one_line(recording, tmp_path, args, status, message):
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "file").write_text("in the way")
    result = pelion("export", *[a.format(rec=recording) for a in args], cwd=tmp_path)
    assert result.returncode == status
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert message in result.stderr
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == ["taken", "taken/file"]


# Coordinates a format may not hold, each in a valid point: what every format must either write
# as it is or leave out and count, never turn into another value.
ODD_XYZ = [(1.5, -2.25, 0.5), (math.nan, 1.0, 1.0), (1.0, math.inf, 1.0), (1.0, 1.0, -math.inf),
           (300_000.0, 0.0, 0.0), (-214_748.0, 214_748.0, -3.0)]
LAS_HOLDS = [True, False, False, False, False, True]  # finite, within +-214,748.3647 m


def odd_frame(schema, index, seconds, nanoseconds=0, xyz=ODD_XYZ):
    """A frame of valid points at the given coordinates, timed seconds.nanoseconds."""
    message = schema.PelionFrame.new_message()
    header = message.init("header")
    header.messageType = "pelionFrame"
    header.frameIndex = index
    header.init("timestamp")
    header.timestamp.seconds = seconds
    header.timestamp.nanoseconds = nanoseconds
    for i, (point, (x, y, z)) in enumerate(zip(message.init("points", len(xyz)), xyz)):
        point.x, point.y, point.z = x, y, z
        point.pointIndex = i
        point.dropReason = "success"
    return PelionFrame.from_bytes(message.to_bytes())


def record_frames(path, frames):
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for frame in frames:
            recorder.record_frame(frame)
    return path


def bag_columns(bag):
    clouds = [m[3] for m in mcap_messages(bag)]
    assert [c.is_dense for c in clouds] == [False] * len(clouds)  # they hold NaN and infinities
    columns = [cloud_columns(c) for c in clouds]
    return {name: np.concatenate([c[name] for c in columns]) for name in ("x", "y", "z")}


ODD_READERS = {"ply": read_ply, "las": read_las, "csv": read_csv, "npz": read_npz, "mcap": bag_columns}


@pytest.mark.parametrize("format, per_frame, kept", [
    ("ply", False, None), ("csv", False, None), ("npz", False, None), ("mcap", False, None),
    ("las", False, LAS_HOLDS), ("las", True, LAS_HOLDS), ("csv", True, None)])
def test_values_a_format_cannot_hold_are_left_out_and_counted(tmp_path, format, per_frame, kept):
    schema = load_schema()
    source = record_frames(tmp_path / "odd.pleo", [odd_frame(schema, i, SECONDS + i) for i in range(2)])
    out = tmp_path / "out" / ("odd_bag" if format == "mcap" else f"odd.{format}")
    out.parent.mkdir()
    result = pelion("export", str(source), "--format", format, "-o", str(out),
                    *(["--per-frame"] if per_frame else []))
    assert result.returncode == 0, result.stderr
    kept = np.array(kept if kept is not None else [True] * len(ODD_XYZ))
    left_out = 2 * int((~kept).sum())
    if left_out:
        assert result.stderr.splitlines() == [
            f"pelion export: warning: {left_out} points left out: LAS holds only finite coordinates "
            f"within +-214,748.3647 m (0.1 mm steps)"]
    else:
        assert result.stderr == ""
    outputs = [out.with_name(f"{out.stem}_{i:06d}{out.suffix}") for i in range(2)] if per_frame else [out]
    assert sorted(out.parent.iterdir()) == outputs
    want = np.array(ODD_XYZ * 2, dtype=np.float32)[np.concatenate([kept, kept])]
    read = ODD_READERS[format]
    got = [read(path) for path in outputs]
    got = np.column_stack([np.concatenate([g[axis] for g in got]) for axis in ("x", "y", "z")])
    tolerance = 0.5e-4 + 1e-9 if format == "las" else 0.0
    np.testing.assert_allclose(got, want, rtol=0, atol=tolerance)  # NaN where NaN, inf where inf


# Frame times at the edges of what a bag holds (ROS time: int32 seconds), and beyond them.
LAST_ROS_SECOND = 2**31 - 1
TIMES = [
    (0, 0, None),
    (LAST_ROS_SECOND, 999_999_999, None),
    (LAST_ROS_SECOND + 1, 0, "2038-01-19 03:14:08.000000000 UTC"),
    (-1, 999_999_999, "1969-12-31 23:59:59.999999999 UTC"),
    (2**62, 5, f"{2**62}.000000005 s since the Unix epoch"),
]


@pytest.mark.parametrize("seconds, nanoseconds, refused", TIMES)
def test_frame_times_a_bag_cannot_hold_fail_the_bag_alone(tmp_path, seconds, nanoseconds, refused):
    source = record_frames(tmp_path / "timed.pleo",
                           [odd_frame(load_schema(), 7, seconds, nanoseconds, ODD_XYZ[:1])])
    for format in ("ply", "las", "csv", "npz"):  # their time column holds any time
        result = pelion("export", str(source), "--format", format, "-o", str(tmp_path / f"t.{format}"))
        assert (result.returncode, result.stderr) == (0, ""), (format, result.stderr)
    bag = tmp_path / "timed_bag"
    result = pelion("export", str(source), "--format", "mcap", "-o", str(bag))
    if refused is None:
        assert result.returncode == 0, result.stderr
        [(_, _, log_time, cloud)] = mcap_messages(bag)
        stamp = seconds * 1_000_000_000 + nanoseconds
        assert log_time == stamp
        assert (cloud.header.stamp.sec, cloud.header.stamp.nanosec) == (seconds, nanoseconds)
    else:
        assert result.returncode == 1
        assert result.stderr.splitlines() == [
            f"pelion export: the frame with index 7 is timed {refused}; a ROS 2 bag holds times "
            f"from 1970-01-01 00:00:00 UTC to 2038-01-19 03:14:07 UTC"]
        assert not bag.exists()
        assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.fixture(scope="module")
def held_recording(tmp_path_factory):
    """Frames with many records between them that playback skips, each with a warning line on
    standard error: an export whose standard error nobody reads is held inside its writer once
    the pipe is full, so a signal always finds it under way."""
    path = record_frames(tmp_path_factory.mktemp("held") / "held.pleo",
                         (create_test_frame(frame_index=i, elevations=4, azimuths=8) for i in range(2)))
    data = path.read_bytes()
    first_record = 36 + (len(data) - 36) // 2
    skipped = heartbeat_record(9, elevations=1, azimuths=1) * 5000  # warnings: ~400 KB, the pipe 64 KiB
    path.write_bytes(data[:first_record] + skipped + data[first_record:])
    return path


@pytest.mark.parametrize("format, number, status", [("csv", signal.SIGTERM, 143),
                                                     ("mcap", signal.SIGTERM, 143),
                                                     ("csv", signal.SIGINT, 130)])
def test_a_signal_during_an_export_leaves_no_temporary(held_recording, tmp_path, format, number, status):
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([sys.executable, "-m", "pelion_cli.main", "export", str(held_recording),
                                "--format", format, "-o", str(out / "held.out")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_env())
    try:
        # Once the hidden temporary exists the export is under way; it cannot end before its
        # standard error is read.
        while not [p for p in out.iterdir() if p.name.startswith(".")]:
            assert process.poll() is None, process.communicate()
        process.send_signal(number)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == status, stderr[-2000:]
    assert stdout == "" and "Traceback" not in stderr and "pelion export" not in stderr
    assert list(out.iterdir()) == []


def link(kind, target, name):
    (os.symlink if kind == "symlink" else os.link)(target, name)
    return name


@pytest.mark.parametrize("input, output, extra", [
    ("run.pleo", "run.pleo", []),
    ("run.pleo", "./sub/../run.pleo", []),
    ("./run.pleo", "{tmp}/run.pleo", []),
    ("run.pleo", "{symlink}", []),  # the output is a link to the input
    ("{symlink}", "run.pleo", []),  # the input is a link to the output
    ("run.pleo", "{hardlink}", []),
    ("run_000000.pleo", "run.pleo", ["--per-frame"]),  # a numbered name
])
def test_an_output_that_is_the_input_is_refused(recording, tmp_path, input, output, extra):
    (tmp_path / "sub").mkdir()
    data = recording.read_bytes()
    (tmp_path / "run.pleo").write_bytes(data)
    (tmp_path / "run_000000.pleo").write_bytes(data)
    names = {"tmp": tmp_path, "symlink": link("symlink", tmp_path / "run.pleo", tmp_path / "link.pleo"),
             "hardlink": link("hardlink", tmp_path / "run.pleo", tmp_path / "hard.pleo")}
    before = sorted(tmp_path.iterdir())
    result = pelion("export", input.format(**names), "--format", "csv", "-o", output.format(**names),
                    *extra, cwd=tmp_path)
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert "is the input" in result.stderr and "refusing to write over it" in result.stderr
    assert sorted(tmp_path.iterdir()) == before
    assert (tmp_path / "run.pleo").read_bytes() == (tmp_path / "run_000000.pleo").read_bytes() == data
