"""`pelion info` and `pelion play` on recordings, intact and damaged; what every command does
with a damaged recording, with new folders, with its own examples and with a closed pipe."""

import argparse
import errno
import io
import json
import re
import shlex
import struct
import sys

import pytest
from rich.console import Console

from cli_helpers import ROOT, heartbeat_record, pelion, record_scene
from pelion_api import PelionRecorder, create_test_frame
from pelion_cli import info, main
from pelion_cli.progress import Progress
from simulated_room import Simulator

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


def test_recordings_of_frames_without_a_serial_still_play(tmp_path):
    """Live clients used to write device serial 0; their recordings play as before."""
    out = pelion("play", str(record_scene(tmp_path / "old.bin", 2)))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and all("points=48" in line and "device=BSL-000" in line for line in lines)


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
    assert out.returncode == 3
    assert len(out.stdout.splitlines()) == FRAMES - 1
    assert out.stderr.startswith(f"pelion play: {damaged}: damaged end at byte ")
    assert f"cut inside the payload of record {FRAMES - 1}: " in out.stderr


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


def test_the_header_sizes_are_the_files_own(recording):
    """`pelion info` and the README describe the start of a file as it is."""
    data = recording.read_bytes()
    record = (len(data) - 36) // FRAMES
    assert len(data) == 36 + FRAMES * record and data[:4] == b"PLEO"
    assert struct.unpack_from("<I", data, 4) == (28,)  # the prefix names the file header's size
    _, _, _, index, size, kind = struct.unpack_from("<qiIIIH", data, 36)  # the first record
    assert (index, size + 26, kind) == (0, record, 2)
    lines = dict(line.split(":", 1) for line in pelion("info", "--quick", str(recording)).stdout.splitlines())
    assert lines["Headers"].strip() == ("36 bytes before the first record (prefix 8, file header 28), "
                                        "record header 26 bytes")
    readme = " ".join((ROOT / "README.md").read_text().split())
    assert ('A file starts with 36 bytes: an 8-byte prefix ("PLEO" and the size of the file header, 28) '
            'and a 28-byte file header') in readme
    assert "then one record per frame: a 26-byte record header" in readme


def damage(kind, data):
    """The recording's bytes damaged at its last record (records of equal size), and the text
    that names the damage."""
    record = (len(data) - 36) // FRAMES
    last = len(data) - record
    if kind == "payload":
        return data[:-5], f"cut inside the payload of record {FRAMES - 1}: {record - 31} of {record - 26} bytes"
    if kind == "header":
        return data[:last + 10], f"cut inside a record header: 10 stray bytes after record {FRAMES - 1}"
    huge = bytearray(data)
    struct.pack_into("<I", huge, last + 20, 2**31)  # data_size
    return bytes(huge), (f"record {FRAMES - 1} announces {2**31} bytes, over the 67108864 byte limit; "
                         f"the rest of the file is unreadable")


def frames_in_csv(path):
    return sorted({int(line.split(",")[0]) for line in path.read_text().splitlines()[1:]})


# Each command on a damaged file: what it made of the frames before the damage.
DAMAGED_RUNS = {
    "play": (["play", "{file}"], lambda out, tmp: len(out.stdout.splitlines())),
    "export": (["export", "{file}", "--format", "csv", "-o", "{tmp}/out.csv"],
               lambda out, tmp: len(frames_in_csv(tmp / "out.csv"))),
    "view": (["view", "{file}", "--every", "1", "-o", "{tmp}/v/frame.png"],
             lambda out, tmp: len(list((tmp / "v").glob("frame_*.png")))),
    "info": (["info", "{file}"],
             lambda out, tmp: int(dict(line.split(":", 1) for line in out.stdout.splitlines())["Records"].split()[0])),
}


@pytest.mark.parametrize("kind", ["payload", "header", "size"])
@pytest.mark.parametrize("command", sorted(DAMAGED_RUNS))
def test_every_command_uses_the_frames_before_a_damaged_end_then_names_it(recording, tmp_path, command, kind):
    data, text = damage(kind, recording.read_bytes())
    damaged = tmp_path / "damaged.pleo"
    damaged.write_bytes(data)
    args, frames_used = DAMAGED_RUNS[command]
    out = pelion(*[a.format(file=damaged, tmp=tmp_path) for a in args])
    assert out.returncode == 3, out.stderr
    last_record = len(recording.read_bytes()) - (len(recording.read_bytes()) - 36) // FRAMES
    assert out.stderr.splitlines()[-1] == (f"pelion {command}: {damaged}: damaged end at byte {last_record}, "
                                          f"after {FRAMES - 1} complete records: {text}")
    assert frames_used(out, tmp_path) == FRAMES - 1
    assert not [p for p in tmp_path.rglob(".*")]  # no temporary left


def test_play_loops_over_an_intact_file_only(recording, tmp_path):
    damaged = tmp_path / "damaged.pleo"
    damaged.write_bytes(damage("header", recording.read_bytes())[0])  # reads as an early end
    out = pelion("play", "--loop", "--count", "12", str(damaged))
    assert out.returncode == 3
    assert len(out.stdout.splitlines()) == FRAMES - 1
    assert len(pelion("play", "--loop", "--count", "12", str(recording)).stdout.splitlines()) == 12


