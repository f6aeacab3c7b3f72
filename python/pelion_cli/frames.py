"""Where the commands get frames from, which of them they take, and the columns of a frame.

A frame source is an iterable of (number, frame) pairs, numbered from 0 in the order the
frames arrive, with a `name` for output files and titles. Commands take any such source, so
a live sensor can stand in for a recording.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Iterable, Iterator, Optional, Protocol, Tuple

import numpy as np

from pelion_cli import recording_file


def about(path: str | Path, error: BaseException) -> str:
    """The error's text led by the file it is about, unless the library named the file already
    (it does when the system refuses to open it)."""
    text = str(error)
    return text if text.startswith(f"{path}: ") else f"{path}: {text}"


class FrameSource(Protocol):
    name: str

    def __iter__(self) -> Iterator[Tuple[int, object]]: ...

    def count(self) -> Optional[int]:
        """How many frames the source holds, when known in advance."""


class RecordingFrames:
    """The frames of a recording file in file order, for one pass (or endless ones with `loop`),
    paced at `rate` times the recorded speed when given. Opening checks the file and walks its
    record headers; iterating stops at the first damage with recording_file.DamagedRecording,
    after the frames before it. A damaged file is played once even with `loop`."""

    def __init__(self, path: str | Path, keep_invalid: bool = False, rate: Optional[float] = None,
                 loop: bool = False) -> None:
        self.path = Path(path)
        self.name = self.path.stem
        self._options = dict(rate=rate, filter_points=not keep_invalid)
        self._playback = self._open(loop=False)  # the library's checks, with its messages
        try:
            self.scan = recording_file.scan(self.path)
        except (OSError, recording_file.NotARecording) as error:  # changed since the line above
            raise OSError(about(self.path, error)) from error
        if loop and self.scan.intact:
            self._playback = self._open(loop=True)

    def _open(self, loop: bool):
        import pelion_api

        playback = pelion_api.PelionPlayback(loopback=loop, **self._options)
        try:
            playback.open(str(self.path))
        except OSError as error:  # a missing file, or not a recording
            raise OSError(about(self.path, error)) from error
        return playback

    def count(self) -> Optional[int]:
        return self.scan.records

    def __iter__(self) -> Iterator[Tuple[int, object]]:
        read = 0
        with self._playback as playback:
            try:
                for frame in playback:
                    yield read, frame
                    read += 1
            except OSError as error:
                # The reader fails on a record cut short at the end as on any undecodable record;
                # the scan tells the end's damage apart and describes it better.
                if self.scan.intact or read < self.scan.frame_records:
                    frames = f"{read} frame{'' if read == 1 else 's'}"
                    raise recording_file.DamagedRecording(
                        f"{self.path}: unreadable record after {frames}: {error}") from error
        if not self.scan.intact:  # also a record header cut short, which reads as the end
            raise self.scan.damaged_end(self.path)


class FramesBeforeDamage:
    """Passes frames on until a damaged recording ends them, keeping the damage in `damage` to
    be reported once what was read has been used."""

    def __init__(self, frames: Iterable[Tuple[int, object]]) -> None:
        self._frames = frames
        self.damage: Optional[recording_file.DamagedRecording] = None

    def __iter__(self) -> Iterator[Tuple[int, object]]:
        try:
            yield from self._frames
        except recording_file.DamagedRecording as damage:
            self.damage = damage


@dataclass(frozen=True)
class Selection:
    """Frame `frame` alone, or every `every`-th frame from the first; all frames by default."""

    frame: Optional[int] = None
    every: int = 1

    def apply(self, frames: Iterable[Tuple[int, object]]) -> Iterator[Tuple[int, object]]:
        last = -1
        for number, frame in frames:
            last = number
            if self.frame is not None:
                if number == self.frame:
                    yield number, frame
                    return
            elif number % self.every == 0:
                yield number, frame
        if self.frame is not None:
            held = f"{last + 1} frames (0 to {last})" if last >= 0 else "no frames"
            raise LookupError(f"there is no frame {self.frame}: the recording holds {held}")

    def count(self, available: Optional[int]) -> Optional[int]:
        if self.frame is not None:
            return 1
        return None if available is None else math.ceil(available / self.every)


def utc_text(ns: int, decimals: int = 9) -> str:
    """A Unix time in nanoseconds as "2024-01-31 23:59:59.123456789 UTC"."""
    seconds, fraction = divmod(ns, 1_000_000_000)
    try:
        moment = datetime.fromtimestamp(seconds, tz=timezone.utc)
    except (OverflowError, OSError, ValueError):  # beyond what the calendar or time_t holds
        return f"{seconds}.{fraction:09d} s since the Unix epoch"
    digits = f".{fraction:09d}"[:decimals + 1] if decimals else ""
    return f"{moment:%Y-%m-%d %H:%M:%S}{digits} UTC"


# The columns of every valid point, in output order, with their types.
POINT_COLUMNS = (
    ("frame_index", np.uint32),  # the frame header's index
    ("x", np.float32), ("y", np.float32), ("z", np.float32),  # metres, sensor coordinates
    ("range", np.float32),  # metres
    ("radial_vel", np.float32),  # metres per second
    ("reflectance", np.float32),  # calibrated reflectance
    ("snr", np.float32),  # linear signal-to-noise ratio
    ("noise_mean_estimate", np.float32),
    ("min_ramp_snr", np.float32),
    ("azimuth_idx", np.uint16), ("elevation_idx", np.uint16),
    ("time", np.float64),  # acquisition time of the point, seconds since the Unix epoch
)


def point_table(frame) -> dict[str, np.ndarray]:
    """The valid points of a frame as one array per column of POINT_COLUMNS."""
    points = frame.valid_points_extended()
    indices = frame.valid_special_test()  # exact indices: point_index as float32 is not
    n = points.shape[0]
    values = {
        "frame_index": np.full(n, frame.frame_index),
        "x": points[:, 0], "y": points[:, 1], "z": points[:, 2],
        "range": indices[:, 2],
        "radial_vel": points[:, 3],
        "reflectance": points[:, 7],
        "snr": points[:, 4],
        "noise_mean_estimate": points[:, 8],
        "min_ramp_snr": points[:, 9],
        "azimuth_idx": indices[:, 0], "elevation_idx": indices[:, 1],
        "time": frame.timestamp + points[:, 5].astype(np.float64) * 1e-9,
    }
    return {name: np.ascontiguousarray(values[name], dtype=dtype) for name, dtype in POINT_COLUMNS}
