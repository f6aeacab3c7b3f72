"""`pelion record CONFIG [CONFIG ...] -o DIR`: record the frames of live sensors to split files.

The client comes from the JSON configuration file (see "sensor" below for primary and observer
clients). Frames go to DIR/NAME_YYYYmmdd_HHMMSS.000.pleo, .001.pleo, ..., a new file whenever
a per-file limit (--split-*) is reached; DIR is created when missing. NAME is the sensor's
identity as its heartbeats report it (for example BSL-30-005), so that the recordings of several
sensors keep apart, unless --name gives another. The first file is created
with the first frame; when a recording of that name exists (another recorder started in the
same second), the name gets -2, -3, ... after the time. Recording ends at the first total limit
reached (--frames, --seconds, --max-size), on Ctrl+C or SIGTERM, or when the client stops; every
file is then complete and readable. A line on standard error shows frames, MiB written, frames
per second, frames missed (frames the sensor made, by its own frame counter, that did not reach
this host) and the clock-sync quality. The paths of the files written are printed at the end,
one per line.

Each frame is encoded in a buffer sized, when the first frame comes, for the largest frame the
sensor's scan can produce (every ramp pair of a frame gives eight points, so a frame at 1 fps is
about 12 MiB); --buffer-size sets it instead, for a sensor that will be switched to a slower
rate while recording.

When writing fails (a full disk), the damaged end of the last file is cut off at its last
complete frame (a file left without any frame is removed) and the command fails.

Several configuration files record several sensors in one process, one client each: every
sensor gets its own files (named after its identity), its own status line and its own total
limits; Ctrl+C or SIGTERM ends them all at a frame boundary.
"""

from __future__ import annotations

import argparse
import glob
import math
import sys
import time
from pathlib import Path
from typing import Callable, Optional

from pelion_cli import recording_file
from pelion_cli.arguments import fail, positive_float, whole_number
from pelion_cli.live import (LiveError, LiveSensor, LiveSensors, StopSignals, add_live_options, check_live_options,
                             member_name)
from pelion_cli.progress import StatusLine

MIB = 1 << 20
DEFAULT_SPLIT_MB = 1024
# What the recorder takes: 32-bit frame counts, 64-bit seconds, 64-bit MiB, buffers of 1-64 MiB.
FRAMES_MAX, SECONDS_MAX, MIB_MAX = 2**32 - 1, 2**64 - 1, 2**64 - 1
BUFFER_MIB_MIN, BUFFER_MIB_MAX = 1, 64
POINTS_PER_RAMP_PAIR = 8  # one point per receive channel
BUFFER_MARGIN = 1.25
NAMES_TRIED = 1000


def encoded_bytes(points: int) -> int:
    """Bytes of a frame of `points` points as the recorder encodes it, measured on the encoder:
    its fixed part (header, framing) plus the bytes of each point."""
    from pelion_api import create_test_frame

    sample = 1000
    empty = len(create_test_frame(elevations=0).to_bytes())
    full = len(create_test_frame(elevations=1, azimuths=sample).to_bytes())
    return empty + math.ceil(points * (full - empty) / sample)


def buffer_mib(points: int) -> int:
    """MiB of serialisation buffer for frames of up to `points` points, with a quarter more as
    margin, within what the recorder accepts."""
    needed = math.ceil(encoded_bytes(points) * BUFFER_MARGIN / MIB)
    return min(max(needed, BUFFER_MIB_MIN), BUFFER_MIB_MAX)


def most_points(sensor: LiveSensor) -> int:
    """The most points a frame of the sensor's current scan can hold: the scan's ramps per frame
    (from the confirmed frame rate, as the heartbeat reports it) in pairs of eight points."""
    return sensor.client.sensor_state().peaks_per_frame // 2 * POINTS_PER_RAMP_PAIR


