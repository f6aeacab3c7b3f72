"""`pelion record`, `pelion monitor` and `pelion view --live` against the simulated sensor on
loopback: what they write is checked against the simulator's room."""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from cli_helpers import CLI_SOURCE, pelion
from pelion_api import PelionPlayback
from pelion_cli import recording_file
from simulated_room import Simulator, scene_errors

@pytest.fixture(params=["standby"])
def sensor(request, tmp_path):
    """A simulated sensor in the given power-up state, and a primary client configuration for it."""
    sim = Simulator("--state", request.param)
    try:
        config = {"receiver": {"multicast": {"bind_addr": f"127.0.0.1:{sim.push_port}", "group_addr": "239.255.48.84",
                                             "interface_addr": "127.0.0.1"},
                               "channel_capacity": 1000},
                  "sdl": {"target_addr": sim.address, "timeout_sec": 3.0}}
        yield tmp_path, config
    finally:
        sim.stop()


def write_config(directory, config, name="sensor.json"):
    path = directory / name
    path.write_text(json.dumps(config))
    return path


def read_recording(files):
    frames = []
    for path in files:
        with PelionPlayback(filter_points=False) as playback:
            playback.open(str(path))
            frames.extend(playback)
    return frames


def assert_room(frames):
    """Valid points lie on the room's walls and floor (or in front of them: the walking box),
    never behind; straight ahead the front wall is 12 m away."""
    error, az, el, _ = scene_errors(frames)
    assert len(error) > 1000
    assert np.mean(np.abs(error) <= 0.1) > 0.8
    assert np.mean(error > 0.1) < 0.01
    ahead = (np.abs(az) < 2) & (np.abs(el) < 2) & (error > -0.1)
    assert ahead.sum() > 10
    assert np.median(error[ahead]) == pytest.approx(0.0, abs=0.1)


@pytest.mark.parametrize("limits, files", [(["--frames", "6", "--split-frames", "4"], 2),
                                           (["--frames", "5"], 1)])
def test_record_writes_split_files_of_the_room(sensor, limits, files):
    tmp_path, config = sensor
    out = tmp_path / "runs"
    result = pelion("record", str(write_config(tmp_path, config)), "-o", str(out), "--fps", "20", *limits, timeout=60)
    assert result.returncode == 0, result.stderr
    written = [Path(line) for line in result.stdout.splitlines()]
    assert len(written) == files and sorted(out.iterdir()) == written
    assert all(re.fullmatch(r"recording_\d{8}_\d{6}\.\d{3}\.pleo", p.name) for p in written)
    frames = read_recording(written)
    assert len(frames) == int(limits[1])
    indices = [f.frame_index for f in frames]
    assert indices == sorted(set(indices))
    assert_room(frames)


