"""The built-in simulator for tests: a simulated sensor on loopback, and the room it scans
(Scene::room in src/simulator/scene.cpp) to check frames against."""

import re
import socket
import subprocess
import sys

import numpy as np
import pytest

from cli_helpers import cli_env

# The planes a beam can meet, each as a point on it and its normal; the walking box stands in
# front of them.
ROOM = [((12, 0, 0), (-1, 0, 0)), ((-4, 0, 0), (1, 0, 0)), ((0, 7, 0), (0, -1, 0)),
        ((0, -5, 0), (0, 1, 0)), ((0, 0, -1.2), (0, 0, 1))]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_wall(beams):
    """Per unit beam direction (N x 3): the range at which it meets the first wall of the room."""
    first = np.full(len(beams), np.inf)
    for point, normal in ROOM:
        facing = beams @ np.array(normal, dtype=float)
        with np.errstate(divide="ignore"):
            t = np.dot(point, normal) / facing
        first = np.where((t > 0) & (t < first), t, first)
    return first


def scene_errors(frames):
    """Per valid point: (measured range minus the range at which its beam meets the first wall of
    the room, azimuth in degrees, elevation in degrees, radial velocity in m/s)."""
    raev = np.concatenate([f.valid_spherical_v() for f in frames]).astype(np.float64)
    r, az, el, v = raev[:, 0], raev[:, 1], raev[:, 2], raev[:, 3]
    beams = np.stack([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az), np.sin(el)], axis=1)
    return r - first_wall(beams), np.degrees(az), np.degrees(el), v


class Simulator:
    """`pelion simulate` on 127.0.0.1, streaming to a free port, with short warm-up and cool-down
    so that state commands confirm within tens of milliseconds."""

    def __init__(self, *args):
        self.push_port = free_udp_port()
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "pelion_cli.main", "simulate", "--bind", "127.0.0.1:0", "--push-port",
             str(self.push_port), "--warmup-ms", "30", "--cooldown-ms", "30", "--quiet", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_env())
        line = self.proc.stdout.readline()
        match = re.search(r"on (127\.0\.0\.1:\d+) ", line)
        if not match:
            self.stop()
            pytest.fail(f"simulator did not start: {line!r} {self.proc.stderr.read()}")
        self.address = match.group(1)

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=10)