class Recording:
    """Split files of one recording, created with the first frame.

    `frame_points()` gives the most points a frame can hold when the first frame comes; the
    buffer is sized for it (and for the first frame) unless args.buffer_size is set.
    """

    def __init__(self, directory: Path, name: str, args: argparse.Namespace,
                 frame_points: Callable[[], int] = lambda: 0) -> None:
        self.directory = directory
        self.name = name
        self.args = args
        self.frame_points = frame_points
        self.recorder = None
        self.stem: Optional[str] = None

    def record(self, frame) -> bool:
        """Writes `frame`; False once a total limit is reached (that frame is written)."""
        import pelion_api

        if self.recorder is None:
            self._open(self.args.buffer_size or buffer_mib(max(self.frame_points(), frame.n_points)))
        return self.recorder.record_frame(frame) != pelion_api.RecordStatus.STOP

    def _open(self, buffer_size_mb: int) -> None:
        """Creates the first file under the first free name. The recorder creates it exclusively,
        so of two recorders that start in the same second into one directory each gets a name of
        its own: the one that finds the name taken takes the next."""
        import pelion_api

        base = f"{self.name}_{time.strftime('%Y%m%d_%H%M%S')}"
        no_split = not (self.args.split_frames or self.args.split_seconds)
        for number in range(1, NAMES_TRIED + 1):
            stem = base if number == 1 else f"{base}-{number}"
            if self._files_of(stem):
                continue
            try:
                self.recorder = pelion_api.PelionRecorder(
                    str(self.directory / f"{stem}.pleo"), timestamp_filename=False,
                    frames_per_file=self.args.split_frames, duration_per_file=self.args.split_seconds,
                    size_per_file_mb=self.args.split_size or (DEFAULT_SPLIT_MB if no_split else None),
                    max_total_frames=self.args.frames, max_total_size_mb=self.args.max_size,
                    buffer_size_mb=buffer_size_mb)
            except OSError:
                if self._files_of(stem):  # another recorder took the name in the meantime
                    continue
                raise
            self.stem = stem
            return
        raise FileExistsError(f"{self.directory / base}: {NAMES_TRIED} recordings of that name exist")

    def _files_of(self, stem: str) -> list[Path]:
        return sorted(Path(p) for p in glob.glob(str(self.directory / f"{glob.escape(stem)}.[0-9][0-9][0-9]*.pleo")))

    def files(self) -> list[Path]:
        return [] if self.stem is None else self._files_of(self.stem)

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


def status_text(sensor: LiveSensor, recording: Recording, now: float, label: str = "") -> str:
    counts = sensor.counts
    sync = "observer" if sensor.observer else member_name(sensor.client.time_sync_state().quality)
    files = recording.files()
    size = sum(path.stat().st_size for path in files)
    return (f"{label}Recording  {counts.received:,} frames  {size / MIB:,.1f} MiB  "
            f"{counts.rate(now):.1f} frames/s  {sensor.frames_missed():,} missed  sync {sync}  "
            f"{len(files)} file(s)")


def record(sensors: LiveSensors, recordings: list[Recording], seconds: Optional[float]) -> None:
    """Records every sensor's frames into its recording until a signal, --seconds, or until each
    sensor has stopped or reached a total limit; one status line per sensor."""
    pairs = list(zip(sensors, recordings))
    active = list(pairs)

    def status(now: float) -> str:
        return "\n".join(status_text(sensor, recording, now, sensors.label(sensor))
                         for sensor, recording in pairs)

    with StatusLine() as line:
        started = shown = time.monotonic()
        while active and not sensors.stop.requested:
            now = time.monotonic()
            if seconds is not None and now - started >= seconds:
                break
            received = False
            for pair in list(active):
                sensor, recording = pair
                frame = sensor.poll() if sensor.running else None
                if frame is not None:
                    received = True
                    if not recording.record(frame):
                        active.remove(pair)
                elif not sensor.running:
                    active.remove(pair)
            if now - shown >= 0.25:
                shown = now
                for sensor, _ in pairs:
                    sensor.link_warning(now)
                line.show(status(now))
            if not received:
                time.sleep(0.005)
        line.show(status(time.monotonic()), force=True)


