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
    def frame_index(self) -> int:
        """The frame's own number from its header (the sensor client counts from 0 at each start;
        `pelion play` shows it); not the position in a file (PelionPlayback.frame_index)."""
    @property
    def timestamp(self) -> float:
        """Seconds + nanoseconds / 1e9 since the Unix epoch."""
    @property
    def timestamp_ns(self) -> int:
        """Seconds * 1e9 + nanoseconds: the exact frame time."""
    @property
    def device_id(self) -> str:
        """Device type code and serial, for example 'SIM-001'."""
    @property
    def point_records(self) -> numpy.typing.NDArray[numpy.void]:
        """Every point field without a copy: a read-only structured array of n_points records
        sharing the frame's memory and keeping the frame alive.

        nanosecs_since_frame int32 ns: acquisition time after the frame timestamp
        point_index uint32: elevation index in bits 0-11, azimuth index in bits 12-27
        x, y, z float32 m: x forward along the centre of the scan, y left, z up
        radial_vel float32 m/s: along the beam, positive moving away from the sensor
        snr_linear float32: (power up + down) / (noise up + down), linear
        calibrated_reflectance float32 dB: 10*log10 of the reflectance estimate, -inf if not positive
        noise_mean_estimate float32: the producer's noise floor (0 from the sensor client)
        min_ramp_snr float32: the producer's smaller per-ramp SNR (0 from the sensor client)
        drop_reason uint16: 1 valid; 0 unset, 2 invalid peak, 4 zero noise, 9 interpolation
        failed, 12/13 azimuth/elevation out of bounds, 14 low SNR, 16 spatial outlier,
        21 no point formed (no partner, ramps disagree, range/velocity out of bounds, ...)"""
    def azimuth_index(self, valid_only: bool | None = None) -> numpy.typing.NDArray[numpy.uint16]:
        """The scan column of every point (valid points with valid_only): point_index >> 12."""
    def elevation_index(self, valid_only: bool | None = None) -> numpy.typing.NDArray[numpy.uint16]:
        """The scan row of every point (valid points with valid_only): point_index & 0xFFF."""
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
    def to_point_cloud2(self, frame_id: str = "pelion", all_points: bool = False) -> bytes:
        """The frame as a CDR-serialised ROS 2 sensor_msgs/msg/PointCloud2 (valid points only
        unless all_points); ValueError when the frame time is not a ROS time."""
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
        """The current frame's position in the file: frames read since opening or resetting,
        minus 1 (0 when none), as `pelion view --frame` counts; not PelionFrame.frame_index."""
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

