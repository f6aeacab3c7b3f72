"""PelionRecorder and RecordStatus."""

import os
import re
import struct
from pathlib import Path

import pytest

from pelion_api import (PelionFrame, PelionPlayback, PelionRecorder, RecordStatus,
                        create_default_frame, create_test_frame)

FILE_START = 36
RECORD_HEADER = struct.Struct("<qiIIIH")


def small_frame(index=0, seconds=1_700_000_000):
    return create_test_frame(frame_index=index, timestamp_seconds=seconds, elevations=2, azimuths=4)


def record_headers(path):
    data = Path(path).read_bytes()
    headers, at = [], FILE_START
    while at + RECORD_HEADER.size <= len(data):
        fields = RECORD_HEADER.unpack_from(data, at)
        headers.append(fields)
        at += RECORD_HEADER.size + fields[4]
    return headers


def test_context_manager_records_splits_and_finalizes(tmp_path):
    out = tmp_path / "rec.bin"
    with PelionRecorder(str(out), timestamp_filename=False, frames_per_file=2) as recorder:
        assert recorder.is_active
        statuses = [recorder.record_frame(small_frame(i)) for i in range(3)]
        assert repr(recorder) == "PelionRecorder(frames_recorded=3, split_count=2, active=true)"
    assert statuses == [RecordStatus.OK, RecordStatus.OK, RecordStatus.SPLIT]
    assert not recorder.is_active
    assert repr(recorder) == "PelionRecorder(active=false)"
    assert (recorder.frames_recorded, recorder.split_count) == (0, 0)
    assert sorted(os.listdir(tmp_path)) == ["rec.000.bin", "rec.001.bin"]
    # The frame index in the record headers runs across files.
    assert [h[3] for h in record_headers(tmp_path / "rec.001.bin")] == [2]

    with pytest.raises(IOError, match="^Recorder has already been finalized$"):
        recorder.record_frame(small_frame())
    recorder.finalize()  # a second time does nothing


def test_total_frame_limit_answers_stop(tmp_path):
    recorder = PelionRecorder(tmp_path / "rec.pleo", max_total_frames=3)  # os.PathLike works too
    statuses = [recorder.record_frame(small_frame(i)) for i in range(4)]
    assert statuses == [RecordStatus.OK, RecordStatus.OK, RecordStatus.STOP, RecordStatus.STOP]
    assert recorder.frames_recorded == 3
    recorder.finalize()
    # Time-stamped by default, without a number when nothing splits.
    (name,) = os.listdir(tmp_path)
    assert re.fullmatch(r"rec_\d{8}_\d{6}\.pleo", name)
    assert len(record_headers(tmp_path / name)) == 3


def test_exception_in_block_passes_through_and_recording_is_kept(tmp_path):
    with pytest.raises(KeyError):
        with PelionRecorder(str(tmp_path / "rec.bin"), timestamp_filename=False) as recorder:
            recorder.record_frame(small_frame())
            raise KeyError("boom")
    assert not recorder.is_active
    assert len(record_headers(tmp_path / "rec.bin")) == 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"output_path": "rec.BIN"}, "Invalid file extension '.BIN'. Only '.bin' and '.pleo' are supported"),
        ({"output_path": "rec"}, "Output path must have a file extension (.bin or .pleo)"),
        ({"output_path": "rec.bin", "frames_per_file": 0}, "frames_per_file must be greater than 0"),
        ({"output_path": "rec.bin", "size_per_file_mb": 0}, "size_per_file must not be less than 1 MB"),
        ({"output_path": "rec.bin", "buffer_size_mb": 65},
         "buffer_size should not exceed 64MB to avoid excessive memory usage"),
        ({"output_path": "rec.bin", "frames_per_file": 10, "max_total_frames": 5},
         "frames_per_file (10) cannot be greater than max_total_frames (5)"),
    ],
)
def test_invalid_configuration_raises_ioerror(tmp_path, kwargs, message):
    kwargs["output_path"] = str(tmp_path / kwargs["output_path"])
    with pytest.raises(IOError) as error:
        PelionRecorder(**kwargs)
    assert str(error.value) == f"RecorderConfig validation failed:\n - {message}"
    assert os.listdir(tmp_path) == []


def test_every_problem_is_reported_in_order(tmp_path):
    with pytest.raises(IOError) as error:
        PelionRecorder(str(tmp_path / "x.txt"), max_total_duration=0, buffer_size_mb=0)
    assert str(error.value).splitlines() == [
        "RecorderConfig validation failed:",
        " - Invalid file extension '.txt'. Only '.bin' and '.pleo' are supported",
        " - max_total_duration must be greater than 0",
        " - buffer_size should be at least 1MB for reasonable performance",
    ]


