"""`pelion info` and `pelion play` on recordings, intact and damaged."""

import io
import json
import re
import struct

import pytest
from rich.console import Console

from cli_helpers import pelion
from pelion_api import PelionRecorder, create_test_frame
from pelion_cli import info
from pelion_cli.progress import Progress

FRAMES = 5


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "rec.bin"
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(FRAMES):
            recorder.record_frame(create_test_frame(frame_index=i, timestamp_seconds=1_700_000_000,
                                                    timestamp_nanoseconds=i * 100_000_000,
                                                    elevations=5, azimuths=8, drop_center=True))
    return path


def test_info_describes_an_intact_recording(recording):
    out = pelion("info", str(recording))
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(":", 1) for line in out.stdout.splitlines())
    assert lines["Records"].strip() == f"{FRAMES} (5 marked as frames)"
    assert lines["API version"].strip() == "0.17.1"
    assert lines["Frame index"].strip() == "0 to 4"
    assert lines["Time span"].strip().startswith("1700000000.000000 to 1700000000.400000 (0.400 s")
    assert lines["Points/frame"].strip().startswith("min 40, mean 40.0, max 40")
    assert lines["End of file"].strip() == "intact"


def test_info_json(recording):
    out = pelion("info", "--json", str(recording))
    assert out.returncode == 0, out.stderr
    summary = json.loads(out.stdout)
    assert summary["records"] == FRAMES and summary["frames_decoded"] == FRAMES
    assert summary["points_min"] == 40 and summary["intact"] is True
    quick = json.loads(pelion("info", "--json", "--quick", str(recording)).stdout)
    assert quick["records"] == FRAMES and "frames_decoded" not in quick


@pytest.mark.parametrize("cut_into, damage", [(10, "cut inside a record header: 10 stray bytes"),
                                             (100, "cut inside the payload of record 4")])
def test_info_finds_a_damaged_end(recording, tmp_path, cut_into, damage):
    data = recording.read_bytes()
    last_record = len(data) - (len(data) - 36) // FRAMES
    damaged = tmp_path / "damaged.bin"
    damaged.write_bytes(data[:last_record + cut_into])
    out = pelion("info", str(damaged))
    assert out.returncode == 3
    assert damage in out.stdout
    assert f"DAMAGED at byte {last_record}" in out.stdout
    assert "4 decoded" in out.stdout


@pytest.mark.parametrize("seconds", [2**63, 10**12, 2**64 - 1])
def test_info_prints_a_creation_time_out_of_range_as_it_is(recording, tmp_path, seconds):
    data = bytearray(recording.read_bytes())
    struct.pack_into("<Q", data, 8, seconds)
    nanoseconds = struct.unpack_from("<I", data, 16)[0]
    odd = tmp_path / "odd.bin"
    odd.write_bytes(data)
    out = pelion("info", str(odd))
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(":", 1) for line in out.stdout.splitlines())
    assert lines["Created"].strip() == f"{seconds}.{nanoseconds:09d} s since the Unix epoch"
    assert lines["End of file"].strip() == "intact"
    summary = json.loads(pelion("info", "--json", str(odd)).stdout)
    assert summary["created"] == f"{seconds}.{nanoseconds:09d} s since the Unix epoch"


def heartbeat_record(index):
    """A record marked as a frame whose payload is a frame whose header says Heartbeat."""
    payload = bytearray(create_test_frame(frame_index=index, elevations=2, azimuths=4).to_bytes())
    # The header struct follows the root's three pointers; its first bytes are the message type.
    assert payload[40:42] == b"\x02\x00"  # PelionFrame
    payload[40:42] = b"\x03\x00"
    return struct.pack("<qiIIIH", 1_700_000_001, 0, 0x00020251, index, len(payload), 2) + payload