def finish(recordings: list[Recording], failed: bool) -> None:
    """Closes every recording, each even when another one fails to close."""
    errors = []
    for recording in recordings:
        try:
            recording.finish(failed)
        except OSError as error:
            errors.append(error)
    if errors:
        raise errors[0]


def report(sensors: LiveSensors, recordings: list[Recording]) -> int:
    status = 0
    for sensor, recording in zip(sensors, recordings):
        files = recording.files()
        if not files:
            named = f" {sensor.device_id} ({sensor.config_path})" if len(sensors) > 1 else ""
            print(f"pelion record: no frame came from the sensor{named}", file=sys.stderr)
            status = 1
        for path in files:
            print(path)
    return status


def run(args: argparse.Namespace) -> int:
    directory = Path(args.output)
    if directory.exists() and not directory.is_dir():
        return fail("record", NotADirectoryError(f"{directory} is not a directory"))
    try:
        with StopSignals() as stop:
            with LiveSensors(args.config, stop, not args.no_start, args.fps, args.hfov) as sensors:
                recordings = [Recording(directory, args.name or sensor.device_id, args,
                                        lambda sensor=sensor: most_points(sensor))
                              for sensor in sensors]
                failed = True
                try:
                    record(sensors, recordings, args.seconds)
                    failed = False
                finally:
                    finish(recordings, failed)
            # Inside the signal handling: after Ctrl+C the files are listed, then the command
            # exits with the signal's status.
            return report(sensors, recordings)
    except (LiveError, OSError) as error:
        return fail("record", error)


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "record",
        help="record the frames of live sensors to split files",
        description=__doc__,
        epilog="examples:\n"
               "  pelion record sensor.json -o runs                    # until Ctrl+C\n"
               "  pelion record sensor.json -o runs --frames 600 --split-frames 100\n"
               "  pelion record sensor.json -o runs --fps 1 --seconds 60   # 1 fps, 12 MiB frames\n"
               "  pelion record observer.json -o runs --seconds 60 --max-size 500\n"
               "  pelion record front.json rear.json -o runs         # two sensors, one process",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("config", nargs="+",
                        help="the client's JSON configuration file; several record several sensors "
                             "in one process, each into files of its own")
    parser.add_argument("-o", "--output", required=True, metavar="DIR", help="directory for the recording files")
    parser.add_argument("--name",
                        help="start of the file names (default: the sensor's identity, for example "
                             "BSL-30-005); one sensor only")
    parser.add_argument("--buffer-size", type=whole_number(BUFFER_MIB_MIN, BUFFER_MIB_MAX), metavar="MB",
                        help=f"MiB to encode a frame in, {BUFFER_MIB_MIN} to {BUFFER_MIB_MAX} "
                             "(default: enough for the largest frame of the sensor's scan)")
    limits = parser.add_argument_group("when to stop (the first limit reached; default: Ctrl+C)")
    limits.add_argument("--frames", type=whole_number(1, FRAMES_MAX), metavar="N", help="after N frames")
    limits.add_argument("--seconds", type=positive_float, metavar="S", help="after S seconds of recording")
    limits.add_argument("--max-size", type=whole_number(1, MIB_MAX), metavar="MB",
                        help="after MB MiB in all files (the frame that reaches it is kept)")
    splits = parser.add_argument_group(
        f"when to start a new file (the first limit reached; default: every {DEFAULT_SPLIT_MB} MiB)")
    splits.add_argument("--split-frames", type=whole_number(1, FRAMES_MAX), metavar="N", help="every N frames")
    splits.add_argument("--split-seconds", type=whole_number(1, SECONDS_MAX), metavar="S", help="every S seconds")
    splits.add_argument("--split-size", type=whole_number(1, MIB_MAX), metavar="MB", help="every MB MiB")
    add_live_options(parser)
    def check(args: argparse.Namespace) -> None:
        check_live_options(args, parser)
        if args.name is not None and len(args.config) > 1:
            parser.error("--name names one sensor's files; several sensors' files are named after "
                         "each sensor's identity")

    parser.set_defaults(run=run, check=check)
