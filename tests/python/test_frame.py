"""PelionFrame, create_default_frame and create_test_frame."""

import math

import numpy as np
import pytest

import pelion_api
from pelion_api import PelionFrame, create_default_frame, create_test_frame

# The module's attributes in registration order; areas not built yet are simply absent.
REGISTRATION_ORDER = [
    "PelionFrame", "PelionPlayback", "PelionClient",
    "BasaltConfig", "BasaltClientGroup", "BasaltClient", "SdlCommand", "DspFrameStartToggle", "SdlRampLength", "SdlState",
    "SdlStatus", "SensorState", "SdlDeviceState", "HealthState", "CounterState", "DeviceInfo",
    "CalibrationState", "DspHeaderState", "TimeSyncState", "SyncQuality", "StreamTransport",
    "PelionRecorder", "RecordStatus", "init_pelion_logging", "create_default_frame", "create_test_frame",
    "PointCloudPublisher", "publishing_available", "ros_topic",
]

COLUMNS = {
    "xyz": ["x", "y", "z"],
    "xyzv": ["x", "y", "z", "radial_vel"],
    "spherical": ["range", "azimuth", "elevation"],
    "spherical_v": ["range", "azimuth", "elevation", "radial_vel"],
    "points": ["x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason"],
    "points_extended": ["x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason",
                        "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr", "point_index"],
    "special_test": ["azimuth_idx", "elevation_idx", "range", "doppler", "snr"],
}


def frame_from_points(rows):
    """A frame with the given (x, y, z, drop_reason) points, built through the encoded form."""
    capnp = pytest.importorskip("capnp")
    from test_frame_capnp import load_schema

    schema = load_schema(capnp)
    message = schema.PelionFrame.new_message()
    points = message.init("points", len(rows))
    for point, (x, y, z, reason) in zip(points, rows):
        point.x, point.y, point.z = x, y, z
        point.dropReason = reason
    return PelionFrame.from_bytes(message.to_bytes())


def test_module_attributes_in_registration_order():
    names = [n for n in vars(pelion_api) if not n.startswith("__")]
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    for name in ("PelionFrame", "init_pelion_logging", "create_default_frame", "create_test_frame"):
        assert name in names
    assert pelion_api.__doc__ in ("", None)


def test_empty_frame():
    frame = PelionFrame()
    assert frame.n_points == 0 and frame.n_valid_points == 0
    assert frame.frame_index == 0
    assert frame.timestamp == 0.0
    assert frame.device_id == "???-000"
    assert repr(frame) == "PelionFrame(frame_index=0, n_points=0, n_valid=0, timestamp=0.000000)"
    assert repr(create_default_frame()) == repr(frame)
    assert create_default_frame().to_bytes() == frame.to_bytes()
    for name, columns in COLUMNS.items():
        for method in (name, "valid_" + name):
            array = getattr(frame, method)()
            assert array.shape == (0, len(columns)) and array.dtype == np.float32
    assert frame.valid_mask() == []


def test_arrays_are_new_float32_rows_owned_through_a_capsule():
    frame = create_test_frame(elevations=3, azimuths=5)
    first = frame.xyz()
    assert first.dtype == np.float32 and first.shape == (15, 3) and first.flags.c_contiguous
    # NumPy did not copy the buffer into memory of its own; the array keeps the library's
    # buffer alive. Every call hands out a new buffer.
    assert not first.flags.owndata
    second = frame.xyz()
    assert not np.shares_memory(first, second)
    first[:] = 0
    assert np.array_equal(frame.xyz(), second)
    del frame
    assert second.sum() != 0  # still readable after the frame is gone