def simulated_sensor(tmp_path):
    """A simulated sensor and a primary client configuration file for it."""
    sim = Simulator("--state", "standby")
    config = {"receiver": {"multicast": {"bind_addr": f"127.0.0.1:{sim.push_port}", "group_addr": "239.255.48.84",
                                         "interface_addr": "127.0.0.1"}, "channel_capacity": 1000},
              "sdl": {"target_addr": sim.address, "timeout_sec": 3.0}}
    path = tmp_path / "sensor.json"
    path.write_text(json.dumps(config))
    return sim, path


@pytest.mark.parametrize("args, written", [
    (["view", "{rec}", "--every", "2", "-o", "frames/run.png"],
     ["frames/run_000000.png", "frames/run_000002.png", "frames/run_000004.png"]),
    (["export", "{rec}", "--format", "csv", "--per-frame", "-o", "csv/run.csv"],
     [f"csv/run_{i:06d}.csv" for i in range(FRAMES)]),
    (["export", "{rec}", "--format", "ply", "-o", "nd/x.ply"], ["nd/x.ply"]),
    (["export", "{rec}", "--format", "mcap", "-o", "nd/deeper/bag"], ["nd/deeper/bag/bag.mcap", "nd/deeper/bag/metadata.yaml"]),
    (["view", "--live", "{config}", "-o", "live/frame.png"], ["live/frame.png"]),
])
def test_outputs_go_into_folders_that_do_not_exist_yet(recording, tmp_path, args, written):
    sim, config = simulated_sensor(tmp_path) if "{config}" in args else (None, None)
    try:
        out = pelion(*[a.format(rec=recording, config=config) for a in args], cwd=tmp_path, timeout=60)
    finally:
        if sim is not None:
            sim.stop()
    assert out.returncode == 0, out.stderr
    files = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*") if p.is_file())
    assert files == sorted(written + (["sensor.json"] if config else []))


def help_examples(command):
    """The example lines of `pelion COMMAND --help`, without their comments."""
    [commands] = [a for a in main.build_parser()._actions if isinstance(a, argparse._SubParsersAction)]
    epilog = commands.choices[command].epilog
    return [line.split("#")[0].strip() for line in epilog.splitlines() if line.strip().startswith("pelion ")]


def readme_examples(command):
    """The README's shell lines that run `pelion COMMAND` on a file, without comments and what
    follows `&&`."""
    lines = (ROOT / "README.md").read_text().splitlines()
    return [line.split("#")[0].split("&&")[0].strip() for line in lines
            if line.startswith(f"pelion {command} ") and "--live" not in line]


@pytest.fixture(scope="module")
def example_recording(tmp_path_factory):
    """run.000.pleo as the examples name it: enough frames for --frame 40, all at one time, so
    paced playback does not wait."""
    path = tmp_path_factory.mktemp("examples") / "run.000.pleo"
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(45):
            recorder.record_frame(create_test_frame(frame_index=i, timestamp_seconds=1_700_000_000,
                                                    elevations=4, azimuths=8))
    return path


# Live sources and the Foxglove server run until stopped: their own tests run them.
EXAMPLES = sorted({line for command in ("info", "play", "view", "export")
                   for line in help_examples(command) + readme_examples(command)
                   if "--live" not in line and "--foxglove" not in line})


@pytest.mark.parametrize("example", EXAMPLES)
def test_the_examples_run_as_written(example_recording, tmp_path, example):
    (tmp_path / "run.000.pleo").symlink_to(example_recording)
    out = pelion(*shlex.split(example)[1:], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""


@pytest.mark.parametrize("args", [["play", "{rec}"],
                                  ["export", "{rec}", "--format", "csv", "-o", "{tmp}/out.csv"],
                                  ["view", "{rec}", "-o", "{tmp}/out.png"]])
def test_a_closed_standard_output_is_left_to_the_caller(recording, tmp_path, monkeypatch, args):
    """Not turned into the command's own error message: the program ends quietly on it."""
    class ClosedPipe(io.StringIO):
        def write(self, text):
            raise BrokenPipeError(errno.EPIPE, "Broken pipe")

    parsed = main.build_parser().parse_args([a.format(rec=recording, tmp=tmp_path) for a in args])
    monkeypatch.setattr(sys, "stdout", ClosedPipe())
    with pytest.raises(BrokenPipeError):
        parsed.run(parsed)


@pytest.mark.parametrize("command", sorted(set(DAMAGED_RUNS) - {"info"}))
def test_an_undecodable_record_inside_the_file_ends_the_frames_the_same_way(recording, tmp_path, command):
    data = bytearray(recording.read_bytes())
    record = (len(data) - 36) // FRAMES
    third_payload = 36 + 2 * record + 26
    data[third_payload:third_payload + 16] = b"\xff" * 16  # its segment table: no message
    damaged = tmp_path / "damaged.pleo"
    damaged.write_bytes(data)
    args, frames_used = DAMAGED_RUNS[command]
    out = pelion(*[a.format(file=damaged, tmp=tmp_path) for a in args])
    assert out.returncode == 3, out.stderr
    assert out.stderr.splitlines()[-1].startswith(
        f"pelion {command}: {damaged}: unreadable record after 2 frames: Error: DeserializeError(")
    assert frames_used(out, tmp_path) == 2
