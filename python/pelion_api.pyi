"""Type stubs for the pelion_api extension module."""

import os

import numpy
import numpy.typing

_Array = numpy.typing.NDArray[numpy.float32]

class PelionFrame:
    """Python-exposed frame containing point cloud data"""

    def __init__(self) -> None:
        """An empty frame: zero header, empty configuration text, no points."""
    @property
    def n_points(self) -> int: ...
    @property
    def n_valid_points(self) -> int: ...
    @property
    def frame_index(self) -> int: ...
    @property
    def timestamp(self) -> float:
        """Seconds + nanoseconds / 1e9 since the Unix epoch."""
    @property
    def device_id(self) -> str:
        """Device type code and serial, for example 'SIM-001'."""
    def xyz(self) -> _Array:
        """(n_points, 3): x, y, z."""
    def valid_xyz(self) -> _Array:
        """(n_valid_points, 3): x, y, z of the valid points."""
    def xyzv(self) -> _Array:
        """(n_points, 4): x, y, z, radial_vel."""
    def valid_xyzv(self) -> _Array:
        """(n_valid_points, 4): x, y, z, radial_vel of the valid points."""
    def spherical(self, degrees: bool | None = None) -> _Array:
        """(n_points, 3): range, azimuth, elevation (radians unless degrees is True)."""
    def valid_spherical(self, degrees: bool | None = None) -> _Array:
        """(n_valid_points, 3): range, azimuth, elevation of the valid points."""
    def spherical_v(self, degrees: bool | None = None) -> _Array:
        """(n_points, 4): range, azimuth, elevation, radial_vel."""
    def valid_spherical_v(self, degrees: bool | None = None) -> _Array:
        """(n_valid_points, 4): range, azimuth, elevation, radial_vel of the valid points."""
    def points(self) -> _Array:
        """(n_points, 7): x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason."""
    def valid_points(self) -> _Array:
        """(n_valid_points, 7): the points() columns of the valid points."""
    def points_extended(self) -> _Array:
        """(n_points, 11): the points() columns, calibrated_reflectance, noise_mean_estimate,
        min_ramp_snr, point_index."""
    def valid_points_extended(self) -> _Array:
        """(n_valid_points, 11): the points_extended() columns of the valid points."""
    def special_test(self) -> _Array:
        """(n_points, 5): azimuth_idx, elevation_idx, range, doppler, snr (internal system tests)."""
    def valid_special_test(self) -> _Array:
        """(n_valid_points, 5): the special_test() columns of the valid points."""
    def valid_mask(self) -> list[bool]:
        """True where the point is valid (drop_reason 1)."""
    def describe(self) -> None:
        """Print detailed frame information to standard output."""
    def to_bytes(self) -> bytes:
        """The frame as a Cap'n Proto PelionFrame message with the standard stream framing."""
    @staticmethod
    def from_bytes(data: bytes) -> PelionFrame:
        """Decode one encoded frame; ValueError on malformed input."""
    @staticmethod
    def xyz_columns() -> list[str]: ...
    @staticmethod
    def xyzv_columns() -> list[str]: ...
    @staticmethod
    def spherical_columns() -> list[str]: ...
    @staticmethod
    def spherical_v_columns() -> list[str]: ...
    @staticmethod
    def points_columns() -> list[str]: ...
    @staticmethod
    def points_extended_columns() -> list[str]: ...
    @staticmethod
    def special_test_columns() -> list[str]: ...