def test_columns_of_the_test_frame():
    frame = create_test_frame(elevations=3, azimuths=5, timestamp_seconds=1_700_000_000,
                              timestamp_nanoseconds=250_000_000, frame_index=9)
    assert frame.frame_index == 9
    assert frame.timestamp == pytest.approx(1_700_000_000.25)
    assert frame.device_id == "SIM-001"

    ext = frame.points_extended()
    xyz = frame.xyz()
    assert np.array_equal(ext[:, 0:3], xyz)
    assert np.array_equal(frame.xyzv()[:, 0:3], xyz)
    assert np.array_equal(frame.points(), ext[:, 0:7])
    assert np.all(ext[:, 6] == 1)                       # drop_reason
    assert np.all(ext[:, 4] == 10) and np.all(ext[:, 8] == 1)
    assert list(ext[:, 5]) == [0] * 8 + [16384] * 7    # nanosecs_since_frame
    # point_index = elevation | azimuth << 12, the special-test indices split it again
    special = frame.special_test()
    assert list(special[:, 0]) == [0, 1, 2, 3, 4] * 3
    assert list(special[:, 1]) == [0] * 5 + [1] * 5 + [2] * 5
    assert np.array_equal(ext[:, 10], special[:, 1] + special[:, 0] * 4096)
    assert np.allclose(special[:, 2], 10.0, atol=1e-5)

    sph = frame.spherical()
    assert np.allclose(sph[:, 0], 10.0, atol=1e-5)
    assert sph[0, 1] == pytest.approx(-math.pi / 4, abs=1e-6)
    assert sph[0, 2] == pytest.approx(-math.pi / 8, abs=1e-6)
    deg = frame.spherical(degrees=True)
    assert np.array_equal(deg[:, 0], sph[:, 0])         # range unchanged
    assert np.array_equal(deg[:, 1:], sph[:, 1:] * np.float32(57.29578))
    assert np.array_equal(frame.spherical(degrees=False), sph)
    assert np.array_equal(frame.spherical(None), sph)
    assert np.array_equal(frame.spherical_v(degrees=True)[:, 0:3], deg)


def test_spherical_at_the_poles_and_the_origin():
    frame = frame_from_points([(0, 0, 2, 1), (0, 0, -2, 1), (0, 0, 0, 1), (1e-12, 0, 1, 1)])
    sph = frame.spherical()
    assert list(sph[:, 2]) == [np.float32(math.pi / 2), np.float32(-math.pi / 2), 0, np.float32(math.pi / 2)]
    assert list(sph[:, 0]) == [2, 2, 0, 1]


def test_valid_forms_filter_in_point_order():
    frame = create_test_frame(elevations=9, azimuths=17, drop_center=True)
    mask = frame.valid_mask()
    assert isinstance(mask, list) and len(mask) == frame.n_points
    assert mask.count(False) == 3 and frame.n_valid_points == 9 * 17 - 3
    keep = np.array(mask)
    for name in COLUMNS:
        full = getattr(frame, name)()
        valid = getattr(frame, "valid_" + name)()
        assert np.array_equal(valid, full[keep]), name
    dropped = frame.points()[~keep]
    assert np.all(dropped[:, 6] == 21) and np.all(dropped[:, 4] == 0)
    assert np.array_equal(frame.valid_spherical(degrees=True), frame.spherical(degrees=True)[keep])
    assert repr(frame).startswith("PelionFrame(frame_index=0, n_points=153, n_valid=150, ")

    # All valid: the valid forms equal the unfiltered ones.
    clean = create_test_frame(elevations=2, azimuths=4)
    assert np.array_equal(clean.valid_points_extended(), clean.points_extended())

    # All invalid: empty valid forms, a mask of False.
    invalid = frame_from_points([(1, 2, 3, 2), (4, 5, 6, 0)])
    assert invalid.valid_mask() == [False, False]
    for name, columns in COLUMNS.items():
        assert getattr(invalid, "valid_" + name)().shape == (0, len(columns))


def test_column_lists_and_docstrings():
    for name, columns in COLUMNS.items():
        assert getattr(PelionFrame, name + "_columns")() == columns
        assert getattr(create_test_frame(elevations=1, azimuths=2), name)().shape[1] == len(columns)
        doc = getattr(PelionFrame, name).__doc__
        assert ", ".join(columns) in doc and "shape (" in doc
        valid_doc = getattr(PelionFrame, "valid_" + name).__doc__
        assert "filtering out invalid points" in valid_doc and f"equals {name}()" in valid_doc
    for name in ("spherical", "spherical_v", "valid_spherical", "valid_spherical_v"):
        assert "If True, angles in degrees; if False, angles in radians. Default: False (radians)" in \
            getattr(PelionFrame, name).__doc__
    assert "internal system tests" in PelionFrame.special_test.__doc__
    assert "detailed frame information" in PelionFrame.describe.__doc__
    assert PelionFrame.__doc__ == "Python-exposed frame containing point cloud data"


def test_describe_prints_the_summary(capsys):
    assert PelionFrame().describe() is None
    assert capsys.readouterr().out.endswith("  Sample points:\n")
    create_test_frame(frame_index=4, elevations=1, azimuths=2).describe()
    out = capsys.readouterr().out.splitlines()
    assert out[0:4] == ["Frame 4:", "  Device: SIM-001", "  Points: 2", "  Timestamp: 0.000000000"]
    assert out[4:8] == ["  Proto version: 0.2.2 (Proto)", "  API version: 0.17.1 (API)",
                        "  Firmware version: 0.0.0 (Unknown)", "  HDL version: 0.0.0 (Unknown)"]
    assert out[8] == "  Sample points:"
    assert out[9] == "    Point 0: 0 (6.533, -6.533, -3.827), SNR: 10.00, Radial vel: 0.00"
    assert len(out) == 11


