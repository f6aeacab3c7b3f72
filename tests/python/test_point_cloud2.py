"""PelionFrame.to_point_cloud2 against rosbags, an independent ROS 2 CDR implementation: it
serialises the same message to the same bytes and reads ours back to the frame's points."""

import numpy as np
import pytest

from pelion_api import PelionFrame, create_test_frame

from cli_helpers import load_schema, scene_frame

rosbags = pytest.importorskip("rosbags.typesys")
pytest.importorskip("capnp")

STORE = rosbags.get_typestore(rosbags.Stores.ROS2_HUMBLE)
PointCloud2 = STORE.types["sensor_msgs/msg/PointCloud2"]
PointField = STORE.types["sensor_msgs/msg/PointField"]
Header = STORE.types["std_msgs/msg/Header"]
Time = STORE.types["builtin_interfaces/msg/Time"]

# The documented layout: name, offset, PointField datatype (4 UINT16, 7 FLOAT32).
LAYOUT = [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("radial_vel", 12, 7), ("snr", 16, 7),
          ("intensity", 20, 7), ("noise_mean_estimate", 24, 7), ("min_ramp_snr", 28, 7),
          ("time", 32, 7), ("range", 36, 7), ("ring", 40, 4), ("azimuth_idx", 42, 4),
          ("drop_reason", 44, 4)]
POINT_STEP = 48
DTYPE = np.dtype({"names": [n for n, _, _ in LAYOUT],
                  "formats": ["<u2" if t == 4 else "<f4" for _, _, t in LAYOUT],
                  "offsets": [o for _, o, _ in LAYOUT], "itemsize": POINT_STEP})
INT32 = 2 ** 31


def expected_points(frame, all_points):
    """The cloud's point records, computed here from the frame's own records."""
    r = frame.point_records
    if not all_points:
        r = r[r["drop_reason"] == 1]
    out = np.zeros(len(r), dtype=DTYPE)
    for name, source in [("x", "x"), ("y", "y"), ("z", "z"), ("radial_vel", "radial_vel"),
                         ("snr", "snr_linear"), ("intensity", "calibrated_reflectance"),
                         ("noise_mean_estimate", "noise_mean_estimate"),
                         ("min_ramp_snr", "min_ramp_snr"), ("drop_reason", "drop_reason")]:
        out[name] = r[source]
    out["time"] = (r["nanosecs_since_frame"].astype(np.float64) * 1e-9).astype(np.float32)
    out["range"] = np.sqrt(r["x"] * r["x"] + r["y"] * r["y"] + r["z"] * r["z"])
    out["ring"] = r["point_index"] & 0xFFF
    out["azimuth_idx"] = r["point_index"] >> 12
    return out


def dense(points):
    """Every point valid, with finite coordinates."""
    xyz = np.stack([points["x"], points["y"], points["z"]])
    return bool((points["drop_reason"] == 1).all() and np.isfinite(xyz).all())


def rosbags_message(frame, frame_id, all_points):
    points = expected_points(frame, all_points)
    sec, nanosec = divmod(frame.timestamp_ns, 1_000_000_000)
    return PointCloud2(
        header=Header(stamp=Time(sec=sec, nanosec=nanosec), frame_id=frame_id),
        height=1, width=len(points),
        fields=[PointField(name=n, offset=o, datatype=t, count=1) for n, o, t in LAYOUT],
        is_bigendian=False, point_step=POINT_STEP, row_step=POINT_STEP * len(points),
        data=points.view(np.uint8), is_dense=dense(points))


def one_point_frame(seconds, nanoseconds, nanosecs_since_frame=123_456, point_index=0x0FFFFFFF,
                    xyz=(3.0, -4.0, 12.0)):
    message = load_schema().PelionFrame.new_message()
    header = message.init("header")
    header.init("timestamp")
    header.timestamp.seconds = seconds
    header.timestamp.nanoseconds = nanoseconds
    (point,) = message.init("points", 1)
    point.x, point.y, point.z = xyz
    point.radialVel, point.snrLinear, point.calibratedReflectance = -1.5, 40.0, 0.25
    point.noiseMeanEstimate, point.minRampSnr = 0.125, 7.0
    point.nanosecsSinceFrame = nanosecs_since_frame
    point.pointIndex = point_index
    point.dropReason = "success"
    return PelionFrame.from_bytes(message.to_bytes())


FRAMES = {
    "empty": lambda: PelionFrame(),
    "one point": lambda: one_point_frame(1_700_000_000, 999_999_999),
    "a valid point not finite": lambda: one_point_frame(1_700_000_000, 5, xyz=(np.inf, 0.0, np.nan)),
    "scene": lambda: scene_frame(load_schema(), 2),  # every fifth point invalid
    "wall": lambda: create_test_frame(timestamp_seconds=1_700_000_123, timestamp_nanoseconds=1,
                                      drop_center=True),  # 23,040 points
}