class PelionPlayback:
    """Python wrapper for PelionPlayback
    Provides simple frame-by-frame playback control"""

    def __init__(
        self, rate: float | None = None, loopback: bool | None = None, filter_points: bool | None = None
    ) -> None:
        """rate: speed factor (1.0 = real-time, None = as fast as possible; 0 raises ValueError);
        loopback: start over at the end (default: false); filter_points: drop invalid points
        (default: true)."""
    def open(self, file_path: str | os.PathLike[str]) -> None:
        """Open a file for playback (IOError on failure; the open file stays open; ValueError
        for a path with a NUL character)."""
    def reset(self) -> None:
        """Reset playback to the beginning of the file (IOError "No file is open" without one)."""
    def __iter__(self) -> PelionPlayback: ...
    def __next__(self) -> PelionFrame:
        """The next frame; invalid records are skipped with a warning on standard error, other
        read errors raise IOError("Error: ...")."""
    @property
    def is_open(self) -> bool: ...
    @property
    def frame_index(self) -> int:
        """Frames read since opening or resetting, minus 1 (0 when none)."""
    @property
    def frame_timestamp(self) -> float:
        """Timestamp of the last record read, in seconds."""
    @property
    def rate(self) -> float | None: ...
    @property
    def loopback(self) -> bool: ...
    def __enter__(self) -> PelionPlayback: ...
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> bool:
        """Closes the file; returns False."""

class PelionClient:
    """Python wrapper for PointsClient
    Provides simple interface for receiving frames over UDP"""

    def __init__(
        self,
        bind_addr: str,
        group_addr: str,
        interface_addr: str,
        filter_points: bool | None = None,
        use_msg_stamps: bool | None = None,
        track_timing: bool | None = None,
        disable_spn: bool | None = None,
    ) -> None:
        """Join the multicast group and start receiving point groups. Defaults: filter_points
        True, use_msg_stamps False (frame time from the system clock, True: from the point
        groups), track_timing False, disable_spn False (keep the noise filter on with
        development-kit units). IOError "Failed to create client: ..." on failure; ValueError
        for an address with a NUL character."""
    def try_receive_frame(self) -> PelionFrame | None:
        """A copy of the newest complete frame not received yet, or None."""

class PelionRecorder:
    """Python wrapper for PelionRecorder
    Provides interface for recording frames to disk with automatic file splitting"""

    def __init__(
        self,
        output_path: str | os.PathLike[str],
        timestamp_filename: bool | None = None,
        frames_per_file: int | None = None,
        duration_per_file: int | None = None,
        size_per_file_mb: int | None = None,
        max_total_frames: int | None = None,
        max_total_duration: int | None = None,
        max_total_size_mb: int | None = None,
        buffer_size_mb: int | None = None,
    ) -> None:
        """Opens the first file. Limits: None = unlimited (0 is invalid); sizes in MiB,
        durations in seconds; buffer_size_mb 1 to 64 (default 4). IOError on an invalid
        configuration or when the file cannot be created (an existing file is never
        overwritten); ValueError for a path with a NUL character."""
    def record_frame(self, frame: PelionFrame) -> RecordStatus:
        """Record a frame to disk: OK, SPLIT (written to a new file) or STOP (a total limit is
        reached). IOError on failure or after finalize(), and for a frame whose message type is
        not PelionFrame (such as PelionFrame()), which playback would skip."""
    def finalize(self) -> None:
        """Finalize the recording and close all files (does nothing when already finalized)."""
    @property
    def frames_recorded(self) -> int: ...
    @property
    def split_count(self) -> int: ...
    @property
    def is_active(self) -> bool: ...
    def __enter__(self) -> PelionRecorder: ...
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> bool:
        """Finalizes; returns False."""

class RecordStatus:
    """Simple result status for recording operations"""

    OK: RecordStatus
    SPLIT: RecordStatus
    STOP: RecordStatus
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def init_pelion_logging() -> None:
    """Set up log output on standard error (call once; a second call raises RuntimeError)."""

def create_default_frame() -> PelionFrame:
    """An empty frame, equal to PelionFrame()."""

def create_test_frame(
    timestamp_seconds: int | None = None,
    timestamp_nanoseconds: int | None = None,
    frame_index: int | None = None,
    elevations: int | None = None,
    azimuths: int | None = None,
    range: float | None = None,
    drop_center: bool | None = None,
) -> PelionFrame:
    """A synthetic wall frame (defaults: 32 x 720 points at 10 m); None takes the default."""
