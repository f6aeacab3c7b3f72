"""Running the `pelion` command from this source tree, and recordings of frames whose every
field is known, for the command-line tests."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np

from pelion_api import PelionFrame, PelionRecorder, create_test_frame

ROOT = Path(__file__).resolve().parents[2]
CLI_SOURCE = ROOT / "python"
sys.path.insert(0, str(CLI_SOURCE))


def cli_env():
    """The environment in which `python -m pelion_cli.main` runs this tree's commands."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join([str(CLI_SOURCE), os.environ.get("PYTHONPATH", "")])}


def pelion(*args, timeout=120, cwd=None):
    return subprocess.run([sys.executable, "-m", "pelion_cli.main", *args], capture_output=True,
                          text=True, env=cli_env(), timeout=timeout, cwd=cwd)


def load_schema():
    import capnp

    schema_dir = ROOT / "schema"
    # "/capnp/c++.capnp" resolves against the directory holding pycapnp's package.
    imports = [str(schema_dir), os.path.dirname(os.path.dirname(capnp.__file__))]
    return capnp.load(str(schema_dir / "pelion_frame.capnp"), imports=imports)


POINTS = 60
SECONDS, NANOSECONDS = 1_700_000_000, 123_456_789


def expected_points(index: int) -> dict:
    """What `scene_frame(index)` holds, point by point: every field differs from point to point
    and from frame to frame; every fifth point is invalid; azimuth indices pass 4096, where
    point_index no longer fits a float32 exactly."""
    i = np.arange(POINTS)
    f = np.float32
    return {
        "x": (5 + 0.01 * i + index).astype(f), "y": (-2 + 0.02 * i).astype(f), "z": (0.5 - 0.005 * i).astype(f),
        "radial_vel": (-3 + 0.05 * i).astype(f), "snr": (2 + i + index).astype(f),
        "reflectance": (0.001 * i).astype(f), "noise_mean_estimate": np.full(POINTS, 0.5, f),
        "min_ramp_snr": (1 + 0.5 * i).astype(f), "azimuth_idx": 5000 + i, "elevation_idx": i % 64,
        "nanosecs": 16_384 * i + 7, "valid": i % 5 != 4,
    }


def scene_frame(schema, index: int) -> PelionFrame:
    """Frame `index` (0, 1, ...), 100 ms apart from SECONDS.NANOSECONDS."""
    e = expected_points(index)
    message = schema.PelionFrame.new_message()
    header = message.init("header")
    header.messageType = "pelionFrame"
    header.deviceType = 3
    header.frameIndex = 1000 + index
    header.init("timestamp")
    header.timestamp.seconds = SECONDS
    header.timestamp.nanoseconds = NANOSECONDS + 100_000_000 * index
    for point, i in zip(message.init("points", POINTS), range(POINTS)):
        point.x, point.y, point.z = float(e["x"][i]), float(e["y"][i]), float(e["z"][i])
        point.radialVel, point.snrLinear = float(e["radial_vel"][i]), float(e["snr"][i])
        point.calibratedReflectance = float(e["reflectance"][i])
        point.noiseMeanEstimate, point.minRampSnr = float(e["noise_mean_estimate"][i]), float(e["min_ramp_snr"][i])
        point.pointIndex = int(e["elevation_idx"][i]) | int(e["azimuth_idx"][i]) << 12
        point.nanosecsSinceFrame = int(e["nanosecs"][i])
        point.dropReason = "success" if e["valid"][i] else "lowSnr"
    return PelionFrame.from_bytes(message.to_bytes())


def record_scene(path: Path, frames: int) -> Path:
    schema = load_schema()
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for index in range(frames):
            recorder.record_frame(scene_frame(schema, index))
    return path


def record_walls(path: Path, frames: int, start_ns: int = 1_700_000_000 * 10 ** 9) -> Path:
    """`frames` test frames of 23,040 points (1.1 MB a PointCloud2), 100 ms apart from `start_ns`."""
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for i in range(frames):
            seconds, nanoseconds = divmod(start_ns + 100_000_000 * i, 10 ** 9)
            recorder.record_frame(create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds,
                                                    frame_index=i))
    return path


def cut_last_payload(recording: Path, target: Path) -> Path:
    """A copy whose last record ends 5 bytes early: playback fails there."""
    target.write_bytes(recording.read_bytes()[:-5])
    return target


def heartbeat_record(index, elevations=2, azimuths=4):
    """A record marked as a frame whose payload is a frame whose header says Heartbeat: playback
    skips it with a warning on standard error."""
    payload = bytearray(create_test_frame(frame_index=index, elevations=elevations, azimuths=azimuths).to_bytes())
    # The header struct follows the root's three pointers; its first bytes are the message type.
    assert payload[40:42] == b"\x02\x00"  # PelionFrame
    payload[40:42] = b"\x03\x00"
    return struct.pack("<qiIIIH", 1_700_000_001, 0, 0x00020251, index, len(payload), 2) + payload
