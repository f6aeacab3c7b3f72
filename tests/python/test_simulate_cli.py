"""`pelion simulate`: finding and running the simulator program."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
from pathlib import Path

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


ROOT = Path(__file__).resolve().parents[2]
EXAMPLE_CONFIG = ROOT / "examples" / "config" / "simulator.json"


def can_make_network_namespaces():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_make_network_namespaces(),
                    reason="needs root with unshare and ip: the documented fixed ports are used in a "
                           "network namespace of the test's own")
def test_the_simulator_with_its_defaults_serves_the_shipped_configuration():
    """`pelion simulate` in one terminal and `pelion monitor examples/config/simulator.json` in
    another, both as the README writes them, in a network namespace whose loopback no other
    program uses."""
    pelion_command = f"{shlex.quote(sys.executable)} -m pelion_cli.main"
    script = (f"ip link set lo up || exit 1\n"
              f"{pelion_command} simulate --quiet --duration 60 & simulator=$!\n"
              f"{pelion_command} monitor {shlex.quote(str(EXAMPLE_CONFIG))} --count 1\n"
              f"status=$?\n"
              f"kill $simulator; wait $simulator; exit $status\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "python"), os.environ.get("PYTHONPATH", "")])}
    out = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert "PointCloud (last command Applied)" in out.stdout
    assert "commands to 127.0.0.1:12340" in out.stdout
