"""`pelion record`, `pelion monitor` and `pelion view --live` against the simulated sensor on
loopback: what they write is checked against the simulator's room."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import pelion_api
from cli_helpers import cli_env, pelion
from pelion_api import PelionPlayback
from pelion_cli import recording_file
from simulated_room import Simulator, free_udp_port, scene_errors

@pytest.fixture(params=["standby"])
def sensor(request, tmp_path):
    """A simulated sensor in the given power-up state, and a primary client configuration for it."""
    sim = Simulator("--state", request.param)
    try:
        yield tmp_path, client_config(sim)
    finally:
        sim.stop()


def client_config(sim):
    """A primary client configuration for the simulated sensor `sim`."""
    return {"receiver": {"multicast": {"bind_addr": f"127.0.0.1:{sim.push_port}", "group_addr": "239.255.48.84",
                                       "interface_addr": "127.0.0.1"},
                         "channel_capacity": 1000},
            "sdl": {"target_addr": sim.address, "timeout_sec": 3.0}}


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
    # Named after the sensor (serial 5), as are its frames.
    assert all(re.fullmatch(r"BSL-30-005_\d{8}_\d{6}\.\d{3}\.pleo", p.name) for p in written)
    frames = read_recording(written)
    assert len(frames) == int(limits[1])
    assert {f.device_id for f in frames} == {"BSL-005"}
    indices = [f.frame_index for f in frames]
    assert indices == sorted(set(indices))
    assert_room(frames)


def spawn(*args, env=None):
    return subprocess.Popen([sys.executable, "-m", "pelion_cli.main", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**cli_env(), **(env or {})})


def test_a_serial_beyond_the_frame_header_names_the_files_but_not_the_frames(tmp_path):
    """Frames hold 16 bits of the serial: a larger one leaves them at 0, logged once; the files
    still take the sensor's whole identity."""
    sim = Simulator("--state", "standby", "--serial", "70000")
    try:
        proc = spawn("record", str(write_config(tmp_path, client_config(sim))), "-o", str(tmp_path / "runs"),
                     "--fps", "20", "--frames", "3", env={"PELION_LOG": "warn"})
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        sim.stop()
    assert proc.returncode == 0, stderr
    written = [Path(line) for line in stdout.splitlines()]
    assert len(written) == 1 and re.fullmatch(r"BSL-30-70000_\d{8}_\d{6}\.000\.pleo", written[0].name)
    assert [f.device_id for f in read_recording(written)] == ["BSL-000"] * 3
    warning = ("Sensor serial 70000 does not fit the frame header's 16-bit device serial; its frames carry "
               "device serial 0")
    assert stderr.count(warning) == 1, stderr


def test_name_chooses_the_start_of_the_file_names(sensor):
    tmp_path, config = sensor
    out = tmp_path / "runs"
    result = pelion("record", str(write_config(tmp_path, config)), "-o", str(out), "--frames", "1",
                    "--name", "front", timeout=60)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"front_\d{8}_\d{6}\.000\.pleo", Path(result.stdout.strip()).name)