def test_frames_are_immutable():
    frame = create_test_frame(elevations=1, azimuths=1)
    for attribute in ("n_points", "frame_index", "timestamp", "device_id"):
        with pytest.raises(AttributeError):
            setattr(frame, attribute, 1)
    with pytest.raises(AttributeError):
        frame.extra = 1


RECORD_FIELDS = {  # point_records field: (schema field, value per point)
    "nanosecs_since_frame": ("nanosecsSinceFrame", [-7, 0, 2**31 - 1]),
    "point_index": ("pointIndex", [0x0ABCDE12, 0, 2**32 - 1]),
    "x": ("x", [1.5, -0.0, float("inf")]),
    "y": ("y", [-2.25, 3e-40, 1e30]),
    "z": ("z", [0.125, 7.0, -1e-3]),
    "radial_vel": ("radialVel", [-0.5, 12.0, 0.0]),
    "snr_linear": ("snrLinear", [10.0, 0.0, 3.5]),
    "calibrated_reflectance": ("calibratedReflectance", [0.25, 1.0, 0.75]),
    "noise_mean_estimate": ("noiseMeanEstimate", [4.0, 5.0, 6.0]),
    "min_ramp_snr": ("minRampSnr", [8.0, 9.0, 0.5]),
    "drop_reason": ("dropReason", [1, 21, 14]),
}


def test_point_records_are_a_read_only_view_of_every_field():
    capnp = pytest.importorskip("capnp")
    from test_frame_capnp import load_schema

    message = load_schema(capnp).PelionFrame.new_message()
    points = message.init("points", 3)
    for schema_field, values in RECORD_FIELDS.values():
        for point, value in zip(points, values):
            setattr(point, schema_field, value)
    frame = PelionFrame.from_bytes(message.to_bytes())

    records = frame.point_records
    assert records.shape == (3,) and list(records.dtype.names) == sorted(
        RECORD_FIELDS, key=lambda name: records.dtype.fields[name][1])
    expected = {name: np.array(values, dtype=records.dtype[name])
                for name, (_, values) in RECORD_FIELDS.items()}
    # Zero-copy: each read is another view of the frame's own memory, and the view alone
    # keeps that memory alive.
    assert np.shares_memory(records, frame.point_records)
    with pytest.raises(ValueError, match="read-only"):
        records["x"][0] = 0.0
    del frame
    for name, values in expected.items():
        np.testing.assert_array_equal(records[name], values, err_msg=name)
    extended = create_test_frame(drop_center=True)
    gathered = np.stack([extended.point_records[c].astype(np.float32)
                         for c in COLUMNS["points_extended"][:-1]], axis=1)
    np.testing.assert_array_equal(gathered, extended.points_extended()[:, :-1])
    assert PelionFrame().point_records.shape == (0,)


def test_create_test_frame_defaults_and_geometry():
    frame = create_test_frame()
    assert frame.n_points == 23040 == frame.n_valid_points
    special = frame.special_test()
    nanos = frame.points()[:, 5]
    assert (special[0, 0], special[0, 1], nanos[0]) == (0, 0, 0)
    assert nanos[8] == 16384
    assert special[720, 1] == 1
    explicit_none = create_test_frame(timestamp_seconds=None, timestamp_nanoseconds=None, frame_index=None,
                                      elevations=None, azimuths=None, range=None, drop_center=None)
    assert explicit_none.to_bytes() == frame.to_bytes()

    one = create_test_frame(elevations=1, azimuths=1, range=3)
    (r, az, el), = one.spherical(degrees=True)
    assert (r, az, el) == pytest.approx((3, -45, -22.5), abs=1e-4)
    assert create_test_frame(elevations=0).n_points == 0
    assert create_test_frame(azimuths=0).n_points == 0
    assert create_test_frame(elevations=np.int64(2), azimuths=np.uint8(3), range=np.float32(2.5)).n_points == 6


def test_create_test_frame_drop_center_window():
    frame = create_test_frame(drop_center=True)
    sph = frame.spherical(degrees=True)
    inside = (np.abs(sph[:, 2]) < 5.625 - 1e-3) & (np.abs(sph[:, 1]) < 11.25 - 1e-3)
    outside = (np.abs(sph[:, 2]) > 5.625 + 1e-3) | (np.abs(sph[:, 1]) > 11.25 + 1e-3)
    valid = np.array(frame.valid_mask())
    assert not valid[inside].any() and valid[outside].all()
    points = frame.points()
    assert set(points[~valid, 6]) == {21} and set(points[valid, 6]) == {1}
    assert set(points[~valid, 4]) == {0} and set(points[valid, 4]) == {10}