class BasaltConfig:
    """Configuration for the Basalt LiDAR pipeline.
    Built from a JSON file with BasaltConfig.from_json(path), or from the defaults of
    BasaltConfig() changed with the set_* methods. Setters check types only; values are validated
    when a client is created (and when a file is loaded). repr() shows every field, and every
    field reads back as a read-only property named like its setter without "set_"."""

    def __init__(self) -> None:
        """The default configuration."""
    @staticmethod
    def from_json(path: str | os.PathLike[str]) -> BasaltConfig:
        """Load and validate a JSON file; ValueError with the outermost error message on failure,
        caused (__cause__) by a ValueError with the whole chain when reading or parsing failed."""
    def set_bind_addr(self, v: str) -> None:
        """Local address ("ip:port") the stream receiver binds to. Default: "0.0.0.0:5678"."""
    def set_group_addr(self, v: str) -> None:
        """IPv4 multicast group the stream receiver joins. Default: "239.255.48.84"."""
    def set_interface_addr(self, v: str) -> None:
        """IPv4 address of the interface the group is joined on. Default: "192.168.1.100"."""
    def set_batch_size(self, v: int) -> None:
        """Records per batch handed to the pipeline (at least 2). Default: 32."""
    def set_recv_buffer_size(self, v: int) -> None:
        """Bytes one datagram is received into (at least 293). Default: 4096."""
    def set_receiver_channel_capacity(self, v: int) -> None:
        """Batches the queue to the pipeline holds (at least 1). Default: 10."""
    def set_use_msg_timestamp(self, v: bool) -> None:
        """Keep the sensor's timestamps (True) or stamp on receipt (False). Default: True."""
    def set_vel_corr_factor(self, v: float) -> None:
        """Scale of the mirror-motion Doppler correction; 0 disables it. Default: 1.0."""
    def set_bandwidth_hz(self, v: float) -> None:
        """Chirp bandwidth in Hz (0.5e9 to 10e9); once set it stays set. Default: unset."""
    def set_elevation_fov_deg(self, v: float) -> None:
        """Elevation field of view in degrees, in (0, 180). Default: 30.0."""
    def set_peak_combine_twin_only(self, v: bool) -> None:
        """Pair only each block's own up- and down-chirp peak. Default: False."""
    def set_peak_combine_cluster_min_size(self, v: int) -> None:
        """Neighbouring peaks that must agree with a pairing. Default: 1."""
    def set_peak_combine_beat_thresh_hz(self, v: float) -> None:
        """Beat-frequency agreement threshold in Hz; 0.0 unsets it. Default: unset."""
    def set_peak_combine_beat_outlier_removal(self, v: bool) -> None:
        """Reject pairings that disagree with their neighbours. Default: True."""
    def set_peak_combine_snr_pre_threshold_enabled(self, v: bool) -> None:
        """Drop peaks below the SNR pre-threshold. Default: True."""
    def set_peak_combine_snr_pre_threshold_max_db(self, v: float) -> None:
        """SNR threshold at zero beat frequency, dB. Default: 13.0."""
    def set_peak_combine_snr_pre_threshold_min_db(self, v: float) -> None:
        """Lowest SNR threshold, dB. Default: 10.0."""
    def set_peak_combine_snr_pre_threshold_slope_db_per_hz(self, v: float) -> None:
        """Fall of the SNR threshold, dB per Hz. Default: 6.0e-7."""
    def set_rd_outlier_range_thresh_min_m(self, v: float) -> None:
        """Range agreement threshold at range 0, metres. Default: 0.1."""
    def set_rd_outlier_range_thresh_max_m(self, v: float) -> None:
        """Range agreement threshold at the reference range, metres. Default: 0.4."""
    def set_rd_outlier_doppler_thresh_min_mps(self, v: float) -> None:
        """Velocity agreement threshold at range 0, m/s. Default: 0.08."""
    def set_rd_outlier_doppler_thresh_max_mps(self, v: float) -> None:
        """Velocity agreement threshold at the reference range, m/s. Default: 0.2."""
    def set_rd_outlier_ref_range_m(self, v: float) -> None:
        """Range of the maximum agreement thresholds, metres. Default: 150.0."""
    def set_range_min(self, v: float) -> None:
        """Drop points nearer than this, metres. Default: unset."""
    def set_range_max(self, v: float) -> None:
        """Drop points farther than this, metres. Default: unset."""
    def set_doppler_min(self, v: float) -> None:
        """Drop points with a radial velocity below this, m/s. Default: unset."""
    def set_doppler_max(self, v: float) -> None:
        """Drop points with a radial velocity above this, m/s. Default: unset."""
    def set_azimuth_deg_min(self, v: float) -> None:
        """Drop points left of this azimuth, degrees. Default: unset."""
    def set_azimuth_deg_max(self, v: float) -> None:
        """Drop points right of this azimuth, degrees. Default: unset."""
    def set_elevation_deg_min(self, v: float) -> None:
        """Drop points below this elevation, degrees. Default: unset."""
    def set_elevation_deg_max(self, v: float) -> None:
        """Drop points above this elevation, degrees. Default: unset."""
    def set_spatial_filter_enabled(self, v: bool) -> None:
        """Run the spatial outlier filter. Default: True."""
    def set_spatial_min_valid_neighbors(self, v: int) -> None:
        """Neighbour points needed within four rows (0 to 14). Default: 1."""
    def set_spatial_point_cluster_size(self, v: int) -> None:
        """Neighbours agreeing in velocity and range (0 to 14). Default: 1."""
    def set_spatial_support_threshold(self, v: float) -> None:
        """Weighted neighbour support needed (finite, >= 0). Default: 1.0."""
    def set_interp_range_threshold(self, v: float) -> None:
        """Interpolation: neighbour rows' range difference limit, metres. Default: 5.0."""
    def set_interp_doppler_threshold(self, v: float) -> None:
        """Interpolation: neighbour rows' velocity difference limit, m/s. Default: 0.25."""
    def set_missing_elevations(self, v: list[int]) -> None:
        """Elevation rows (0 to 255) to interpolate; [] turns it off. Default: []."""
    def set_keep_invalid_points(self, v: bool) -> None:
        """Keep invalid points in frames instead of leaving them out. Default: False."""
    def set_eval_mode(self, v: bool) -> None:
        """Evaluation switch, kept and printed only. Default: False."""
    def set_report_dir(self, v: str) -> None:
        """Evaluation report directory, kept and printed only. Default: "./reports"."""
    def set_fpga_target_addr(self, v: str) -> None:
        """The sensor FPGA's "ip:port" (no host names). Default: "192.168.1.128:1234"."""
    def set_sdl_timeout_sec(self, v: float) -> None:
        """Time-out of one SDL command, seconds (finite, > 0, <= 30). Default: 5.0."""
    def set_sdl_max_retries(self, v: int) -> None:
        """Retries of an SDL command (0 to 255). Default: 5."""
    def set_observer_only(self, v: bool) -> None:
        """Receive only; send nothing to the FPGA (no SDL, time-sync or health probing). Default: False."""
    def set_stream_transport(self, v: StreamTransport) -> None:
        """Unicast (this client only) or Multicast (several clients). Default: Unicast."""
    def set_publish(self, topic: str | None = None, frame_id: str | None = None,
                    qos: str | None = None, domain: int | None = None) -> None:
        """Publish every frame as a ROS 2 PointCloud2 over DDS while the client runs (defaults:
        "/basalt/points", "basalt", "reliable", ROS_DOMAIN_ID); ValueError when invalid."""
    def clear_publish(self) -> None:
        """No publishing (the default)."""

    # Every field, read-only: the value the matching setter stores (None: an unset limit).
    @property
    def bind_addr(self) -> str: ...
    @property
    def group_addr(self) -> str: ...
    @property
    def interface_addr(self) -> str: ...
    @property
    def batch_size(self) -> int: ...
    @property
    def recv_buffer_size(self) -> int: ...
    @property
    def receiver_channel_capacity(self) -> int: ...
    @property
    def use_msg_timestamp(self) -> bool: ...
    @property
    def vel_corr_factor(self) -> float: ...
    @property
    def bandwidth_hz(self) -> float | None: ...
    @property
    def elevation_fov_deg(self) -> float: ...
    @property
    def peak_combine_twin_only(self) -> bool: ...
    @property
    def peak_combine_cluster_min_size(self) -> int: ...
    @property
    def peak_combine_beat_thresh_hz(self) -> float | None: ...
    @property
    def peak_combine_beat_outlier_removal(self) -> bool: ...
    @property
    def peak_combine_snr_pre_threshold_enabled(self) -> bool: ...
    @property
    def peak_combine_snr_pre_threshold_max_db(self) -> float: ...
    @property
    def peak_combine_snr_pre_threshold_min_db(self) -> float: ...
    @property
    def peak_combine_snr_pre_threshold_slope_db_per_hz(self) -> float: ...
    @property
    def rd_outlier_range_thresh_min_m(self) -> float: ...
    @property
    def rd_outlier_range_thresh_max_m(self) -> float: ...
    @property
    def rd_outlier_doppler_thresh_min_mps(self) -> float: ...
    @property
    def rd_outlier_doppler_thresh_max_mps(self) -> float: ...
    @property
    def rd_outlier_ref_range_m(self) -> float: ...
    @property
    def range_min(self) -> float | None: ...
    @property
    def range_max(self) -> float | None: ...
    @property
    def doppler_min(self) -> float | None: ...
    @property
    def doppler_max(self) -> float | None: ...
    @property
    def azimuth_deg_min(self) -> float | None: ...
    @property
    def azimuth_deg_max(self) -> float | None: ...
    @property
    def elevation_deg_min(self) -> float | None: ...
    @property
    def elevation_deg_max(self) -> float | None: ...
    @property
    def spatial_filter_enabled(self) -> bool: ...
    @property
    def spatial_min_valid_neighbors(self) -> int: ...
    @property
    def spatial_point_cluster_size(self) -> int: ...
    @property
    def spatial_support_threshold(self) -> float: ...
    @property
    def interp_range_threshold(self) -> float: ...
    @property
    def interp_doppler_threshold(self) -> float: ...
    @property
    def missing_elevations(self) -> list[int]: ...
    @property
    def keep_invalid_points(self) -> bool: ...
    @property
    def eval_mode(self) -> bool: ...
    @property
    def report_dir(self) -> str: ...
    @property
    def fpga_target_addr(self) -> str: ...
    @property
    def sdl_timeout_sec(self) -> float: ...
    @property
    def sdl_max_retries(self) -> int: ...
    @property
    def observer_only(self) -> bool: ...
    @property
    def stream_transport(self) -> StreamTransport: ...

