"""BasaltClient against the simulated sensor on loopback, and the sensor client's value classes:
SdlCommand, the status snapshots and the enumerations."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import types

import numpy as np
import pytest

from pelion_api import (
    BasaltClient,
    BasaltClientGroup,
    BasaltConfig,
    DspFrameStartToggle,
    SdlCommand,
    SdlRampLength,
    SdlState,
    SdlStatus,
    StreamTransport,
    SyncQuality,
)
from cli_helpers import ROOT
from simulated_room import Simulator, free_udp_port, scene_errors

EXAMPLE_CONFIG = ROOT / "examples" / "config" / "simulator.json"

SURFACE_TOLERANCE_M = 0.10


@pytest.fixture
def simulator():
    started = []

    def start(*args):
        started.append(Simulator(*args))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()


def client_config(tmp_path, sensor, observer_only=False):
    """The example configuration for the simulator, pointed at `sensor`'s ports."""
    document = json.loads(EXAMPLE_CONFIG.read_text())
    document["receiver"]["multicast"]["bind_addr"] = f"127.0.0.1:{sensor.push_port}"
    document["receiver"]["channel_capacity"] = 1000  # a loaded test machine must not lose ramps
    document["sdl"]["target_addr"] = sensor.address
    document["sdl"]["timeout_sec"] = 3.0
    document["observer_only"] = observer_only
    path = tmp_path / f"sensor-{sensor.push_port}.json"
    path.write_text(json.dumps(document))
    return BasaltConfig.from_json(path)


