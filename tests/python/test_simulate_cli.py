"""`pelion simulate`: finding and running the simulator program."""

import os
import re
import socket
import subprocess
import sys

import pytest


def pelion(*args, env=None, timeout=30):
    return subprocess.run(
        [sys.executable, "-m", "pelion_cli.main", *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
    )


def test_arguments_pass_through_unchanged(tmp_path):
    fake = tmp_path / "pelion-sim"
    fake.write_text('#!/bin/sh\necho "args: $@"\n')
    fake.chmod(0o755)
    out = pelion("simulate", "--fps", "5", "--help", "-h", env={"PELION_SIM": str(fake)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "args: --fps 5 --help -h\n"


def test_a_program_that_cannot_run_is_reported(tmp_path):
    out = pelion("simulate", env={"PELION_SIM": str(tmp_path / "missing")})
    assert out.returncode == 126
    assert "pelion simulate: cannot run" in out.stderr


@pytest.fixture
def stream_socket():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(5)
        yield s


def test_simulated_sensor_streams_and_reports_each_second(stream_socket):
    port = stream_socket.getsockname()[1]
    proc = subprocess.Popen(
        [sys.executable, "-m", "pelion_cli.main", "simulate", "--bind", "127.0.0.1:0",
         "--state", "pointcloud", "--fps", "20", "--push-port", str(port), "--duration", "2.5"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        opcodes = {stream_socket.recv(2048)[0] for _ in range(200)}
        assert opcodes <= {4, 5} and 4 in opcodes  # peaks, and a heartbeat among the first 200
    finally:
        stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 0, stderr
    assert re.search(r"Basalt simulator on 127\.0\.0\.1:\d+ \(serial 5\)", stdout)
    seconds = re.findall(r"^\[\s+(\d+)s\] PointCloud +frame (\d+) +ramps +(\d+)/s", stdout, re.M)
    assert [s[0] for s in seconds] == ["1", "2"]
    # 20 frames per second of 2720 ramps each.
    assert 15 <= int(seconds[-1][1]) - int(seconds[0][1]) <= 25
    assert 40_000 <= int(seconds[-1][2]) <= 70_000
    assert re.search(r"^pelion-sim: \d+ frames, \d+ ramps", stdout, re.M)
