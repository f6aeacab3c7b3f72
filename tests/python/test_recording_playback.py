"""PelionPlayback: iteration, pacing, looping and damaged files."""

import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from pelion_api import PelionFrame, PelionPlayback, create_test_frame

FILE_START = struct.pack("<4sIQIIIQ", b"PLEO", 28, 1_700_000_000, 0, 0x00110152, 26, 0)
RECORD_HEADER = struct.Struct("<qiIIIH")


def frame_at(index, seconds=1000, nanoseconds=0, **kwargs):
    kwargs.setdefault("elevations", 2)
    kwargs.setdefault("azimuths", 4)
    return create_test_frame(frame_index=index, timestamp_seconds=seconds,
                             timestamp_nanoseconds=nanoseconds, **kwargs)


def record(frame, seconds, nanoseconds=0, message_type=2):
    payload = frame.to_bytes()
    return RECORD_HEADER.pack(seconds, nanoseconds, 0x00020251, frame.frame_index, len(payload),
                              message_type) + payload


def write_recording(path: Path, records) -> str:
    path.write_bytes(FILE_START + b"".join(records))
    return str(path)


def spaced(path, count, spacing_ms=100):
    """Frames 0..count-1, `spacing_ms` apart."""
    times = [divmod(i * spacing_ms * 1_000_000, 1_000_000_000) for i in range(count)]
    return write_recording(path, [record(frame_at(i, 1000 + s, ns), 1000 + s, ns)
                                  for i, (s, ns) in enumerate(times)])


def test_iterates_frames_with_index_and_timestamp(tmp_path):
    path = spaced(tmp_path / "rec.bin", 3)
    playback = PelionPlayback()
    assert playback.frame_index == 0 and not playback.is_open
    playback.open(path)
    assert playback.is_open
    assert iter(playback) is playback
    seen = []
    for frame in playback:
        assert isinstance(frame, PelionFrame)
        seen.append((frame.frame_index, playback.frame_index, playback.frame_timestamp))
    assert seen == [(0, 0, 1000.0), (1, 1, 1000.1), (2, 2, 1000.2)]
    assert list(playback) == []  # the end stays the end until reset
    playback.reset()
    assert playback.frame_index == 0
    assert next(playback).frame_index == 0


def test_frames_are_independent_copies(tmp_path):
    # Sizes that grow and shrink, so that the player's reused storage is rewritten each time.
    frames = [frame_at(i, elevations=e, azimuths=a, drop_center=True)
              for i, (e, a) in enumerate([(8, 40), (2, 3), (9, 50), (1, 1)])]
    path = write_recording(tmp_path / "rec.bin", [record(f, 0) for f in frames])
    playback = PelionPlayback(filter_points=False)
    playback.open(path)
    held = list(playback)
    assert [f.frame_index for f in held] == [0, 1, 2, 3]
    for read, original in zip(held, frames):
        assert read.n_points == original.n_points
        assert (read.xyz() == original.xyz()).all()


@pytest.mark.parametrize("filter_points, expected", [(None, 8), (True, 8), (False, 9)])
def test_filter_points_removes_invalid_points(tmp_path, filter_points, expected):
    # A 3 x 3 grid whose middle point is in the obstructed centre.
    frame = create_test_frame(elevations=3, azimuths=3, drop_center=True)
    assert frame.n_valid_points == 8
    path = write_recording(tmp_path / "rec.bin", [record(frame, 0)])
    playback = PelionPlayback(filter_points=filter_points)
    playback.open(path)
    (read,) = list(playback)
    assert read.n_points == expected
    assert read.n_valid_points == 8


def test_loopback_starts_over(tmp_path):
    path = spaced(tmp_path / "rec.bin", 3)
    playback = PelionPlayback(loopback=True)
    playback.open(path)
    indices = []
    for frame in playback:
        indices.append((frame.frame_index, playback.frame_index))
        if len(indices) == 5:
            break
    assert indices == [(0, 0), (1, 1), (2, 2), (0, 0), (1, 1)]


def test_loopback_over_a_file_without_frames_ends(tmp_path, capfd):
    empty = write_recording(tmp_path / "empty.bin", [])
    mismatched = write_recording(tmp_path / "bad.bin", [record(frame_at(0), 0, message_type=1)])
    for path in (empty, mismatched):
        playback = PelionPlayback(loopback=True)
        playback.open(path)
        assert list(playback) == []
    warnings = capfd.readouterr().err.splitlines()
    assert warnings == [
        "Warning: Skipping invalid frame: Frame header message type (1) doesn't match frame content "
        "message type (PelionFrame)"
    ] * 2


def test_invalid_record_is_skipped_with_a_warning(tmp_path, capfd):
    path = write_recording(tmp_path / "rec.bin", [record(frame_at(0), 0, message_type=1),
                                                   record(frame_at(1), 1)])
    playback = PelionPlayback()
    playback.open(path)
    assert [f.frame_index for f in playback] == [1]
    assert "Warning: Skipping invalid frame: Frame header message type (1)" in capfd.readouterr().err


def test_damaged_files(tmp_path):
    whole = record(frame_at(1), 1)
    path = write_recording(tmp_path / "cut.bin", [record(frame_at(0), 0), whole[:40]])
    playback = PelionPlayback()
    playback.open(path)
    assert next(playback).frame_index == 0
    with pytest.raises(IOError) as error:
        next(playback)
    assert str(error.value) == (
        f'Error: IOError("file ends inside the frame payload: 14 of {len(whole) - 26} bytes")')
    assert list(playback) == []  # usable, and at the end
    playback.reset()
    assert next(playback).frame_index == 0

    header_cut = write_recording(tmp_path / "header_cut.bin", [record(frame_at(0), 0), whole[:20]])
    playback.open(header_cut)
    assert [f.frame_index for f in playback] == [0]

    corrupt = bytearray(whole)
    corrupt[26:34] = b"\xff" * 8
    absurd = RECORD_HEADER.pack(0, 0, 0, 0, 0xFFFFFFFF, 2)
    for damaged, text in [(bytes(corrupt), "DeserializeError"),
                          (absurd, "exceeds the limit of 67108864 bytes")]:
        playback.open(write_recording(tmp_path / "bad.bin", [damaged]))
        with pytest.raises(IOError, match=text):
            next(playback)


