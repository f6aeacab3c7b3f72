"""`pelion record CONFIG -o DIR`: record the frames of a live sensor to split files.

The client comes from the JSON configuration file (see "sensor" below for primary and observer
clients). Frames go to DIR/NAME_YYYYmmdd_HHMMSS.000.pleo, .001.pleo, ..., a new file whenever
a per-file limit (--split-*) is reached; DIR is created when missing. The first file is created
with the first frame. Recording ends at the first total limit reached (--frames, --seconds,
--max-size), on Ctrl+C or SIGTERM, or when the client stops; every file is then complete and
readable. A line on standard error shows frames, MiB written, frames per second, frames
missed (gaps in the frame index) and the clock-sync quality. The paths of the files written
are printed at the end, one per line.

When writing fails (a full disk), the damaged end of the last file is cut off at its last
complete frame (a file left without any frame is removed) and the command fails.
"""

from __future__ import annotations

import argparse
import glob
import sys
import time
from pathlib import Path
from typing import Optional

from pelion_cli import recording_file
from pelion_cli.arguments import fail, positive_float, positive_int
from pelion_cli.live import LiveError, LiveSensor, StopSignals, add_live_options, check_live_options, member_name
from pelion_cli.progress import StatusLine

MIB = 1 << 20
DEFAULT_SPLIT_MB = 1024


class Recording:
    """Split files of one recording, created with the first frame."""

    def __init__(self, directory: Path, name: str, args: argparse.Namespace) -> None:
        self.directory = directory
        self.name = name
        self.args = args
        self.recorder = None
        self.stem: Optional[str] = None

    def record(self, frame) -> bool:
        """Writes `frame`; False once a total limit is reached (that frame is written)."""
        import pelion_api

        if self.recorder is None:
            self.stem = f"{self.name}_{time.strftime('%Y%m%d_%H%M%S')}"
            no_split = not (self.args.split_frames or self.args.split_seconds)
            self.recorder = pelion_api.PelionRecorder(
                str(self.directory / f"{self.stem}.pleo"), timestamp_filename=False,
                frames_per_file=self.args.split_frames, duration_per_file=self.args.split_seconds,
                size_per_file_mb=self.args.split_size or (DEFAULT_SPLIT_MB if no_split else None),
                max_total_frames=self.args.frames, max_total_size_mb=self.args.max_size)
        return self.recorder.record_frame(frame) != pelion_api.RecordStatus.STOP

    def files(self) -> list[Path]:
        if self.stem is None:
            return []
        return sorted(Path(p) for p in glob.glob(str(self.directory / f"{glob.escape(self.stem)}.[0-9][0-9][0-9]*.pleo")))

    def finish(self, failed: bool) -> None:
        """Closes the last file; after a failure cuts its damaged end off."""
        if self.recorder is None:
            return
        try:
            self.recorder.finalize()
        finally:
            if failed:
                self._cut_damaged_end()

    def _cut_damaged_end(self) -> None:
        files = self.files()
        if not files:
            return
        last = files[-1]
        try:
            scan = recording_file.scan(last)
        except (OSError, recording_file.NotARecording):  # not even a whole file header
            last.unlink(missing_ok=True)
            return
        if scan.records == 0:
            last.unlink()
        elif scan.damage_offset is not None:
            with open(last, "r+b") as stream:
                stream.truncate(scan.damage_offset)


def status_text(sensor: LiveSensor, recording: Recording, now: float) -> str:
    counts = sensor.counts
    sync = "observer" if sensor.observer else member_name(sensor.client.time_sync_state().quality)
    files = recording.files()
    size = sum(path.stat().st_size for path in files)
    return (f"Recording  {counts.received:,} frames  {size / MIB:,.1f} MiB  "
            f"{counts.rate(now):.1f} frames/s  {counts.missed:,} missed  sync {sync}  "
            f"{len(files)} file(s)")


def record(sensor: LiveSensor, recording: Recording, seconds: Optional[float]) -> None:
    with StatusLine() as line:
        started = shown = time.monotonic()
        while sensor.running:
            now = time.monotonic()
            if seconds is not None and now - started >= seconds:
                break
            frame = sensor.poll()
            if frame is not None and not recording.record(frame):
                break
            if now - shown >= 0.25:
                shown = now
                line.show(status_text(sensor, recording, now))
            if frame is None:
                time.sleep(0.005)
        line.show(status_text(sensor, recording, time.monotonic()), force=True)


def run(args: argparse.Namespace) -> int:
    directory = Path(args.output)
    if directory.exists() and not directory.is_dir():
        return fail("record", NotADirectoryError(f"{directory} is not a directory"))
    recording = Recording(directory, args.name, args)
    try:
        with StopSignals() as stop, LiveSensor(args.config, stop, not args.no_start, args.fps, args.hfov) as sensor:
            failed = True
            try:
                record(sensor, recording, args.seconds)
                failed = False
            finally:
                recording.finish(failed)
    except (LiveError, OSError) as error:
        return fail("record", error)
    files = recording.files()
    if not files:
        print("pelion record: no frame came from the sensor", file=sys.stderr)
        return 1
    for path in files:
        print(path)
    return 0


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "record",
        help="record the frames of a live sensor to split files",
        description=__doc__,
        epilog="examples:\n"
               "  pelion record sensor.json -o runs                    # until Ctrl+C\n"
               "  pelion record sensor.json -o runs --frames 600 --split-frames 100\n"
               "  pelion record observer.json -o runs --seconds 60 --max-size 500",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("config", help="the client's JSON configuration file")
    parser.add_argument("-o", "--output", required=True, metavar="DIR", help="directory for the recording files")
    parser.add_argument("--name", default="recording",
                        help="start of the file names (default: recording)")
    limits = parser.add_argument_group("when to stop (the first limit reached; default: Ctrl+C)")
    limits.add_argument("--frames", type=positive_int, metavar="N", help="after N frames")
    limits.add_argument("--seconds", type=positive_float, metavar="S", help="after S seconds of recording")
    limits.add_argument("--max-size", type=positive_int, metavar="MB",
                        help="after MB MiB in all files (the frame that reaches it is kept)")
    splits = parser.add_argument_group(
        f"when to start a new file (the first limit reached; default: every {DEFAULT_SPLIT_MB} MiB)")
    splits.add_argument("--split-frames", type=positive_int, metavar="N", help="every N frames")
    splits.add_argument("--split-seconds", type=positive_int, metavar="S", help="every S seconds")
    splits.add_argument("--split-size", type=positive_int, metavar="MB", help="every MB MiB")
    add_live_options(parser)
    parser.set_defaults(run=run, check=lambda args: check_live_options(args, parser))
