"""Frames against an independent Cap'n Proto implementation (pycapnp) loading the same schema
files: the library's bytes decoded by pycapnp, and pycapnp's bytes decoded by the library."""

import contextlib
import io
import math
import os
import pathlib

import numpy as np
import pytest

from pelion_api import PelionFrame, create_test_frame

capnp = pytest.importorskip("capnp")

SCHEMA_DIR = pathlib.Path(__file__).resolve().parents[2] / "schema"


def load_schema(capnp_module=capnp):
    # "/capnp/c++.capnp" resolves against the directory holding pycapnp's package.
    imports = [str(SCHEMA_DIR), os.path.dirname(os.path.dirname(capnp_module.__file__))]
    return capnp_module.load(str(SCHEMA_DIR / "pelion_frame.capnp"), imports=imports)


@pytest.fixture(scope="module")
def schema():
    return load_schema()


def version(v):
    return (v.major, v.minor, v.patch, v.typeAndRelease)


def test_library_frames_read_with_pycapnp(schema):
    frame = create_test_frame(timestamp_seconds=1_700_000_123, timestamp_nanoseconds=999_999_999,
                              frame_index=4_000_000_000, elevations=5, azimuths=9, drop_center=True)
    with schema.PelionFrame.from_bytes(frame.to_bytes()) as message:
        h = message.header
        assert h.messageType == "pelionFrame"
        assert (h.deviceType, h.deviceSerial, h.frameIndex) == (255, 1, 4_000_000_000)
        assert (h.timestamp.seconds, h.timestamp.nanoseconds) == (1_700_000_123, 999_999_999)
        assert version(h.protoVersion) == (0, 2, 2, 0x15)
        assert version(h.apiVersion) == (0, 17, 1, 0x25)
        assert version(h.firmwareVersion) == version(h.hdlVersion) == (0, 0, 0, 0)
        assert message.config.fullConfig == ""
        ext = frame.points_extended()
        assert len(message.points) == len(ext) == 45
        reasons = set()
        for point, row in zip(message.points, ext):
            got = [point.x, point.y, point.z, point.radialVel, point.snrLinear, point.nanosecsSinceFrame,
                   point.dropReason.raw, point.calibratedReflectance, point.noiseMeanEstimate,
                   point.minRampSnr, point.pointIndex]
            assert np.array_equal(np.array(got, dtype=np.float32), row)
            reasons.add(str(point.dropReason))
        assert reasons == {"success", "obstructed"}


def build_with_pycapnp(schema, points):
    message = schema.PelionFrame.new_message()
    h = message.init("header")
    h.messageType = "pelionFrame"
    h.deviceType = 3
    h.frameIndex = 77
    h.deviceSerial = 1234
    h.init("timestamp")
    h.timestamp.seconds = -5
    h.timestamp.nanoseconds = 42
    for name, (major, minor, patch, byte) in (("protoVersion", (0, 2, 2, 0x15)), ("apiVersion", (1, 4, 0, 0x24)),
                                              ("firmwareVersion", (3, 1, 7, 0x37)), ("hdlVersion", (9, 9, 9, 0x5A))):
        v = h.init(name)
        v.major, v.minor, v.patch, v.typeAndRelease = major, minor, patch, byte
    message.init("config").fullConfig = '{"sensor": "B\u00e4r", "fps": 10}'
    list_ = message.init("points", len(points))
    for point, (i, reason) in zip(list_, points):
        point.nanosecsSinceFrame = -16384 * i
        point.pointIndex = (i % 4096) | (i << 12)
        point.x, point.y, point.z = i * 0.5, -i * 0.25, 1.0 + i
        point.radialVel = -1.5
        point.snrLinear = 20.0 + i
        point.calibratedReflectance = 0.125
        point.noiseMeanEstimate = 3.0
        point.minRampSnr = 2.0
        point.dropReason = reason
    return message


def test_pycapnp_frames_read_by_the_library(schema):
    points = [(i, "success" if i % 3 else "lowSnr") for i in range(500)]  # spans two segments
    data = build_with_pycapnp(schema, points).to_bytes()
    frame = PelionFrame.from_bytes(data)
    assert (frame.frame_index, frame.n_points, frame.n_valid_points) == (77, 500, 333)
    assert frame.device_id == "BSL-1234"
    assert frame.timestamp == pytest.approx(-5 + 42e-9)
    ext = frame.points_extended()
    i = np.arange(500, dtype=np.float32)
    assert np.array_equal(ext[:, 0], i * 0.5)
    assert np.array_equal(ext[:, 5], -16384 * i)
    assert np.array_equal(ext[:, 6], np.where(np.arange(500) % 3, 1, 14))
    assert np.array_equal(ext[:, 10], ((np.arange(500) % 4096) | (np.arange(500) << 12)).astype(np.float32))
    with contextlib.redirect_stdout(io.StringIO()) as out:
        frame.describe()
    summary = out.getvalue().splitlines()
    assert summary[4:8] == ["  Proto version: 0.2.2 (Proto)", "  API version: 1.4.0-rc (API)",
                            "  Firmware version: 3.1.7-legacy (Firmware)", "  HDL version: 9.9.9 (Unknown)"]
    # Built in the same field order, the library re-encodes pycapnp's message byte for byte
    # (both follow the Cap'n Proto builder's layout rules); the 0x5A version byte reads back as 0.
    again = schema.PelionFrame.from_bytes(frame.to_bytes())
    with again as message:
        assert message.config.fullConfig == '{"sensor": "B\u00e4r", "fps": 10}'
        assert version(message.header.hdlVersion) == (9, 9, 9, 0)
    reference = build_with_pycapnp(schema, points)
    reference.header.hdlVersion.typeAndRelease = 0
    assert frame.to_bytes() == reference.to_bytes()


def edit_message_type(message):
    message.header.messageType = 4


def edit_drop_reason(message):
    message.points[1].dropReason = 22


def edit_device_type(message):
    message.header.deviceType = 7


@pytest.mark.parametrize("edit, error", [
    (edit_message_type, "Message type 4 not in schema"),
    (edit_drop_reason, "Drop reason 22 not in schema"),
    (edit_device_type, None),  # unknown devices read as "???"
])
def test_values_outside_the_schema(schema, edit, error):
    message = build_with_pycapnp(schema, [(1, "success"), (2, "success")])
    edit(message)
    if error is None:
        assert PelionFrame.from_bytes(message.to_bytes()).device_id == "???-1234"
        return
    with pytest.raises(ValueError, match=error):
        PelionFrame.from_bytes(message.to_bytes())


def test_from_bytes_errors():
    data = create_test_frame(elevations=2, azimuths=2).to_bytes()
    assert PelionFrame.from_bytes(bytearray(data)).n_points == 4
    assert PelionFrame.from_bytes(memoryview(data)).n_points == 4
    with pytest.raises(ValueError, match="Message ends prematurely"):
        PelionFrame.from_bytes(data[:-8])
    with pytest.raises(ValueError, match="segment table"):
        PelionFrame.from_bytes(b"")
    with pytest.raises(TypeError, match="'data'"):
        PelionFrame.from_bytes("not bytes")
    # Round trip of the full test frame.
    full = create_test_frame(frame_index=3, drop_center=True)
    back = PelionFrame.from_bytes(full.to_bytes())
    assert np.array_equal(back.points_extended(), full.points_extended())
    assert repr(back) == repr(full)
    assert len(full.to_bytes()) < 23040 * 48 + 512
    assert math.isclose(back.timestamp, 0.0)