def test_sigterm_ends_a_recording_with_complete_files(sensor):
    tmp_path, config = sensor
    out = tmp_path / "runs"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(CLI_SOURCE), os.environ.get("PYTHONPATH", "")])}
    proc = subprocess.Popen([sys.executable, "-m", "pelion_cli.main", "record", str(write_config(tmp_path, config)),
                             "-o", str(out), "--split-frames", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    deadline = time.monotonic() + 30
    while not (out.is_dir() and len(list(out.iterdir())) >= 2) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 0, stderr
    written = [Path(line) for line in stdout.splitlines()]
    assert len(written) >= 2 and sorted(out.iterdir()) == written
    scans = [recording_file.scan(p) for p in written]
    assert all(s.intact for s in scans)
    assert len(read_recording(written)) == sum(s.records for s in scans) >= 4
    assert "Recording" in stderr and "sync" in stderr  # the plain progress line


def test_monitor_prints_the_sensor_state(sensor):
    tmp_path, config = sensor
    result = pelion("monitor", str(write_config(tmp_path, config)), "--count", "2", "--interval", "1", timeout=60)
    assert result.returncode == 0, result.stderr
    blocks = result.stdout.split("\n\n")
    assert len(blocks) == 2
    rows = dict(re.match(r"(\w[\w ]*):\s+(.*)", line).groups() for line in blocks[-1].splitlines())
    assert rows["Sensor"].startswith("BSL-30-005 (serial 5)")
    assert rows["State"].startswith("PointCloud (last command Applied), 10 fps, 45.0° wide")
    assert re.match(r"(Excellent|Good|Fair|Poor), offset", rows["Clock sync"])
    assert rows["Link"] == "ok, heartbeats arriving"
    stream = re.match(r"peaks ([\d,]+) received, ([\d,]+) lost .* heartbeats ([\d,]+) received", rows["Stream"])
    peaks, lost, heartbeats = (int(g.replace(",", "")) for g in stream.groups())
    assert peaks > 0 and heartbeats > 0 and lost <= peaks
    rate = float(rows["Frames"].split(" frames/s")[0])
    assert 5 <= rate <= 12  # 10 frames/s; a loaded machine may lose some
    temperatures = [float(t) for t in re.findall(r"(-?\d+\.\d) °C", rows["Temperatures"])]
    assert len(temperatures) == 6 and all(0 < t < 100 for t in temperatures)
    assert "\x1b[" not in result.stdout  # no terminal codes


@pytest.mark.parametrize("sensor", ["pointcloud"], indirect=True)
def test_an_observer_monitors_and_views_without_commanding(sensor):
    tmp_path, config = sensor
    path = write_config(tmp_path, {**config, "observer_only": True})
    result = pelion("monitor", str(path), "--count", "1", timeout=60)
    assert result.returncode == 0, result.stderr
    assert "observer client" in result.stdout and "Unsynced (observers" in result.stdout
    image = tmp_path / "out.png"
    result = pelion("view", "--live", str(path), "-o", str(image), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(image)]
    import matplotlib.image

    assert matplotlib.image.imread(image).shape[:2] == (700, 1600)


def test_view_live_draws_a_frame(sensor):
    tmp_path, config = sensor
    image = tmp_path / "out.png"
    result = pelion("view", "--live", str(write_config(tmp_path, config)), "--frame", "2", "-o", str(image), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(image)] and image.stat().st_size > 10_000


@pytest.mark.parametrize("args, status, message", [
    (["record", "missing.json", "-o", "runs"], 1, "pelion record: Failed to read config file: missing.json"),
    (["record", "{damaged}", "-o", "runs"], 1, "damaged.json (Expecting value: line 1 column 35 (char 34))"),
    (["record", "{unknown}", "-o", "runs"], 1, "Failed to parse config file: "),
    (["record", "{damaged}", "-o", "runs", "--frames", "0"], 2, "--frames: must be at least 1"),
    (["record", "{damaged}", "-o", "runs", "--no-start", "--fps", "5"], 2, "cannot go with --no-start"),
    (["record", "{damaged}"], 2, "required: -o/--output"),
    (["record", "{damaged}", "-o", "sensor.json"], 1, "sensor.json is not a directory"),
    (["monitor", "missing.json"], 1, "pelion monitor: Failed to read config file: missing.json"),
    (["monitor", "{damaged}", "--count", "x"], 2, "not a whole number: x"),
    (["view", "--live", "{damaged}", "-o", "out.png"], 1, "pelion view: Failed to parse config file: "),
    (["view", "--live", "{damaged}", "rec.pleo"], 2, "either a recording FILE or --live CONFIG"),
    (["view"], 2, "either a recording FILE or --live CONFIG"),
])
def test_errors_are_one_line_and_leave_nothing(tmp_path, args, status, message):
    (tmp_path / "damaged.json").write_text('{"receiver": {"channel_capacity": ')
    (tmp_path / "unknown.json").write_text('{"bogus": 1}')
    (tmp_path / "sensor.json").write_text("{}")
    before = sorted(tmp_path.iterdir())
    result = pelion(*[a.format(damaged=tmp_path / "damaged.json", unknown=tmp_path / "unknown.json") for a in args],
                    cwd=tmp_path, timeout=60)
    assert result.returncode == status
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert message in result.stderr
    assert sorted(tmp_path.iterdir()) == before


@pytest.mark.parametrize("damage, frames_left, files_left", [
    ("tail", 3, 2),  # stray bytes of a frame whose write failed: cut off
    ("cut", 2, 1),  # the last file's only frame is cut: the file goes
])
def test_a_failed_write_leaves_only_complete_frames(tmp_path, damage, frames_left, files_left):
    import argparse

    from pelion_api import create_test_frame
    from pelion_cli.record import Recording

    options = argparse.Namespace(split_frames=2, split_seconds=None, split_size=None, frames=None, max_size=None)
    recording = Recording(tmp_path, "run", options)
    for index in range(3):
        assert recording.record(create_test_frame(frame_index=index, elevations=4, azimuths=8))
    last = recording.files()[-1]
    if damage == "tail":
        with open(last, "ab") as stream:
            stream.write(b"\x07" * 30)
    else:
        with open(last, "r+b") as stream:
            stream.truncate(recording_file.FIRST_RECORD + 10)
    recording.finish(failed=True)
    files = recording.files()
    assert len(files) == files_left and all(recording_file.scan(p).intact for p in files)
    assert len(read_recording(files)) == frames_left