class BasaltClientGroup:
    """Several sensor clients in one process that share one receive thread and a fixed pool
    of pipeline workers: 1 receive thread + `workers` + 1 signal listener for any number of
    clients, primaries and observers alike (the receive thread also carries every primary's
    command link, clock sync and link watch). Each client keeps its own state, frames, counters and errors; a Ctrl+C ends
    the data path of every client of the group. The clients keep the group alive."""

    def __init__(self, workers: int | None = None) -> None:
        """Start the group's threads; workers None or 0: one per core."""
    @property
    def workers(self) -> int: ...

class BasaltClient:
    """Python client for receiving frames from a Basalt LiDAR sensor.
    config -> BasaltClient(config) -> start() -> loop on is_running() and try_receive_frame()
    -> stop(). No method releases the interpreter lock; an OS shutdown signal during a blocking
    call is seen by the library's shutdown handler (is_running() turns False), and Python's
    KeyboardInterrupt follows once the call has returned (wait_for_heartbeat raises it at
    once). An internal failure of a client thread ends the data path, not the process:
    is_running() turns False and failure() says why."""

    def __init__(self, config: BasaltConfig, group: BasaltClientGroup | None = None) -> None:
        """Create a BasaltClient from a BasaltConfig, in `group` or in a group of its own.
        Does not start receiving — call start().
        RuntimeError "Failed to create BasaltClient: ..." for an invalid configuration."""
    def start(self) -> None:
        """Start receiving and processing data. RuntimeError "Failed to start BasaltClient: ..."
        (for example a unicast stream port another program holds: a second program should be an
        observer on a multicast stream); after a failure nothing runs and is_running() is False."""
    def stop(self) -> None:
        """Stop receiving and processing data. Safe to call multiple times.
        The client can be restarted with start()."""
    def try_receive_frame(self) -> PelionFrame | None:
        """The next complete frame, oldest first, or None (also before start()). Up to 4 frames
        wait; when a slow caller leaves 4 waiting, the newer frames are dropped (with a log
        warning) and the waiting ones are kept."""
    def sensor_state(self) -> SensorState:
        """Get the latest sensor state from the most recent heartbeat."""
    def time_sync_state(self) -> TimeSyncState:
        """Host/FPGA clock alignment; Unsynced until the first measurement, always on an observer."""
    def stream_drops(self) -> dict[str, int | float] | None:
        """The sensor stream's counters so far (dsp_*/heartbeat_* received, dropped, duplicates,
        reordered, drop ratios; backpressure_dropped; undecodable, foreign,
        checksum_mismatches), or None when not started."""
    def frames_missed(self) -> int:
        """Whole frames lost since the last start(): frames the sensor made (by its heartbeats'
        frame counter) less frames published; kept after stop(). RuntimeError when never
        started."""
    def failure(self) -> str | None:
        """Why the current or last run ended through an internal failure of a client thread
        (is_running() is then False), or None."""
    def comms_health(self) -> dict[str, str | int]:
        """Command-link health of a primary: status ("Unknown", "NoResponse", "Degraded",
        "Healthy"), probes_answered, probes_sent; cleared while the sensor streams."""
    def publish_status(self) -> dict[str, int] | None:
        """frames_sent, frames_dropped, subscribers_matched of the point-cloud publisher, or
        None without publishing configured."""
    def is_running(self) -> bool: ...
    def wait_for_shutdown(self) -> None:
        """Block the calling thread until an OS shutdown signal or stop() is called."""
    def send_sdl(self, cmd: SdlCommand) -> SdlStatus:
        """Send without waiting: Pending, SendFailed, PreviousCommandPending, ObserverOnly, or a
        rejection before sending."""
    def poll_sdl(self) -> SdlStatus:
        """Idle (nothing in flight), Pending, or the resolved status."""
    def send_sdl_blocking(self, cmd: SdlCommand) -> SdlStatus:
        """Send and poll every 10 ms until resolved; a PointCloud request (Idle first, then
        PointCloud) can take up to about twice sdl.timeout_sec; Pending at once when the client
        stops running meanwhile (an OS shutdown signal)."""
    def wait_for_heartbeat(self) -> None:
        """Up to 10 s; RuntimeError with the full error chain when no heartbeat came ("no heartbeat
        from sensor within 10s: listened on ...": the address, the sensor expected, the likely
        causes) or at once when not running; Ctrl+C raises KeyboardInterrupt at once."""
    def ensure_idle_for_calibration(self) -> None:
        """Drive the sensor to Idle with the calibration settings; RuntimeError on failure."""
    def apply_default_background_noise(self) -> None:
        """Write the unit's default whitening masks; RuntimeError on failure."""
    def refine_background_noise(self, iterations: int | None = None) -> None:
        """Refine the masks from captures with the window covered (None: 5 iterations);
        RuntimeError on failure."""
    def start_peak_dump(
        self,
        path: str | os.PathLike[str],
        max_frames: int | None = None,
        max_peaks: int | None = None,
        add_timestamp: bool | None = None,
    ) -> None:
        """Dump raw peaks to a CSV file; None limits are unbounded; RuntimeError on failure."""
    def stop_peak_dump(self) -> None:
        """Ask the dump to stop at its next frame boundary; returns at once."""
    def is_peak_dumping(self) -> bool: ...
    def peak_dump_error(self) -> str | None:
        """Why the current or last peak dump failed (a full disk, a write error), or None."""