def test_open_failures_keep_the_open_file(tmp_path):
    good = spaced(tmp_path / "rec.bin", 2)
    (tmp_path / "magic.bin").write_bytes(b"XLEO" + FILE_START[4:])
    (tmp_path / "short.bin").write_bytes(FILE_START[:35])
    playback = PelionPlayback()
    playback.open(good)
    next(playback)
    with pytest.raises(IOError, match="^Invalid file signature, not a valid Pelion data log.$"):
        playback.open(str(tmp_path / "magic.bin"))
    with pytest.raises(IOError):
        playback.open(str(tmp_path / "short.bin"))
    with pytest.raises(IOError) as missing:
        playback.open(str(tmp_path / "missing.bin"))
    assert str(missing.value) == f"{tmp_path / 'missing.bin'}: No such file or directory"
    assert playback.is_open
    assert next(playback).frame_index == 1


def test_open_refuses_a_path_with_a_nul_character(tmp_path):
    good = spaced(tmp_path / "c.pleo", 1)
    playback = PelionPlayback()
    for path in (good + "\x00zzz", Path(good + "\x00")):
        with pytest.raises(ValueError, match="'file_path'.*null character"):
            playback.open(path)
    assert not playback.is_open


def test_without_a_file():
    playback = PelionPlayback()
    with pytest.raises(IOError, match="^No file is open$"):
        playback.reset()
    with pytest.raises(IOError, match=r'^Error: IOError\("No file is open"\)$'):
        next(playback)


def test_exit_closes_the_file_and_passes_exceptions(tmp_path):
    path = spaced(tmp_path / "rec.bin", 1)
    with pytest.raises(ZeroDivisionError):
        with PelionPlayback() as playback:
            playback.open(path)
            assert playback.is_open
            1 / 0
    assert not playback.is_open
    assert playback.__exit__(None, None, None) is False


def test_rate_paces_frames(tmp_path):
    # Records 100 ms apart at rate 2.0: the schedule starts with the first frame, and frame k
    # (from 0) is read once frame k-1 is due, (k-1) x 50 ms later. Only that lower bound is
    # checked, from a time taken before the first frame (a loaded machine may add any delay,
    # after which the schedule catches up); the exact schedule is checked with a fake clock in
    # the C++ tests.
    path = spaced(tmp_path / "rec.bin", 4)
    playback = PelionPlayback(rate=2.0)
    playback.open(path)
    started = time.monotonic()
    handed_out = [time.monotonic() - started for _ in playback]
    assert len(handed_out) == 4
    assert all(handed_out[k] >= (k - 1) * 0.050 - 0.001 for k in (2, 3))


def test_negative_rate_never_waits_and_zero_is_refused(tmp_path):
    path = spaced(tmp_path / "rec.bin", 3, spacing_ms=10_000)
    playback = PelionPlayback(rate=-1.0)
    playback.open(path)
    started = time.monotonic()
    assert len(list(playback)) == 3
    assert time.monotonic() - started < 1.0
    with pytest.raises(ValueError, match="Invalid playback rate"):
        PelionPlayback(rate=0)
    with pytest.raises(ValueError):
        PelionPlayback(rate=float("nan"))


def test_properties_and_repr():
    assert repr(PelionPlayback()) == "PelionPlayback(rate=None, loopback=false, filter_points=true, is_open=false)"
    playback = PelionPlayback(rate=2, loopback=True, filter_points=False)
    assert repr(playback) == "PelionPlayback(rate=Some(2.0), loopback=true, filter_points=false, is_open=false)"
    assert playback.rate == 2.0 and playback.loopback is True
    assert PelionPlayback(rate=0.25).rate == 0.25
    assert "Some(0.25)" in repr(PelionPlayback(rate=0.25))
    assert PelionPlayback().rate is None and PelionPlayback().loopback is False
    assert PelionPlayback.__doc__ == "Python wrapper for PelionPlayback\nProvides simple frame-by-frame playback control"
    init_doc = PelionPlayback.__init__.__doc__
    for text in ("(1.0 = real-time, None = as fast as possible, default: None)", "(default: false)",
                 "(default: true)"):
        assert text in init_doc
    assert PelionPlayback.frame_timestamp.__doc__ == "Get the current frame timestamp in seconds"


@pytest.mark.parametrize("kwargs, name", [({"rate": "fast"}, "rate"), ({"loopback": 1}, "loopback"),
                                          ({"filter_points": "yes"}, "filter_points")])
def test_wrong_argument_types_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        PelionPlayback(**kwargs)
    with pytest.raises(TypeError, match="'file_path'"):
        PelionPlayback().open(3)


def test_ctrl_c_ends_a_pacing_wait(tmp_path):
    # At rate 1e-6 the second frame is due in days; SIGINT must end the wait at once.
    path = spaced(tmp_path / "rec.bin", 3)
    code = (
        "import sys, pelion_api\n"
        "p = pelion_api.PelionPlayback(rate=1e-6)\n"
        f"p.open({path!r})\n"
        "next(p); next(p)\n"
        "print('waiting', flush=True)\n"
        "next(p)\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert child.returncode != 0
    assert "KeyboardInterrupt" in err