def test_info_counts_frame_records_without_a_frame_as_damage(recording, tmp_path):
    data = recording.read_bytes()
    first_record = 36 + (len(data) - 36) // FRAMES
    mixed = tmp_path / "mixed.bin"
    mixed.write_bytes(data[:first_record] + heartbeat_record(9) + data[first_record:])
    out = pelion("info", str(mixed))
    assert out.returncode == 3, out.stdout
    lines = dict(line.split(":", 1) for line in out.stdout.splitlines())
    assert lines["Records"].strip() == f"{FRAMES + 1} ({FRAMES + 1} marked as frames)"
    assert lines["Frames"].strip() == f"{FRAMES} decoded, 1 failed"
    assert lines["End of file"].strip() == "intact"
    summary = json.loads(pelion("info", "--json", str(mixed)).stdout)
    assert (summary["frames_decoded"], summary["records_failed"]) == (FRAMES, 1)


def test_info_refuses_what_is_not_a_recording(tmp_path):
    (tmp_path / "other.bin").write_bytes(b"not a recording at all, not at all......")
    out = pelion("info", str(tmp_path / "other.bin"))
    assert out.returncode == 1
    assert "Invalid file signature, not a valid Pelion data log." in out.stderr
    assert pelion("info", str(tmp_path / "missing.bin")).returncode == 1


def test_play_prints_a_line_per_frame(recording):
    out = pelion("play", str(recording))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == FRAMES
    assert "frame        0" in lines[0] and "points=38" in lines[0] and "device=SIM-001" in lines[0]
    assert "points=40" in pelion("play", "--all-points", "--count", "1", str(recording)).stdout


def test_play_summary_loop_and_count(recording):
    out = pelion("play", "--summary", str(recording))
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(f"{FRAMES} frames, {FRAMES * 38} points")
    looped = pelion("play", "--loop", "--count", "12", str(recording))
    assert len(looped.stdout.splitlines()) == 12
    assert pelion("play", "--rate", "0", str(recording)).returncode == 2


@pytest.mark.parametrize("count", ["0", "-3"])
def test_play_refuses_a_count_below_one(recording, count):
    out = pelion("play", "--count", count, str(recording))
    assert out.returncode == 2
    assert out.stdout == ""
    assert f"--count: must be at least 1, not {count}" in out.stderr


def test_play_reports_a_cut_payload(recording, tmp_path):
    damaged = tmp_path / "damaged.bin"
    damaged.write_bytes(recording.read_bytes()[:-5])
    out = pelion("play", str(damaged))
    assert out.returncode == 1
    assert len(out.stdout.splitlines()) == FRAMES - 1
    assert 'Error: IOError("file ends inside the frame payload' in out.stderr


def test_progress_bar_draws_only_on_a_terminal():
    terminal = Console(file=io.StringIO(), force_terminal=True, width=100)
    with Progress(4, "Reading", console=terminal) as bar:
        bar.update(2)
        bar.update()
    drawn = terminal.file.getvalue()
    assert "Reading" in drawn and "3/4" in drawn
    quiet = Console(file=io.StringIO(), force_terminal=False)
    with Progress(3, "Reading", console=quiet) as bar:  # not a terminal: draws nothing
        bar.update(3)
    assert quiet.file.getvalue() == ""


def test_info_draws_a_table_on_a_terminal(recording):
    summary = info.summary(recording, info.recording_file.scan(recording), None)
    terminal = Console(file=io.StringIO(), force_terminal=True, width=120, color_system=None)
    info.print_text(summary, console=terminal)
    rows = [re.split(r"\s{2,}", line.strip(), maxsplit=1) for line in terminal.file.getvalue().splitlines()]
    table = dict(row for row in rows if len(row) == 2)
    assert table["Records"] == f"{FRAMES} (5 marked as frames)" and table["End of file"] == "intact"


@pytest.mark.parametrize("command", ["info", "play", "view", "export", "serve", "simulate", "record", "monitor"])
def test_every_command_explains_itself_with_an_example(command):
    result = pelion(command, "--help")
    assert result.returncode == 0, result.stderr
    assert "example" in result.stdout.lower() and f"pelion {command} " in result.stdout


@pytest.mark.parametrize("command", ["info", "play", "view"])
def test_a_missing_file_is_one_line(command, tmp_path):
    result = pelion(command, str(tmp_path / "missing.pleo"))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"pelion {command}: {tmp_path / 'missing.pleo'}: No such file or directory"]
