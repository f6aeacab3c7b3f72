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
    """The frames of a recording file in file order, for one pass. Opening checks the file."""

    def __init__(self, path: str | Path, keep_invalid: bool = False) -> None:
        import pelion_api

        self.path = Path(path)
        self.name = self.path.stem
        self._playback = pelion_api.PelionPlayback(filter_points=not keep_invalid)
        try:
            self._playback.open(str(self.path))
        except OSError as error:  # a missing file, or not a recording
            raise OSError(about(self.path, error)) from error

    def count(self) -> Optional[int]:
        try:
            return recording_file.scan(self.path).records
        except (OSError, recording_file.NotARecording):
            return None

    def __iter__(self) -> Iterator[Tuple[int, object]]:
        with self._playback as playback:
            try:
                yield from enumerate(playback)
            except OSError as error:  # a damaged record
                raise OSError(f"{self.path}: {error}") from error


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