def test_existing_file_is_never_overwritten(tmp_path):
    target = tmp_path / "rec.bin"
    target.write_bytes(b"keep")
    with pytest.raises(IOError, match=r'^Failed to create recorder: Output file ".*rec.bin" already exists$'):
        PelionRecorder(str(target), timestamp_filename=False)
    assert target.read_bytes() == b"keep"


def test_frame_larger_than_buffer_fails_and_is_not_counted(tmp_path):
    out = tmp_path / "rec.bin"
    recorder = PelionRecorder(str(out), timestamp_filename=False, buffer_size_mb=1)
    with pytest.raises(IOError, match="^Failed to record frame: Buffer too small$"):
        recorder.record_frame(create_test_frame())  # 23,040 points, about 1.1 MB
    assert recorder.frames_recorded == 0
    assert out.stat().st_size == FILE_START
    # The default buffer (4 MiB) takes it.
    with PelionRecorder(str(tmp_path / "big.bin"), timestamp_filename=False) as big:
        assert big.record_frame(create_test_frame()) == RecordStatus.OK


def test_recorded_frames_play_back_equal(tmp_path):
    frames = [create_test_frame(frame_index=i, timestamp_seconds=10 + i, drop_center=True) for i in range(3)]
    with PelionRecorder(str(tmp_path / "rec.bin"), timestamp_filename=False) as recorder:
        for frame in frames:
            recorder.record_frame(frame)
    with PelionPlayback(filter_points=False) as playback:
        playback.open(str(tmp_path / "rec.bin"))
        for original, copy in zip(frames, playback, strict=True):
            assert copy.to_bytes() == original.to_bytes()


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"output_path": 5}, "output_path"),
        ({"output_path": "a.bin", "timestamp_filename": 1}, "timestamp_filename"),
        ({"output_path": "a.bin", "frames_per_file": 2.5}, "frames_per_file"),
        ({"output_path": "a.bin", "max_total_size_mb": "1"}, "max_total_size_mb"),
    ],
)
def test_wrong_argument_types_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        PelionRecorder(**kwargs)


def test_record_frame_needs_a_frame(tmp_path):
    with PelionRecorder(str(tmp_path / "rec.bin")) as recorder:
        with pytest.raises(TypeError):
            recorder.record_frame(b"not a frame")


def test_frames_playback_would_skip_are_refused(tmp_path):
    # An empty frame's message type is Unknown: playback would skip its record.
    out = tmp_path / "rec.bin"
    with PelionRecorder(str(out), timestamp_filename=False) as recorder:
        for frame in (PelionFrame(), create_default_frame()):
            with pytest.raises(IOError, match="^Failed to record frame: Cannot record frame 0: "
                                              "its message type is Unknown, not PelionFrame$"):
                recorder.record_frame(frame)
        assert recorder.frames_recorded == 0
    assert out.stat().st_size == FILE_START


@pytest.mark.parametrize("name", ["important.txt\x00.pleo", "rec.bin\x00", "\x00"])
def test_paths_with_a_nul_character_are_refused(tmp_path, name):
    for path in (str(tmp_path / "x") + name, Path(str(tmp_path / "x") + name)):
        with pytest.raises(ValueError, match="'output_path'.*null character"):
            PelionRecorder(path, timestamp_filename=False)
    assert os.listdir(tmp_path) == []


def test_record_status_values_and_comparisons():
    assert [str(s) for s in (RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.STOP)] == ["ok", "split", "stop"]
    assert repr(RecordStatus.STOP) == "RecordStatus.STOP"
    assert RecordStatus.OK == RecordStatus.OK
    assert RecordStatus.OK != RecordStatus.SPLIT
    assert not (RecordStatus.OK != RecordStatus.OK)
    assert RecordStatus.OK != 1 and not (RecordStatus.OK == 1)  # other types: NotImplemented
    assert RecordStatus.OK.__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        RecordStatus.OK < RecordStatus.STOP
    assert len({RecordStatus.OK, RecordStatus.OK, RecordStatus.STOP}) == 2


def test_docstrings():
    assert PelionRecorder.__doc__.startswith("Python wrapper for PelionRecorder\n")
    assert RecordStatus.__doc__ == "Simple result status for recording operations"
    assert "Finalize the recording and close all files" in PelionRecorder.finalize.__doc__
    assert "Record a frame to disk" in PelionRecorder.record_frame.__doc__
    assert PelionRecorder.frames_recorded.__doc__ == "Get the total number of frames recorded across all files"
    assert PelionRecorder.split_count.__doc__ == "Get the number of files created (split count)"
    assert PelionRecorder.is_active.__doc__ == "Check if the recorder is still active (not finalized)"