@pytest.mark.parametrize("name", FRAMES)
@pytest.mark.parametrize("all_points", [False, True])
def test_same_bytes_as_rosbags_and_read_back_field_by_field(name, all_points):
    frame = FRAMES[name]()
    ours = frame.to_point_cloud2(frame_id="lidar_front", all_points=all_points)
    assert ours[:4] == b"\x00\x01\x00\x00"
    assert ours == bytes(STORE.serialize_cdr(rosbags_message(frame, "lidar_front", all_points),
                                             PointCloud2.__msgtype__))

    cloud = STORE.deserialize_cdr(ours, PointCloud2.__msgtype__)
    assert (cloud.header.stamp.sec, cloud.header.stamp.nanosec) == divmod(frame.timestamp_ns, 10 ** 9)
    assert cloud.header.frame_id == "lidar_front"
    assert [(f.name, f.offset, f.datatype, f.count) for f in cloud.fields] == [l + (1,) for l in LAYOUT]
    points = np.frombuffer(cloud.data.tobytes(), dtype=DTYPE, count=cloud.width)
    r = frame.point_records
    keep = np.ones(len(r), bool) if all_points else r["drop_reason"] == 1
    r = r[keep]
    assert (cloud.height, cloud.width, cloud.row_step) == (1, len(r), POINT_STEP * len(r))
    assert cloud.is_dense == dense(r)
    for ours_name, frame_name in [("x", "x"), ("y", "y"), ("z", "z"), ("radial_vel", "radial_vel"),
                                  ("snr", "snr_linear"), ("intensity", "calibrated_reflectance"),
                                  ("noise_mean_estimate", "noise_mean_estimate"),
                                  ("min_ramp_snr", "min_ramp_snr"), ("drop_reason", "drop_reason")]:
        np.testing.assert_array_equal(points[ours_name], r[frame_name], err_msg=ours_name)
    np.testing.assert_array_equal(points["ring"], r["point_index"] & 0xFFF)
    np.testing.assert_array_equal(points["azimuth_idx"], r["point_index"] >> 12)
    np.testing.assert_allclose(points["time"], r["nanosecs_since_frame"] * 1e-9, rtol=1e-7, atol=0)
    xyz = np.stack([r["x"], r["y"], r["z"]]).astype(np.float64)
    np.testing.assert_allclose(points["range"], np.sqrt((xyz ** 2).sum(axis=0)), rtol=1e-6)


def test_what_the_frames_hold():
    assert FRAMES["wall"]().n_points == 23_040
    scene = FRAMES["scene"]()
    assert 0 < scene.n_valid_points < scene.n_points


@pytest.mark.parametrize("seconds, nanoseconds", [(-INT32, 0), (INT32 - 1, 999_999_999), (0, 0),
                                                  (-1, 999_999_999)])
@pytest.mark.parametrize("per_point_ns", [-INT32, 0, INT32 - 1])
def test_extremes_of_ros_time_are_exact(seconds, nanoseconds, per_point_ns):
    frame = one_point_frame(seconds, nanoseconds, per_point_ns)
    ours = frame.to_point_cloud2()
    assert ours == bytes(STORE.serialize_cdr(rosbags_message(frame, "pelion", False),
                                             PointCloud2.__msgtype__))
    cloud = STORE.deserialize_cdr(ours, PointCloud2.__msgtype__)
    assert (cloud.header.stamp.sec, cloud.header.stamp.nanosec) == (seconds, nanoseconds)
    time = np.frombuffer(cloud.data.tobytes(), dtype=DTYPE)["time"]
    assert time[0] == np.float32(per_point_ns * 1e-9)


@pytest.mark.parametrize("seconds, nanoseconds", [(INT32, 0), (-INT32 - 1, 999_999_999),
                                                  (2 ** 62, 0), (0, 1_000_000_000), (0, -1)])
def test_frame_times_beyond_ros_time_are_refused(seconds, nanoseconds):
    with pytest.raises(ValueError, match=f"frame time {seconds} s \\+ {nanoseconds} ns is not a ROS time"):
        one_point_frame(seconds, nanoseconds).to_point_cloud2()


def test_frame_id_text_and_argument_types():
    frame = one_point_frame(1, 2)
    for frame_id in ["", "base_link", "capteur_à_l'avant/Лидар"]:
        cloud = STORE.deserialize_cdr(frame.to_point_cloud2(frame_id=frame_id), PointCloud2.__msgtype__)
        assert cloud.header.frame_id == frame_id
    with pytest.raises(ValueError, match="null character"):
        frame.to_point_cloud2(frame_id="a\0b")
    with pytest.raises(TypeError, match="frame_id"):
        frame.to_point_cloud2(frame_id=b"lidar")
    with pytest.raises(TypeError, match="all_points"):
        frame.to_point_cloud2(all_points=1)