class SdlCommand:
    """SDL command to send to the sensor FPGA.
    Set attributes (validated and quantised; ValueError leaves the command unchanged), call
    configure(...), or make a static line with SdlCommand.linescan(...). A non-zero
    hfov_center_deg is currently rejected when sent."""

    def __init__(self) -> None:
        """The sensor's power-on defaults: Unknown, 10 fps, 45.0 deg, centre 0, 6.0 GHz."""
    req_state: SdlState
    frame_rate_fps: float
    """1.0 to 20.0 in steps of 0.5 (10.3 runs at 10.5, with a warning in the log); 900.0
    (read-only) in static-line mode."""
    hfov_deg: float
    """0.0 to 120.0 in steps of 0.1; cannot switch to or from 0 (use configure)."""
    hfov_center_deg: float
    """-60.0 to 60.0 in steps of 0.1."""
    ramp_bandwidth_ghz: float
    """0.5 to 10.0 in steps of 0.1."""
    @property
    def ramp_length(self) -> SdlRampLength: ...
    @property
    def is_linescan(self) -> bool: ...
    def configure(
        self,
        req_state: SdlState,
        frame_rate_fps: float,
        hfov_deg: float,
        hfov_center_deg: float,
        ramp_bandwidth_ghz: float,
    ) -> None:
        """Set every field at once; hfov_deg 0 makes a static line (frame_rate_fps ignored)."""
    @staticmethod
    def linescan(
        req_state: SdlState, ramp_bandwidth_ghz: float, hfov_center_deg: float | None = None
    ) -> SdlCommand:
        """A static-line command (field of view 0 deg, 900 lines per second)."""
    def validate(self) -> None:
        """The check send_sdl makes before sending; ValueError with the reason a command would
        be refused (e.g. "hfov 120 deg exceeds the 100 deg cap at 20 fps")."""