@pytest.mark.parametrize("argument, value", [
    ("timestamp_seconds", 1.5), ("timestamp_nanoseconds", "0"), ("frame_index", [1]),
    ("elevations", 2.0), ("azimuths", "720"), ("range", "10"), ("drop_center", 1),
])
def test_create_test_frame_wrong_type_names_the_argument(argument, value):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        create_test_frame(**{argument: value})


@pytest.mark.parametrize("argument, value", [
    ("frame_index", -1), ("elevations", 2**32), ("timestamp_nanoseconds", 2**31), ("timestamp_seconds", 2**63),
])
def test_create_test_frame_out_of_range_integer(argument, value):
    with pytest.raises(OverflowError, match=f"'{argument}'"):
        create_test_frame(**{argument: value})


def test_create_test_frame_elevation_limit_and_degrees_type():
    with pytest.raises(ValueError, match="^Elevation must be less than 4096$"):
        create_test_frame(elevations=4096, azimuths=1)
    assert create_test_frame(elevations=4095, azimuths=1).special_test()[-1, 1] == 4094
    frame = create_test_frame(elevations=1, azimuths=1)
    for method in ("spherical", "valid_spherical", "spherical_v", "valid_spherical_v"):
        with pytest.raises(TypeError, match="'degrees'"):
            getattr(frame, method)(degrees="yes")


@pytest.mark.parametrize("seconds, nanoseconds", [(1_700_000_000, 400_000_001), (2**62, 999_999_999), (-5, 42)])
def test_timestamp_ns_is_exact(seconds, nanoseconds):
    frame = create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds, elevations=0)
    assert frame.timestamp_ns == seconds * 1_000_000_000 + nanoseconds
    with pytest.raises(AttributeError):
        frame.timestamp_ns = 0


def test_scan_indices_split_point_index():
    frame = create_test_frame(elevations=5, azimuths=9, drop_center=True)
    azimuth, elevation = frame.azimuth_index(), frame.elevation_index()
    assert azimuth.dtype == np.uint16 and elevation.dtype == np.uint16
    # The generator walks the azimuths of one elevation line after another.
    np.testing.assert_array_equal(azimuth, np.tile(np.arange(9), 5))
    np.testing.assert_array_equal(elevation, np.repeat(np.arange(5), 9))
    records = frame.point_records
    np.testing.assert_array_equal(azimuth, records["point_index"] >> 12)
    np.testing.assert_array_equal(elevation, records["point_index"] & 0xFFF)
    valid = records["drop_reason"] == 1
    assert valid.sum() == 44
    np.testing.assert_array_equal(frame.azimuth_index(valid_only=True), azimuth[valid])
    np.testing.assert_array_equal(frame.elevation_index(valid_only=True), elevation[valid])
    assert not np.shares_memory(frame.azimuth_index(), azimuth)  # a new array each call
    assert PelionFrame().elevation_index().shape == (0,)
    with pytest.raises(TypeError, match="valid_only"):
        frame.azimuth_index(valid_only="yes")

    # The largest indices a record holds.
    capnp = pytest.importorskip("capnp")
    from test_frame_capnp import load_schema

    message = load_schema(capnp).PelionFrame.new_message()
    message.init("points", 1)[0].pointIndex = 0x0FFFFFFF
    edge = PelionFrame.from_bytes(message.to_bytes())
    assert (edge.azimuth_index()[0], edge.elevation_index()[0]) == (65535, 4095)


def test_readme_and_docstrings_describe_every_point_field():
    from cli_helpers import ROOT

    readme = (ROOT / "README.md").read_text()
    table = readme[readme.index("## Frame fields"):readme.index("## Sensor client configuration")]
    documented = set()
    for line in table.splitlines():
        if line.startswith("| `"):
            documented.update(name.strip("` ") for name in line.split("|")[1].split(","))
    names = set(PelionFrame().point_records.dtype.names)
    assert names <= documented, names - documented
    for code in (0, 1, 2, 4, 9, 12, 13, 14, 16, 21):
        assert f"\n| {code} |" in table, code
    doc = PelionFrame.point_records.__doc__
    for name in names:
        assert name in doc, name
    for unit in ("ns", "m/s", "dB"):
        assert f" {unit} " in doc
    assert "PelionPlayback.frame_index" in PelionFrame.frame_index.__doc__
    assert "PelionFrame.frame_index" in pelion_api.PelionPlayback.frame_index.__doc__
    assert "new" in PelionFrame.valid_xyz.__doc__ and "no extra copy" not in readme