@pytest.mark.parametrize("stop, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_ends_a_recording_with_complete_files(sensor, stop, status):
    tmp_path, config = sensor
    out = tmp_path / "runs"
    proc = spawn("record", str(write_config(tmp_path, config)), "-o", str(out), "--split-frames", "3")
    deadline = time.monotonic() + 30
    while not (out.is_dir() and len(list(out.iterdir())) >= 2) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(stop)
    stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == status, stderr  # 128 + the signal's number, as for every command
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


def document(config, form):
    """The configuration as a JSON file's bytes: an object, the positional (array) form of the
    same settings, or an object after a UTF-8 byte-order mark; the library reads all three."""
    if form == "positional":  # receiver first, sdl ninth, observer_only tenth
        return json.dumps([config["receiver"], {}, {}, {}, {}, {}, {}, {}, config["sdl"],
                           config.get("observer_only", False)]).encode()
    text = json.dumps(config).encode()
    return b"\xef\xbb\xbf" + text if form == "bom" else text


@pytest.mark.parametrize("sensor", ["pointcloud"], indirect=True)
@pytest.mark.parametrize("form", ["object", "positional", "bom"])
def test_an_observer_monitors_views_and_records_without_commanding(sensor, form):
    tmp_path, config = sensor
    path = tmp_path / "observer.json"
    path.write_bytes(document({**config, "observer_only": True}, form))
    result = pelion("monitor", str(path), "--count", "1", timeout=60)
    assert result.returncode == 0, result.stderr
    assert "observer client" in result.stdout and "Unsynced (observers" in result.stdout
    image = tmp_path / "out.png"
    result = pelion("view", "--live", str(path), "-o", str(image), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(image)]
    import matplotlib.image

    assert matplotlib.image.imread(image).shape[:2] == (700, 1600)
    result = pelion("record", str(path), "-o", str(tmp_path / "runs"), "--frames", "2", timeout=60)
    assert result.returncode == 0, result.stderr
    assert "sync observer" in result.stderr
    assert len(read_recording([Path(line) for line in result.stdout.splitlines()])) == 2


@pytest.mark.parametrize("form", ["positional", "bom"])
def test_a_primary_reads_its_role_from_every_form(sensor, form):
    tmp_path, config = sensor
    path = tmp_path / "primary.json"
    path.write_bytes(document(config, form))
    result = pelion("monitor", str(path), "--count", "1", timeout=60)
    assert result.returncode == 0, result.stderr
    assert "primary client" in result.stdout
    assert f"commands to {config['sdl']['target_addr']}" in result.stdout
    assert "PointCloud (last command Applied)" in result.stdout


def test_view_live_draws_a_frame(sensor):
    tmp_path, config = sensor
    image = tmp_path / "out.png"
    result = pelion("view", "--live", str(write_config(tmp_path, config)), "--frame", "2", "-o", str(image), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(image)] and image.stat().st_size > 10_000


@pytest.mark.parametrize("args, status, message", [
    (["record", "missing.json", "-o", "runs"], 1,
     "pelion record: Failed to read config file: missing.json: No such file or directory"),
    (["record", "{damaged}", "-o", "runs"], 1, "damaged.json: parse error at line 1, column 35"),
    (["record", "{unknown}", "-o", "runs"], 1,
     "Failed to parse config file: {unknown}: unknown field `bogus`, expected one of `receiver`"),
    (["monitor", "{unknown}"], 1, "pelion monitor: Failed to parse config file: {unknown}: unknown field `bogus`"),
    (["view", "--live", "{unknown}"], 1, "pelion view: Failed to parse config file: {unknown}: unknown field `bogus`"),
    (["record", "{sensor}", "-o", "runs", "--fps", "20", "--hfov", "120"], 1,
     "pelion record: --fps 20 --hfov 120: refused by the host-side check, nothing was sent: "
     "hfov 120 deg exceeds the 100 deg cap at 20 fps"),
    (["monitor", "{sensor}", "--fps", "25"], 1,
     "--fps 25: refused by the host-side check, nothing was sent: frame_rate 25 fps out of valid range [1, 20]"),
    (["record", "{damaged}", "-o", "runs", "--max-size", str(2**70)], 2, "--max-size: must be at most"),
    (["record", "{damaged}", "-o", "runs", "--split-size", str(2**70)], 2, "--split-size: must be at most"),
    (["record", "{damaged}", "-o", "runs", "--split-seconds", str(2**70)], 2, "--split-seconds: must be at most"),
    (["record", "{damaged}", "-o", "runs", "--frames", str(2**40)], 2, "--frames: must be at most 4294967295"),
    (["record", "{damaged}", "-o", "runs", "--split-frames", str(2**32)], 2, "--split-frames: must be at most"),
    (["record", "{damaged}", "-o", "runs", "--buffer-size", "65"], 2, "--buffer-size: must be at most 64"),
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
    paths = {"damaged": tmp_path / "damaged.json", "unknown": tmp_path / "unknown.json",
             "sensor": tmp_path / "sensor.json"}
    result = pelion(*[a.format(**paths) for a in args], cwd=tmp_path, timeout=60)
    assert result.returncode == status
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert message.format(**paths) in result.stderr
    assert sorted(tmp_path.iterdir()) == before


# What the library says of each mistake is the reason every live command gives.
@pytest.mark.parametrize("mistake", ["typo", "wrong type", "duplicate key", "out of range", "not JSON"])
@pytest.mark.parametrize("command", [["record", "{config}", "-o", "runs"], ["monitor", "{config}"],
                                     ["view", "--live", "{config}"]])
def test_configuration_mistakes_show_their_reason_in_one_line(tmp_path, mistake, command):
    from test_config import CONFIG_MISTAKES

    document, reason = next((d, r) for kind, d, r in CONFIG_MISTAKES if kind == mistake)
    path = tmp_path / "config.json"
    path.write_text(document)
    result = pelion(*[a.format(config=path) for a in command], cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith(f"pelion {command[0]}: Failed to parse config file: {path}: ")
    assert reason in result.stderr


def test_record_records_at_one_frame_per_second(sensor):
    """The slowest advertised rate makes the largest frames: eight points for each of the 30,352
    ramp pairs of a 1 fps frame, kept invalid ones included, about 12 MiB encoded."""
    tmp_path, config = sensor
    config = {**config, "frame_assembler": {"filter_invalid_points": False}}
    result = pelion("record", str(write_config(tmp_path, config)), "-o", str(tmp_path / "runs"), "--fps", "1",
                    "--frames", "2", timeout=120)
    assert result.returncode == 0, result.stderr
    frames = read_recording([Path(line) for line in result.stdout.splitlines()])
    assert len(frames) == 2
    peaks_per_frame = 32 * int((1 - 0.005) / 0.000524288)  # the heartbeat's figure at 1 fps
    assert all(f.n_points == peaks_per_frame // 2 * 8 for f in frames)
    assert all(len(f.to_bytes()) > 4 << 20 for f in frames)  # beyond the recorder's default buffer
    assert_room(frames)


def test_a_frame_larger_than_the_buffer_asked_for_fails_in_one_line(sensor):
    tmp_path, config = sensor
    config = {**config, "frame_assembler": {"filter_invalid_points": False}}
    result = pelion("record", str(write_config(tmp_path, config)), "-o", str(tmp_path / "runs"), "--fps", "1",
                    "--frames", "1", "--buffer-size", "1", timeout=120)
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 2, result.stderr  # the status line, the error
    assert result.stderr.splitlines()[-1].startswith("pelion record: ") and "Buffer too small" in result.stderr


def test_recorders_started_together_into_one_directory_each_get_a_name(tmp_path):
    """Four recorders whose first frames come in the same second, one of whose names an earlier
    recording already holds: each takes a free name, none overwrites another's files."""
    import argparse

    from pelion_api import create_test_frame
    from pelion_cli.record import Recording

    options = argparse.Namespace(split_frames=None, split_seconds=None, split_size=None, frames=None,
                                 max_size=None, buffer_size=None)
    now = time.time()
    held = [tmp_path / f"recording_{time.strftime('%Y%m%d_%H%M%S', time.localtime(now + s))}.000.pleo"
            for s in range(-1, 4)]  # this second and the next few, whenever the threads run
    for path in held:
        path.write_bytes(b"an earlier recording")
    recordings = [Recording(tmp_path, "recording", options) for _ in range(4)]
    start = threading.Barrier(len(recordings))
    errors = []

    def record(index, recording):
        try:
            start.wait()
            recording.record(create_test_frame(frame_index=index, elevations=2, azimuths=4))
            recording.finish(failed=False)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=record, args=item) for item in enumerate(recordings)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    files = [recording.files() for recording in recordings]
    assert all(len(f) == 1 for f in files)
    names = {f[0] for f in files}
    assert len(names) == 4 and not names & set(held)
    assert all(re.fullmatch(r"recording_\d{8}_\d{6}-\d+\.000\.pleo", name.name) for name in names)
    assert all(path.read_bytes() == b"an earlier recording" for path in held)
    assert sorted(f.frame_index for f in read_recording(sorted(names))) == [0, 1, 2, 3]


def read_until(stream, pattern, timeout=60):
    """Lines of `stream` up to the first that matches `pattern`, waiting at most `timeout`."""
    lines = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.5)
        if ready:
            line = stream.readline()
            if not line:
                break
            lines.append(line)
            if re.search(pattern, line):
                return lines
    raise AssertionError(f"no line matching {pattern!r} in {lines}")


@pytest.mark.parametrize("stage, stop, status", [
    ("heartbeat", signal.SIGINT, 130),  # nothing streams: the client waits for a first heartbeat
    ("command", signal.SIGINT, 130),  # the sensor takes its time over the PointCloud command
    ("command", signal.SIGTERM, 143),
])
@pytest.mark.parametrize("command", ["monitor", "record", "view"])
def test_a_signal_during_start_up_ends_quietly(tmp_path, stage, stop, status, command):
    sim = Simulator("--command-delay-ms", "20000") if stage == "command" else None
    try:
        target = sim.address if sim else f"127.0.0.1:{free_udp_port()}"
        port = sim.push_port if sim else free_udp_port()
        config = {"receiver": {"multicast": {"bind_addr": f"127.0.0.1:{port}", "interface_addr": "127.0.0.1"}},
                  "sdl": {"target_addr": target, "timeout_sec": 30.0}}
        path = str(write_config(tmp_path, config))
        args = {"monitor": ["monitor", path], "record": ["record", path, "-o", str(tmp_path / "runs")],
                "view": ["view", "--live", path, "-o", str(tmp_path / "runs" / "live.png")]}[command]
        proc = spawn(*args, env={"PELION_LOG": "info"})
        try:
            read_until(proc.stderr, "BasaltClient started" if stage == "heartbeat" else "SDL command sent")
            proc.send_signal(stop)
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            proc.kill()
            proc.wait()
    finally:
        if sim:
            sim.stop()
    assert proc.returncode == status, stderr
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr
    assert f"pelion {command}:" not in stderr  # no error line: an interruption is no failure
    assert stdout == "" and not (tmp_path / "runs").exists()


@pytest.mark.parametrize("command", [["monitor", "{config}"],
                                     ["view", "--live", "{config}", "--every", "1", "-o", "{out}"]])
def test_ctrl_c_ends_a_live_command_with_status_130(sensor, command):
    tmp_path, config = sensor
    paths = {"config": write_config(tmp_path, config), "out": tmp_path / "live.png"}
    proc = spawn(*[a.format(**paths) for a in command])
    try:
        read_until(proc.stdout, ".")  # running: the first table, or the first image
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, stderr
    assert "Traceback" not in stderr and f"pelion {command[0]}:" not in stderr


def test_a_rate_between_steps_is_reported_as_applied(sensor):
    tmp_path, config = sensor
    result = pelion("monitor", str(write_config(tmp_path, config)), "--fps", "10.3", "--count", "1", timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "pelion monitor: warning: --fps 10.3 runs the sensor at 10.5 fps (steps of 0.5 fps)\n"
    assert re.search(r"State:\s+PointCloud \(last command Applied\), 10.5 fps", result.stdout)


@pytest.mark.parametrize("sensor", ["pointcloud"], indirect=True)
@pytest.mark.parametrize("command", [["record", "-o", "runs", "--seconds", "5"], ["monitor", "--count", "5"]])
def test_a_silent_command_port_is_named_in_one_warning(sensor, command):
    """The sensor streams, but nothing answers on the command port configured: frames arrive, and
    the command says once which address does not answer."""
    tmp_path, config = sensor
    silent = f"127.0.0.1:{free_udp_port()}"
    path = write_config(tmp_path, {**config, "sdl": {"target_addr": silent, "timeout_sec": 3.0}})
    result = pelion(command[0], str(path), *command[1:], cwd=tmp_path, timeout=90)
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if "warning" in line]
    assert len(warnings) == 1, result.stderr
    assert warnings[0].startswith(f"pelion {command[0]}: warning: the sensor does not answer on its command port "
                                  f"{silent} (sdl.target_addr)")


def test_a_sensor_that_answers_draws_no_warning(sensor):
    tmp_path, config = sensor
    result = pelion("record", str(write_config(tmp_path, config)), "-o", str(tmp_path / "runs"), "--seconds", "5",
                    timeout=90)
    assert result.returncode == 0, result.stderr
    assert "warning" not in result.stderr


def test_monitor_into_a_closed_pipe_ends_quietly(sensor):
    """`pelion monitor | head -3` once head has exited."""
    tmp_path, config = sensor
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run([sys.executable, "-m", "pelion_cli.main", "monitor",
                                 str(write_config(tmp_path, config))],
                                stdout=write_end, stderr=subprocess.PIPE, text=True, env=cli_env(), timeout=60)
    finally:
        os.close(write_end)
    assert result.stderr == ""
    assert result.returncode == 141


class FrameRemover:
    """A relay from the simulator's stream to the client that removes three whole frames, their
    heartbeats included, once ten frames have passed. A frame starts with its heartbeat (which
    carries the frame's first ramp); frames are counted once peaks flow, which they do only after
    the client asked the sensor to stream."""

    HEARTBEAT = 5  # the datagram's first byte

    def __init__(self, client_port, after=10, frames=3):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.client = ("127.0.0.1", client_port)
        self.after, self.frames = after, frames
        self.heartbeats = 0
        self.peaks_since_heartbeat = False
        self.running = True
        self.thread = threading.Thread(target=self._relay)
        self.thread.start()

    def _relay(self):
        while self.running:
            try:
                datagram = self.socket.recv(65536)
            except socket.timeout:
                continue
            heartbeat = datagram[0] == self.HEARTBEAT
            if heartbeat and self.peaks_since_heartbeat:
                self.heartbeats += 1
            self.peaks_since_heartbeat = not heartbeat
            if not self.after < self.heartbeats <= self.after + self.frames:
                self.socket.sendto(datagram, self.client)

    def stop(self):
        self.running = False
        self.thread.join()
        self.socket.close()


@pytest.mark.skipif(not hasattr(pelion_api.BasaltClient, "frames_missed"),
                    reason="needs BasaltClient.frames_missed(), added with the sensor client's lost-frame count")
@pytest.mark.parametrize("command", [["record", "-o", "runs", "--frames", "20"], ["monitor", "--count", "4"]])
def test_three_whole_frames_lost_show_as_three_missed(tmp_path, command):
    client_port = free_udp_port()
    remover = FrameRemover(client_port)
    sim = Simulator("--push-port", str(remover.port))
    try:
        config = {"receiver": {"multicast": {"bind_addr": f"127.0.0.1:{client_port}", "interface_addr": "127.0.0.1"},
                               "channel_capacity": 1000},
                  "sdl": {"target_addr": sim.address, "timeout_sec": 3.0}}
        result = pelion(command[0], str(write_config(tmp_path, config)), *command[1:], cwd=tmp_path, timeout=90)
    finally:
        sim.stop()
        remover.stop()
    assert result.returncode == 0, result.stderr
    assert remover.heartbeats > 13
    shown = result.stderr.splitlines()[-1] if command[0] == "record" else result.stdout.split("\n\n")[-1]
    assert re.search(r"\b3 missed", shown), shown


@pytest.fixture
def two_sensors(tmp_path):
    """Two simulated sensors (serials 5 and 7) and a primary configuration file for each."""
    sims = [Simulator("--state", "standby"), Simulator("--state", "standby", "--serial", "7")]
    try:
        yield tmp_path, [write_config(tmp_path, client_config(sim), f"sensor{i}.json") for i, sim in enumerate(sims)]
    finally:
        for sim in sims:
            sim.stop()


def test_two_sensors_record_into_files_of_their_own(two_sensors):
    tmp_path, configs = two_sensors
    out = tmp_path / "runs"
    result = pelion("record", *map(str, configs), "-o", str(out), "--fps", "20", "--frames", "4",
                    "--split-frames", "3", timeout=90)
    assert result.returncode == 0, result.stderr
    written = [Path(line) for line in result.stdout.splitlines()]
    assert sorted(out.iterdir()) == sorted(written)
    for identity, frame_id in [("BSL-30-005", "BSL-005"), ("BSL-30-007", "BSL-007")]:
        files = [p for p in written if p.name.startswith(identity + "_")]
        assert len(files) == 2, written  # 3 + 1 frames each: its own limits, its own splits
        frames = read_recording(files)
        assert len(frames) == 4 and {f.device_id for f in frames} == {frame_id}
        assert_room(frames)
        # One status line per sensor, named after it.
        assert re.search(rf"^{identity}  Recording  4 frames ", result.stderr, re.M), result.stderr


def test_a_signal_ends_every_sensors_recording_with_complete_files(two_sensors):
    tmp_path, configs = two_sensors
    out = tmp_path / "runs"
    proc = spawn("record", *map(str, configs), "-o", str(out), "--split-frames", "2")
    deadline = time.monotonic() + 60
    while len(list(out.glob("*.pleo")) if out.is_dir() else []) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 130, stderr
    written = [Path(line) for line in stdout.splitlines()]
    assert sorted(out.iterdir()) == sorted(written)
    assert {p.name[:10] for p in written} == {"BSL-30-005", "BSL-30-007"}
    assert all(recording_file.scan(p).intact for p in written)


def test_monitor_shows_every_sensor(two_sensors):
    _, configs = two_sensors
    result = pelion("monitor", *map(str, configs), "--count", "1", "--interval", "0.5", timeout=90)
    assert result.returncode == 0, result.stderr
    sensors = re.findall(r"^Sensor: +(BSL-30-\d+) ", result.stdout, re.M)
    assert sensors == ["BSL-30-005", "BSL-30-007"], result.stdout


def test_name_is_for_one_sensor(tmp_path):
    result = pelion("record", "a.json", "b.json", "-o", str(tmp_path), "--name", "x")
    assert result.returncode == 2 and "--name names one sensor's files" in result.stderr