class _Enumeration:
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class DspFrameStartToggle(_Enumeration):
    """Scan direction of a DSP record."""

    CW: DspFrameStartToggle
    CCW: DspFrameStartToggle

class SdlRampLength(_Enumeration):
    """Chirp ramp length."""

    Unknown: SdlRampLength
    V8_192us: SdlRampLength
    V16_384us: SdlRampLength

class SdlState(_Enumeration):
    """The sensor's operating state."""

    Unknown: SdlState
    ErrorFault: SdlState
    Boot: SdlState
    Initialization: SdlState
    Standby: SdlState
    WarmUp: SdlState
    Idle: SdlState
    PointCloud: SdlState
    CoolDown: SdlState
    DebugCalibration: SdlState
    Reserved: SdlState
    ReservedV11: SdlState
    ReservedV12: SdlState
    ReservedV13: SdlState
    ReservedV14: SdlState
    FirmwareUpdate: SdlState

class SdlStatus(_Enumeration):
    """Outcome of a state command."""

    Unknown: SdlStatus
    Idle: SdlStatus
    Pending: SdlStatus
    Applied: SdlStatus
    BadFovCenterCombo: SdlStatus
    InvalidParameter: SdlStatus
    InvalidStateTransition: SdlStatus
    MissingCalibration: SdlStatus
    UnableToCalibrate: SdlStatus
    ParseError: SdlStatus
    ApplicationError: SdlStatus
    FovFpsError: SdlStatus
    CommandBuildFailed: SdlStatus
    PreviousCommandPending: SdlStatus
    SendFailed: SdlStatus
    Timeout: SdlStatus
    MaxRetriesExceeded: SdlStatus
    StreamReset: SdlStatus
    MessageReadyForMcu: SdlStatus
    ValidMessageParsed: SdlStatus
    ObserverOnly: SdlStatus