def eventually(read, accept, timeout=5.0):
    """The first value of read() that accept() takes, within `timeout`; else the last one."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if accept(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.01)


def next_frame(client, timeout=5.0):
    frame = eventually(client.try_receive_frame, lambda f: f is not None, timeout)
    assert frame is not None, "no frame"
    return frame


def point_cloud(hfov_deg):
    cmd = SdlCommand()
    cmd.configure(SdlState.PointCloud, 10.0, hfov_deg, 0.0, 6.0)
    return cmd


def streaming_client(simulator, tmp_path, hfov_deg=45.0):
    sensor = simulator()
    client = BasaltClient(client_config(tmp_path, sensor))
    client.start()
    assert client.send_sdl_blocking(point_cloud(hfov_deg)) == SdlStatus.Applied
    return client


def assert_frames_show_the_room(frames, hfov_deg):
    error, az, el, velocity = scene_errors(frames)
    assert len(error) > 10_000 * len(frames)
    # Nothing still lies behind a wall. Where the walking box (1 m/s) stands on the floor, the
    # combiner may rebuild a floor point seen at grazing incidence from box neighbours: it then
    # carries the box's speed and lies 0.53 m further per m/s of it along its beam.
    behind = error > SURFACE_TOLERANCE_M
    assert not np.any(behind & (np.abs(velocity) < 0.15))
    assert np.all(error[behind] <= SURFACE_TOLERANCE_M + 0.53 * np.abs(velocity[behind]))
    assert np.mean(np.abs(error) <= SURFACE_TOLERANCE_M) > 0.75
    # Straight ahead the front wall is 12 m away unless the box walks in between.
    axis = (np.abs(az) < 1) & (np.abs(el) < 1) & (error > -SURFACE_TOLERANCE_M)
    assert np.count_nonzero(axis) > 0
    assert abs(np.median(error[axis])) < 0.01
    # The scan reaches a little beyond the nominal field of view at both ends (the widest frame:
    # a loaded machine may lose a frame's first or last datagrams).
    width = max(np.ptp(np.degrees(frame.valid_spherical()[:, 1])) for frame in frames)
    assert 0.98 * hfov_deg <= width <= 1.08 * hfov_deg


def test_a_primary_drives_the_sensor_and_its_frames_show_the_room(simulator, tmp_path):
    sensor = simulator()
    client = BasaltClient(client_config(tmp_path, sensor))
    assert client.try_receive_frame() is None
    assert not client.is_running()
    client.wait_for_shutdown()  # not started: returns at once
    assert client.stream_drops() is None
    client.start()
    try:
        assert client.is_running()
        client.wait_for_heartbeat()
        standby = client.sensor_state()
        assert standby.sdl.device_state == SdlState.Standby
        # While the sensor does not stream, the command link is probed and answered (a loaded
        # machine's simulator may miss the odd 50 ms attempt: degraded, not silent).
        link = eventually(client.comms_health, lambda h: h["probes_sent"] >= 20)
        assert link["status"] in ("Healthy", "Degraded"), link
        assert link["probes_answered"] >= 0.9 * link["probes_sent"] >= 18, link

        assert client.send_sdl_blocking(point_cloud(45.0)) == SdlStatus.Applied
        assert client.poll_sdl() == SdlStatus.Idle
        state = client.sensor_state()
        device = state.device
        assert (device.device_id, device.serial_number, device.product_id) == ("BSL-30-005", 5, 4)
        assert device.fpga_version == f"v{device.fpga_version_major}.{device.fpga_version_minor}." \
                                      f"{device.fpga_version_patch}"
        sdl = state.sdl
        assert (sdl.device_state, sdl.sdl_status, sdl.frame_rate_fps, sdl.hfov_deg, sdl.hfov_center_deg,
                sdl.ramp_bandwidth_ghz, sdl.ramp_length) == (
            SdlState.PointCloud, SdlStatus.Applied, 10.0, 45.0, 0.0, 6.0, SdlRampLength.V16_384us)
        assert state.peaks_per_frame == 5792
        assert state.last_heartbeat_frame == state.counters.total_frame_count > 0
        assert state.dsp_header.timestamp_seconds > 0
        assert standby.sdl.device_state == SdlState.Standby  # a snapshot never changes
        assert_printed(state)

        frames = [next_frame(client) for _ in range(3)]
        assert [f.frame_index for f in frames] == [frames[0].frame_index + i for i in range(3)]
        assert_frames_show_the_room(frames, 45.0)

        drops = client.stream_drops()
        assert drops["dsp_received"] > 0 and drops["heartbeat_received"] >= 3, drops
        assert drops["dsp_drop_ratio"] == pytest.approx(
            drops["dsp_dropped"] / (drops["dsp_received"] + drops["dsp_dropped"]), rel=1e-6)

        # The clock alignment re-seeds the sensor's clock and measures on every frame: what it
        # measures is how late the seed arrived, a round trip's share on a quiet machine and more
        # when the host stalls the simulator's thread, so it is judged by quality (<= 100 us).
        synced = lambda s: s.valid and s.quality in (SyncQuality.Excellent, SyncQuality.Good) \
            and abs(s.offset_ns) <= 100_000
        sync = eventually(client.time_sync_state, synced, timeout=30.0)
        assert synced(sync), sync
        assert sync.sample_count > 0 and 0 < sync.round_trip_ns < 1_000_000_000 and sync.age_ms < 5_000
        assert_printed(sync)
    finally:
        client.stop()
    assert not client.is_running()
    assert client.stream_drops() is None
    assert client.comms_health() == {"status": "Unknown", "probes_answered": 0, "probes_sent": 0}
    assert client.send_sdl(point_cloud(45.0)) == SdlStatus.SendFailed  # stopped: no command link


def test_a_wider_field_of_view_reaches_the_frames(simulator, tmp_path):
    client = streaming_client(simulator, tmp_path)
    try:
        assert client.send_sdl_blocking(point_cloud(90.0)) == SdlStatus.Applied
        assert client.sensor_state().sdl.hfov_deg == 90.0
        # Frames already under way keep the old width; the next ones cover the new one.
        frames = [next_frame(client) for _ in range(8)]
        wide = [f for f in frames if np.ptp(f.valid_spherical(degrees=True)[:, 1]) > 60]
        assert wide, [np.ptp(f.valid_spherical(degrees=True)[:, 1]) for f in frames]
        assert_frames_show_the_room(wide, 90.0)
    finally:
        client.stop()


def test_the_client_stops_and_starts_again(simulator, tmp_path):
    client = streaming_client(simulator, tmp_path)
    try:
        before = next_frame(client).frame_index
        client.stop()
        client.stop()
        assert not client.is_running()
        client.start()  # the sensor streams on: nothing is sent on stop
        assert client.is_running()
        assert next_frame(client).frame_index > before
    finally:
        client.stop()


def test_an_observer_receives_but_never_commands_or_syncs(simulator, tmp_path):
    # A fresh simulator streams to 127.0.0.1 before any host talks to it.
    sensor = simulator("--state", "pointcloud")
    observer = BasaltClient(client_config(tmp_path, sensor, observer_only=True))
    observer.start()
    try:
        frames = [next_frame(observer) for _ in range(3)]
        assert all(f.n_valid_points > 0 for f in frames)
        assert observer.sensor_state().device.device_id == "BSL-30-005"
        assert observer.send_sdl(point_cloud(45.0)) == SdlStatus.ObserverOnly
        assert observer.send_sdl_blocking(point_cloud(45.0)) == SdlStatus.ObserverOnly
        assert observer.poll_sdl() == SdlStatus.Idle
        sync = observer.time_sync_state()
        assert (sync.quality, sync.valid, sync.sample_count, sync.age_ms) == (SyncQuality.Unsynced, False, 0, 2**64 - 1)
        with pytest.raises(RuntimeError, match="observer-only"):
            observer.apply_default_background_noise()
    finally:
        observer.stop()


def process_threads():
    return len(os.listdir("/proc/self/task"))


def test_sensors_in_one_group_each_deliver_their_own_frames(simulator, tmp_path):
    group = BasaltClientGroup(workers=1)
    assert group.workers == 1
    sensors = [simulator("--state", "pointcloud") for _ in range(2)]
    clients = [BasaltClient(client_config(tmp_path, sensor, observer_only=True), group=group)
               for sensor in sensors]
    silent = types.SimpleNamespace(push_port=free_udp_port(), address="127.0.0.1:9")
    extra = BasaltClient(client_config(tmp_path, silent, observer_only=True), group=group)
    del group  # the clients keep it
    try:
        for client in clients:
            client.start()
        for client in clients:
            frames = [next_frame(client) for _ in range(2)]
            assert frames[1].frame_index > frames[0].frame_index
            assert all(frame.n_valid_points > 10_000 for frame in frames)
        threads = process_threads()
        extra.start()  # a third client costs no thread
        assert process_threads() == threads
        assert [client.stream_drops()["dsp_received"] > 0 for client in clients] == [True, True]
        assert extra.stream_drops()["dsp_received"] == 0
    finally:
        for client in clients + [extra]:
            client.stop()
    with pytest.raises(TypeError, match="group"):
        BasaltClient(client_config(tmp_path, silent), group=1)


def test_ctrl_c_during_a_blocking_call_ends_it_and_raises_keyboard_interrupt(tmp_path):
    # wait_for_shutdown holds the interpreter lock; the library's signal handler ends the client
    # and Python's own handler, which it calls on, raises once the call returns.
    config_path = tmp_path / "observer.json"
    config_path.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{free_udp_port()}", "interface_addr": "127.0.0.1"}},
        "observer_only": True}))
    code = (
        "import sys, pelion_api\n"
        f"client = pelion_api.BasaltClient(pelion_api.BasaltConfig.from_json({str(config_path)!r}))\n"
        "client.start()\n"
        "print('ready', flush=True)\n"
        "try:\n"
        "    client.wait_for_shutdown()\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', client.is_running(), flush=True)\n"
        "client.stop()\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=10)[1]
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert out == "interrupted False\n", err
    assert child.returncode == 0, err


# Lifecycle and argument errors that need no sensor.


def test_an_invalid_configuration_creates_no_client():
    config = BasaltConfig()
    config.set_sdl_timeout_sec(0.0)
    with pytest.raises(RuntimeError) as raised:
        BasaltClient(config)
    assert str(raised.value) == ("Failed to create BasaltClient: invalid sdl.timeout_sec: 0 "
                                 "(must be finite, > 0, and <= 30)")


def port_in_use_message(port):
    return (f"Failed to start BasaltClient: the stream port 127.0.0.1:{port} is in use by another program: a "
            "unicast stream has a single receiver; a second program should be an observer (observer_only) on a "
            'multicast stream (stream_transport "multicast")')


def test_a_client_that_cannot_bind_fails_to_start():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        config = BasaltConfig()
        config.set_bind_addr(f"127.0.0.1:{taken.getsockname()[1]}")
        config.set_interface_addr("127.0.0.1")
        config.set_observer_only(True)
        client = BasaltClient(config)
        with pytest.raises(RuntimeError) as raised:
            client.start()
        assert str(raised.value) == port_in_use_message(taken.getsockname()[1])
        assert not client.is_running()
        client.stop()


def test_a_second_client_on_a_unicast_stream_port_fails_and_the_first_keeps_every_frame(simulator, tmp_path):
    sensor = simulator()
    first = BasaltClient(client_config(tmp_path, sensor))
    first.start()
    try:
        assert first.send_sdl_blocking(point_cloud(45.0)) == SdlStatus.Applied
        next_frame(first)
        for observer_only in (True, False, True):
            second = BasaltClient(client_config(tmp_path, sensor, observer_only=observer_only))
            with pytest.raises(RuntimeError) as raised:
                second.start()
            assert str(raised.value) == port_in_use_message(sensor.push_port)
            assert not second.is_running()  # at once: nothing of it runs
            with pytest.raises(RuntimeError, match="never started"):
                second.frames_missed()

        # A stray datagram shows in the stream's counters.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stray:
            stray.sendto(b"\xff\x01\x02", ("127.0.0.1", sensor.push_port))
        frames = [next_frame(first) for _ in range(4)]
        assert [f.frame_index for f in frames] == [frames[0].frame_index + i for i in range(4)]
        assert first.frames_missed() == 0
        assert first.failure() is None
        drops = eventually(first.stream_drops, lambda d: d["undecodable"] == 1)
        assert (drops["undecodable"], drops["foreign"], drops["dsp_reordered"], drops["heartbeat_reordered"]) == (
            1, 0, 0, 0), drops
        assert drops["checksum_mismatches"] == 0, drops

        first.start_peak_dump(tmp_path / "peaks.csv", max_frames=1)
        assert first.peak_dump_error() is None
        assert eventually(first.is_peak_dumping, lambda dumping: not dumping, timeout=30.0) is False
        assert first.peak_dump_error() is None  # ended at its limit, not through a failure
    finally:
        first.stop()
    assert first.frames_missed() == 0  # kept after stop


def test_a_peak_dump_that_cannot_write_says_why(simulator, tmp_path):
    # The file-size limit of a child process stands in for a full disk.
    sensor = simulator("--state", "pointcloud")
    config_path = tmp_path / "observer.json"
    config_path.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{sensor.push_port}", "interface_addr": "127.0.0.1"},
                     "use_msg_timestamp": False},
        "observer_only": True}))
    code = (
        "import resource, signal, time, pelion_api\n"
        f"client = pelion_api.BasaltClient(pelion_api.BasaltConfig.from_json({str(config_path)!r}))\n"
        "client.start()\n"
        "while client.try_receive_frame() is None: time.sleep(0.01)\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
        f"client.start_peak_dump({str(tmp_path / 'peaks.csv')!r})\n"
        "deadline = time.monotonic() + 60\n"
        "while client.is_peak_dumping() and time.monotonic() < deadline: time.sleep(0.01)\n"
        "print(client.is_peak_dumping(), client.is_running(), client.peak_dump_error(), flush=True)\n"
        "client.stop()\n"
    )
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("False True "), child.stdout
    assert child.stdout.rstrip().endswith("File too large"), child.stdout


def test_ctrl_c_interrupts_wait_for_heartbeat_at_once(tmp_path):
    # No sensor: the wait would last 10 s, but Python's signal handlers run while it waits.
    config_path = tmp_path / "observer.json"
    config_path.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{free_udp_port()}", "interface_addr": "127.0.0.1"}},
        "observer_only": True}))
    code = (
        "import time, pelion_api\n"
        f"client = pelion_api.BasaltClient(pelion_api.BasaltConfig.from_json({str(config_path)!r}))\n"
        "client.start()\n"
        "started = time.monotonic()\n"
        "try:\n"
        "    print('ready', flush=True)\n"
        "    client.wait_for_heartbeat()\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - started < 9, flush=True)\n"
        "except RuntimeError as error:\n"
        "    print('error', error, flush=True)\n"
        "client.stop()\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate(timeout=10)[1]
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert out == "interrupted True\n", err
    assert child.returncode == 0, err


def test_a_silent_sensor_is_described_by_where_the_client_listened(tmp_path):
    port = free_udp_port()
    config = BasaltConfig()
    config.set_bind_addr(f"127.0.0.1:{port}")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr("127.0.0.1:9")
    client = BasaltClient(config)
    with pytest.raises(RuntimeError, match="the client is not running"):
        client.wait_for_heartbeat()  # at once: not started
    client.start()
    try:
        with pytest.raises(RuntimeError) as raised:
            client.wait_for_heartbeat()
        assert str(raised.value).startswith(
            f"no heartbeat from sensor within 10s: listened on 127.0.0.1:{port} (unicast) for the stream of "
            "the sensor at 127.0.0.1:9; likely causes: the sensor is off or unreachable"), raised.value
    finally:
        client.stop()


@pytest.mark.parametrize(
    "setter, key, value, message",
    [
        ("set_batch_size", "batch_size", 2**40,
         "batch_size must be at most 65536 (a batch leaves at every heartbeat, and a frame has at most 65536 "
         "ramps), got 1099511627776"),
        ("set_recv_buffer_size", "recv_buffer_size", 2**58 + 8,
         "recv_buffer_size must be at most 65507 bytes (the largest UDP datagram), got 288230376151711752"),
        ("set_recv_buffer_size", "recv_buffer_size", 10**9,
         "recv_buffer_size must be at most 65507 bytes (the largest UDP datagram), got 1000000000"),
        ("set_receiver_channel_capacity", "channel_capacity", 2**40,
         "channel_capacity * batch_size must be at most 1048576 queued items (about 17 s of the sensor's "
         "full-rate stream), got 1099511627776 * 32"),
    ],
)
def test_sizes_no_host_can_serve_are_refused_before_anything_runs(setter, key, value, message, tmp_path):
    config = BasaltConfig()
    getattr(config, setter)(value)
    with pytest.raises(RuntimeError) as raised:
        BasaltClient(config)
    assert str(raised.value) == "Failed to create BasaltClient: " + message
    path = tmp_path / "sizes.json"
    path.write_text(json.dumps({"receiver": {key: value}}))
    with pytest.raises(ValueError) as raised:
        BasaltConfig.from_json(path)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: BasaltClient("config.json"), "argument 'config' must be BasaltConfig, not str"),
        (lambda c: c.send_sdl(SdlState.Idle), "argument 'cmd' must be SdlCommand, not SdlState"),
        (lambda c: c.send_sdl_blocking(None), "argument 'cmd' must be SdlCommand, not NoneType"),
        (lambda c: c.refine_background_noise(-1), "argument 'iterations' must be between 0 and 4294967295"),
        (lambda c: c.refine_background_noise(1.5), "argument 'iterations' must be int or None, not float"),
        (lambda c: c.start_peak_dump(3), "argument 'path' must be str or os.PathLike, not int"),
        (lambda c: c.start_peak_dump("x.csv", add_timestamp=1), "argument 'add_timestamp' must be bool or None"),
    ],
)
def test_wrong_arguments_name_the_argument(call, message):
    client = BasaltClient(BasaltConfig())
    with pytest.raises((TypeError, OverflowError), match=re.escape(message)):
        call(client)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.ensure_idle_for_calibration(),
        lambda c: c.apply_default_background_noise(),
        lambda c: c.refine_background_noise(),
        lambda c: c.start_peak_dump("peaks.csv"),
    ],
)
def test_operations_before_start_raise_runtime_error(call, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    client = BasaltClient(BasaltConfig())
    with pytest.raises(RuntimeError):
        call(client)
    assert not client.is_peak_dumping()
    assert client.poll_sdl() == SdlStatus.Idle
    assert client.send_sdl(point_cloud(45.0)) == SdlStatus.SendFailed
    assert not list(tmp_path.iterdir())


# The enumeration classes: members, values, comparisons and printed forms.

ENUMERATIONS = {
    StreamTransport: ["Unicast", "Multicast"],
    DspFrameStartToggle: ["CW", "CCW"],
    SdlRampLength: ["Unknown", "V8_192us", "V16_384us"],
    SdlState: ["Unknown", "ErrorFault", "Boot", "Initialization", "Standby", "WarmUp", "Idle", "PointCloud",
               "CoolDown", "DebugCalibration", "Reserved", "ReservedV11", "ReservedV12", "ReservedV13",
               "ReservedV14", "FirmwareUpdate"],
    SdlStatus: ["Unknown", "Idle", "Pending", "Applied", "BadFovCenterCombo", "InvalidParameter",
                "InvalidStateTransition", "MissingCalibration", "UnableToCalibrate", "ParseError",
                "ApplicationError", "FovFpsError", "CommandBuildFailed", "PreviousCommandPending", "SendFailed",
                "Timeout", "MaxRetriesExceeded", "StreamReset", "MessageReadyForMcu", "ValidMessageParsed",
                "ObserverOnly"],
    SyncQuality: ["Unsynced", "Poor", "Fair", "Good", "Excellent"],
}


@pytest.mark.parametrize("cls", ENUMERATIONS, ids=lambda c: c.__name__)
def test_enumeration_members_are_their_values(cls):
    names = ENUMERATIONS[cls]
    public = [n for n in dir(cls) if not n.startswith("_")]
    assert sorted(public) == sorted(names)
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert int(member) == value and hash(member) == value
        assert member == value and not member != value and member != value + 1
        assert member == getattr(cls, name) and (member != getattr(cls, names[value - 1])) == (len(names) > 1)
        assert member != str(value) and member != float("nan")
        assert repr(member) == f"{cls.__name__}.{name}"
    first, last = getattr(cls, names[0]), getattr(cls, names[-1])
    for compare in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= 0):
        with pytest.raises(TypeError):
            compare(first, last)


def test_members_of_different_enumerations_differ_by_class_not_value():
    assert SdlState.Unknown != SdlStatus.Unknown and SdlState.Unknown == 0 == SdlStatus.Unknown


# SdlCommand.

COMMAND_FIELDS = ("req_state", "frame_rate_fps", "hfov_deg", "hfov_center_deg", "ramp_bandwidth_ghz",
                  "ramp_length", "is_linescan")


def fields(cmd):
    return {name: getattr(cmd, name) for name in COMMAND_FIELDS}


def test_a_new_command_holds_the_power_on_defaults():
    assert fields(SdlCommand()) == {
        "req_state": SdlState.Unknown, "frame_rate_fps": 10.0, "hfov_deg": 45.0, "hfov_center_deg": 0.0,
        "ramp_bandwidth_ghz": 6.0, "ramp_length": SdlRampLength.V16_384us, "is_linescan": False}
    assert repr(SdlCommand()) == (
        "SdlCommand { req_state: Unknown, req_frame_rate: 10 fps, req_hfov: 45 deg, req_hfov_center: 0 deg, "
        "req_ramp_bandwidth: 6 GHz, req_ramp_length: 16.384 μs, msg_status: MessageReadyForMCU }")


@pytest.mark.parametrize(
    "name, value, reads",
    [
        ("req_state", SdlState.CoolDown, SdlState.CoolDown),
        ("frame_rate_fps", 7.3, 7.5),
        ("frame_rate_fps", 20, 20.0),
        ("hfov_deg", 12.34, 12.3),
        ("hfov_deg", 120.0, 120.0),
        ("hfov_center_deg", -12.34, -12.3),
        ("ramp_bandwidth_ghz", 6.05, 6.1),  # 6.05 / 0.1 is 60.5 in single precision
        ("ramp_bandwidth_ghz", np.float32(0.5), 0.5),
    ],
)
def test_setters_quantise(name, value, reads):
    cmd = SdlCommand()
    setattr(cmd, name, value)
    assert getattr(cmd, name) == reads and type(getattr(cmd, name)) is type(reads)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("hfov_deg", 150.0, ValueError, "hfov 150 deg out of valid range [0, 120]"),
        ("hfov_deg", 0.0, ValueError, "set_hfov_deg(0) would enter linescan mode (HFOV = 0°); HFOV and the "
         "frame-rate sentinel must change together — use configure() to switch modes"),
        ("hfov_deg", float("nan"), ValueError, "hfov NaN deg out of valid range [0, 120]"),
        ("frame_rate_fps", 25.0, ValueError, "frame_rate 25 fps out of valid range [1, 20]"),
        ("frame_rate_fps", 0.5, ValueError, "frame_rate 0.5 fps out of valid range [1, 20]"),
        ("hfov_center_deg", 60.5, ValueError, "hfov_center 60.5 deg out of valid range [-60, 60]"),
        ("ramp_bandwidth_ghz", 10.5, ValueError, "ramp_bandwidth 10.5 GHz out of valid range [0.5, 10]"),
        ("req_state", SdlState.Boot, ValueError, "req_state Boot is not a valid host-requestable state"),
        ("req_state", 7, TypeError, "argument 'req_state' must be SdlState, not int"),
        ("hfov_deg", "90", TypeError, "argument 'hfov_deg' must be float, not str"),
        ("ramp_length", SdlRampLength.V8_192us, AttributeError, ""),
        ("is_linescan", True, AttributeError, ""),
    ],
)
def test_a_refused_value_leaves_the_command_unchanged(name, value, error, message):
    cmd = SdlCommand()
    cmd.req_state = SdlState.Idle
    before = fields(cmd)
    with pytest.raises(error) as raised:
        setattr(cmd, name, value)
    if message:
        assert str(raised.value) == message
    assert fields(cmd) == before


@pytest.mark.parametrize("name", COMMAND_FIELDS)
def test_attributes_cannot_be_deleted(name):
    cmd = SdlCommand()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(cmd, name)
    assert fields(cmd) == fields(SdlCommand())


def test_linescan_commands_pin_the_field_of_view():
    line = SdlCommand.linescan(SdlState.PointCloud, 6.0)
    assert fields(line) == {
        "req_state": SdlState.PointCloud, "frame_rate_fps": 900.0, "hfov_deg": 0.0, "hfov_center_deg": 0.0,
        "ramp_bandwidth_ghz": 6.0, "ramp_length": SdlRampLength.V16_384us, "is_linescan": True}
    assert SdlCommand.linescan(req_state=SdlState.Idle, ramp_bandwidth_ghz=3.0, hfov_center_deg=-5.0).hfov_center_deg == -5.0
    # The attribute setters never switch modes; configure does.
    with pytest.raises(ValueError, match=r"^set_frame_rate_fps\(10\) is invalid in linescan mode .* at 900 fps"):
        line.frame_rate_fps = 10.0
    with pytest.raises(ValueError, match=r"^set_hfov_deg\(30\) would leave linescan mode"):
        line.hfov_deg = 30.0
    line.configure(SdlState.PointCloud, 10.0, 30.0, 0.0, 6.0)
    assert (line.is_linescan, line.frame_rate_fps, line.hfov_deg) == (False, 10.0, 30.0)
    line.configure(req_state=SdlState.Idle, frame_rate_fps=55.0, hfov_deg=0.0, hfov_center_deg=0.0,
                   ramp_bandwidth_ghz=6.0)  # the frame rate is ignored for a static line
    assert (line.is_linescan, line.frame_rate_fps, line.req_state) == (True, 900.0, SdlState.Idle)
    with pytest.raises(ValueError, match=r"^ramp_bandwidth 12 GHz out of valid range \[0.5, 10\]$"):
        SdlCommand.linescan(SdlState.PointCloud, 12.0)
    with pytest.raises(TypeError, match="argument 'hfov_center_deg' must be float"):
        SdlCommand.linescan(SdlState.PointCloud, 6.0, "0")


@pytest.mark.parametrize(
    "args, message",
    [
        ((SdlState.PointCloud, 55.0, 10.0, 0.0, 6.0), "frame_rate 55 fps out of valid range [1, 20]"),
        ((SdlState.PointCloud, 10.0, 121.0, 0.0, 6.0), "hfov 121 deg out of valid range [0, 120]"),
        ((SdlState.Boot, 10.0, 90.0, 0.0, 6.0), "req_state Boot is not a valid host-requestable state"),
        ((SdlState.PointCloud, 10.0, 90.0, -61.0, 6.0), "hfov_center -61 deg out of valid range [-60, 60]"),
    ],
)
def test_configure_sets_everything_or_nothing(args, message):
    cmd = SdlCommand()
    before = fields(cmd)
    with pytest.raises(ValueError) as raised:
        cmd.configure(*args)
    assert str(raised.value) == message
    assert fields(cmd) == before


# Status snapshots: read-only attributes and printed forms.

HEX = {"error_word", "hardware_health", "power_health"}
ONE_DECIMAL = {"granite_board_temp_c", "quill_board_temp_c", "pic_temp_c", "soa_temp_c", "adc_temp_c", "fpga_temp_c"}
THREE_DECIMALS = {"ll_fom", "ll_fom_smoothed"}
PRINTED = {
    "SensorState": ["device", "sdl", "health", "counters", "calibration", "dsp_header", "peaks_per_frame",
                    "last_heartbeat_frame"],
    "DeviceInfo": ["device_id", "serial_number", "fpga_version", "mcu_version"],
    "SdlDeviceState": ["device_state", "sdl_status", "frame_rate_fps", "hfov_deg", "hfov_center_deg",
                       "ramp_bandwidth_ghz", "ramp_length"],
    "HealthState": ["error_word", "hardware_health", "power_health", "granite_board_temp_c", "quill_board_temp_c",
                    "pic_temp_c", "soa_temp_c", "adc_temp_c", "fpga_temp_c", "ll_fom", "ll_fom_smoothed",
                    "lo_power_mon"],
    "CounterState": ["total_frame_count", "total_ramp_count", "total_drops_count", "any_drops_sticky",
                     "mcu_cycles_counter"],
    "CalibrationState": ["encoder_azimuth_offset", "doppler_calibration_mirror_bias",
                         "doppler_calibration_mirror_offset", "chirp_bandwidth_hz", "datum_delta_x_m",
                         "datum_delta_y_m", "datum_delta_z_m", "encoder_eccentricity_coeffs",
                         "reflectance_poly_coeffs", "reflectance_channel_scales"],
    "DspHeaderState": ["timestamp_seconds", "timestamp_nanoseconds", "frame_start_toggle"],
    "TimeSyncState": ["quality", "valid", "offset_ns", "round_trip_ns", "jitter_ns", "sample_count", "age_ms"],
}


def printed_value(name, value):
    if type(value).__name__ in PRINTED:
        return assert_printed(value)
    if type(value) in ENUMERATIONS:
        return repr(value).split(".", 1)[1]
    if name in HEX:
        return hex(value)
    if name in ONE_DECIMAL:
        return f"{value:.1f}"
    if name in THREE_DECIMALS:
        return f"{value:.3f}"
    return repr(value)


def assert_printed(snapshot):
    """Checks the printed form of a status snapshot field by field, and that it is read-only."""
    name = type(snapshot).__name__
    text = repr(snapshot)
    expected = ", ".join(f"{field}={printed_value(field, getattr(snapshot, field))}" for field in PRINTED[name])
    assert text == f"{name}({expected})"
    for field in PRINTED[name]:
        with pytest.raises(AttributeError):
            setattr(snapshot, field, getattr(snapshot, field))
    with pytest.raises(AttributeError):
        snapshot.extra = 1
    return text


def test_before_any_heartbeat_the_snapshots_read_zero():
    client = BasaltClient(BasaltConfig())
    state = client.sensor_state()
    text = assert_printed(state)
    assert "device=DeviceInfo(device_id='Unknown', serial_number=0, fpga_version='v0.0.0', mcu_version='v0.0.0')" in text
    assert "error_word=0x0, hardware_health=0x0, power_health=0x0, granite_board_temp_c=0.0," in text
    assert "fpga_temp_c=-273.1, ll_fom=0.000," in text
    assert "reflectance_poly_coeffs=[0.0, 0.0, 1.0, 0.0], reflectance_channel_scales=[1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0])" in text
    assert "sdl=SdlDeviceState(device_state=Unknown, sdl_status=Unknown, frame_rate_fps=0.0," in text
    assert state.calibration.encoder_eccentricity_coeffs == [0.0] * 6
    assert state.dsp_header.frame_start_toggle == DspFrameStartToggle.CW
    assert state.health.fpga_temp_c == -273.15
    sync = client.time_sync_state()
    assert_printed(sync)
    assert repr(sync) == ("TimeSyncState(quality=Unsynced, valid=False, offset_ns=0, round_trip_ns=0, jitter_ns=0, "
                          "sample_count=0, age_ms=18446744073709551615)")