class SensorState:
    """Full sensor state snapshot from the most recent heartbeat, in physical units."""

    @property
    def device(self) -> DeviceInfo: ...
    @property
    def sdl(self) -> SdlDeviceState: ...
    @property
    def health(self) -> HealthState: ...
    @property
    def counters(self) -> CounterState: ...
    @property
    def calibration(self) -> CalibrationState: ...
    @property
    def dsp_header(self) -> DspHeaderState: ...
    @property
    def peaks_per_frame(self) -> int: ...
    @property
    def last_heartbeat_frame(self) -> int: ...

class SdlDeviceState:
    """SDL configuration confirmed by the sensor, in physical units."""

    @property
    def device_state(self) -> SdlState: ...
    @property
    def sdl_status(self) -> SdlStatus: ...
    @property
    def frame_rate_fps(self) -> float: ...
    @property
    def hfov_deg(self) -> float: ...
    @property
    def hfov_center_deg(self) -> float: ...
    @property
    def ramp_bandwidth_ghz(self) -> float: ...
    @property
    def ramp_length(self) -> SdlRampLength: ...

class HealthState:
    """Sensor health in physical units."""

    @property
    def error_word(self) -> int: ...
    @property
    def hardware_health(self) -> int: ...
    @property
    def power_health(self) -> int: ...
    @property
    def granite_board_temp_c(self) -> float: ...
    @property
    def quill_board_temp_c(self) -> float: ...
    @property
    def pic_temp_c(self) -> float: ...
    @property
    def soa_temp_c(self) -> float: ...
    @property
    def adc_temp_c(self) -> float: ...
    @property
    def fpga_temp_c(self) -> float: ...
    @property
    def ll_fom(self) -> float: ...
    @property
    def ll_fom_smoothed(self) -> float: ...
    @property
    def lo_power_mon(self) -> int: ...

class CounterState:
    """Frame and ramp counters."""

    @property
    def total_frame_count(self) -> int: ...
    @property
    def total_ramp_count(self) -> int: ...
    @property
    def total_drops_count(self) -> int: ...
    @property
    def any_drops_sticky(self) -> bool: ...
    @property
    def mcu_cycles_counter(self) -> int: ...

class DeviceInfo:
    """Device identity and firmware versions."""

    @property
    def device_id(self) -> str: ...
    @property
    def serial_number(self) -> int: ...
    @property
    def fpga_version(self) -> str: ...
    @property
    def mcu_version(self) -> str: ...
    @property
    def product_id(self) -> int: ...
    @property
    def fpga_version_major(self) -> int: ...
    @property
    def fpga_version_minor(self) -> int: ...
    @property
    def fpga_version_patch(self) -> int: ...
    @property
    def mcu_version_major(self) -> int: ...
    @property
    def mcu_version_minor(self) -> int: ...
    @property
    def mcu_version_patch(self) -> int: ...

class CalibrationState:
    """Calibration data in physical units."""

    @property
    def encoder_azimuth_offset(self) -> int: ...
    @property
    def doppler_calibration_mirror_bias(self) -> float: ...
    @property
    def doppler_calibration_mirror_offset(self) -> float: ...
    @property
    def chirp_bandwidth_hz(self) -> float: ...
    @property
    def datum_delta_x_m(self) -> float: ...
    @property
    def datum_delta_y_m(self) -> float: ...
    @property
    def datum_delta_z_m(self) -> float: ...
    @property
    def encoder_eccentricity_coeffs(self) -> list[float]: ...
    @property
    def reflectance_poly_coeffs(self) -> list[float]: ...
    @property
    def reflectance_channel_scales(self) -> list[float]: ...

class DspHeaderState:
    """DSP header fields."""

    @property
    def timestamp_seconds(self) -> int: ...
    @property
    def timestamp_nanoseconds(self) -> int: ...
    @property
    def frame_start_toggle(self) -> DspFrameStartToggle: ...

class TimeSyncState:
    """Host↔FPGA time-sync health: quality verdict plus the measured offset, jitter, and
    round-trip."""

    @property
    def quality(self) -> SyncQuality: ...
    @property
    def valid(self) -> bool: ...
    @property
    def offset_ns(self) -> int: ...
    @property
    def round_trip_ns(self) -> int: ...
    @property
    def jitter_ns(self) -> int: ...
    @property
    def sample_count(self) -> int: ...
    @property
    def age_ms(self) -> int: ...

class SyncQuality(_Enumeration):
    """Host/FPGA clock verdict, worst to best."""

    Unsynced: SyncQuality
    Poor: SyncQuality
    Fair: SyncQuality
    Good: SyncQuality
    Excellent: SyncQuality

class StreamTransport(_Enumeration):
    """How the sensor delivers its UDP push stream, selected by what a primary client writes to
    network.push_dest_ip on connect. int(member) gives its value; == and != also compare with
    ints; no ordering."""

    Unicast: StreamTransport
    Multicast: StreamTransport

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
    """Set up log output on standard error, one line per record (call once; a second call raises
    RuntimeError). A PELION_LOG directive that matches no level or target is reported in a
    warning."""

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

class PointCloudPublisher:
    """Publishes frames as ROS 2 sensor_msgs/msg/PointCloud2 over DDS (Cyclone DDS)."""

    def __init__(self, topic: str | None = None, frame_id: str | None = None,
                 qos: str | None = None, domain: int | None = None) -> None:
        """Defaults: "/basalt/points", "basalt", "reliable", ROS_DOMAIN_ID (else 0).
        ValueError for invalid settings, RuntimeError when DDS cannot start."""
    def publish(self, frame: PelionFrame) -> bool:
        """Writes the frame's valid points; False when it was dropped (counted)."""
    def status(self) -> dict[str, int]:
        """frames_sent, frames_dropped, subscribers_matched."""
    @property
    def topic(self) -> str: ...
    @property
    def dds_topic(self) -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> PointCloudPublisher: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None: ...

def publishing_available() -> bool:
    """True when the library was built with Cyclone DDS."""

def ros_topic(topic: str | None = None, domain: int | None = None) -> tuple[str, int]:
    """The fully qualified ROS topic and the domain (given, else ROS_DOMAIN_ID, else 0) of
    these publish settings; ValueError when invalid (the rules of PointCloudPublisher)."""
