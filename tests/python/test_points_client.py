"""PelionClient and `pelion serve`: frames streamed as point groups over loopback multicast."""

import os
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

from pelion_api import PelionClient, PelionFrame, PelionRecorder, create_test_frame

INTERFACE = "127.0.0.1"  # multicast never leaves the machine


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def pelion(*args, env=None, timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "pelion_cli.main", *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
    )


def serve(group, port, *args):
    out = pelion("serve", "--group", f"{group}:{port}", "--interface", INTERFACE, "--ttl", "1",
                 *args)
    assert out.returncode == 0, out.stderr
    return out


def frames_until(client, last_index, timeout=10.0):
    """Every frame the client hands out until it hands out `last_index`."""
    frames = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        frame = client.try_receive_frame()
        if frame is not None:
            frames.append(frame)
            if frame.frame_index == last_index:
                return frames
        else:
            time.sleep(0.005)
    pytest.fail(f"frame {last_index} never came; got {[f.frame_index for f in frames]}")


def test_test_pattern_arrives_whole_through_the_noise_filter():
    group, port = "239.255.48.91", free_port()
    client = PelionClient(f"0.0.0.0:{port}", group, INTERFACE)
    assert client.try_receive_frame() is None
    before = time.time()
    out = serve(group, port, "--test-pattern", "--frames", "4", "--rate", "20000")
    assert "sent 4 frames in 2880 point groups" in out.stdout

    # Frame 0 was the client's first (partial as far as it knows); frame 3 is held back until a
    # frame 4 starts.
    frames = frames_until(client, 2)
    assert {f.frame_index for f in frames} <= {1, 2}
    frame = frames[-1]
    assert isinstance(frame, PelionFrame)
    assert frame.n_points == frame.n_valid_points == 23_040
    assert frame.device_id == "SIM-001"
    assert before - 1 <= frame.timestamp <= time.time() + 1  # host time of arrival
    np.testing.assert_array_equal(frame.xyz(), create_test_frame().xyz())
    assert client.try_receive_frame() is None


def test_recording_is_served_frame_by_frame_with_its_timestamps(tmp_path):
    recorded = [create_test_frame(frame_index=10 + i, timestamp_seconds=1_700_000_000 + i,
                                  timestamp_nanoseconds=250, elevations=4, azimuths=60,
                                  drop_center=True)
                for i in range(4)]
    path = tmp_path / "rec.bin"
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for frame in recorded:
            recorder.record_frame(frame)

    group, port = "239.255.48.92", free_port()
    client = PelionClient(f"0.0.0.0:{port}", group, INTERFACE, filter_points=False,
                          use_msg_stamps=True, disable_spn=True)
    out = serve(group, port, str(path), "--rate", "0")
    # 240 points: 7 full groups and one padded with 16 invalid points.
    assert "sent 4 frames in 32 point groups" in out.stdout

    frames = frames_until(client, 12)
    for frame in frames:
        source = recorded[frame.frame_index - 10]
        assert frame.timestamp == pytest.approx(source.timestamp, abs=1e-9)
        assert frame.n_points == 256
        np.testing.assert_array_equal(frame.points()[:240], source.points())
        assert not any(frame.valid_mask()[240:])


def test_invalid_points_and_noise_are_left_out_by_default(tmp_path):
    recorded = [create_test_frame(frame_index=i, elevations=4, azimuths=64, drop_center=True)
                for i in range(3)]
    path = tmp_path / "rec.bin"
    with PelionRecorder(str(path), timestamp_filename=False) as recorder:
        for frame in recorded:
            recorder.record_frame(frame)
    group, port = "239.255.48.93", free_port()
    client = PelionClient(f"0.0.0.0:{port}", group, INTERFACE)
    serve(group, port, str(path), "--rate", "0")
    frame = frames_until(client, 1)[-1]
    np.testing.assert_array_equal(frame.xyz(), recorded[1].valid_xyz())


def test_constructor_checks_argument_types():
    good = ("0.0.0.0:0", "239.255.48.94", INTERFACE)
    cases = [
        ((b"0.0.0.0:0", good[1], good[2]), {}, "bind_addr"),
        ((good[0], 239, good[2]), {}, "group_addr"),
        ((good[0], good[1], None), {}, "interface_addr"),
        (good, {"filter_points": 1}, "filter_points"),
        (good, {"use_msg_stamps": "yes"}, "use_msg_stamps"),
        (good, {"track_timing": 0.0}, "track_timing"),
        (good, {"disable_spn": []}, "disable_spn"),
    ]
    for args, kwargs, name in cases:
        with pytest.raises(TypeError, match=name):
            PelionClient(*args, **kwargs)
    # None takes the default; keywords work for every argument.
    PelionClient(bind_addr=good[0], group_addr=good[1], interface_addr=good[2],
                 filter_points=None, use_msg_stamps=False, track_timing=True, disable_spn=None)


def test_addresses_with_a_nul_character_are_refused():
    good = ("0.0.0.0:0", "239.255.48.94", INTERFACE)
    for position, name in enumerate(("bind_addr", "group_addr", "interface_addr")):
        args = list(good)
        args[position] += "\x00junk"
        with pytest.raises(ValueError, match=f"'{name}'.*null character"):
            PelionClient(*args)


def test_clients_on_one_port_receive_only_their_own_group(tmp_path):
    # Bound to the wildcard address as usual; each client joins its own group.
    port = free_port()
    first_index = {"239.255.48.11": 100, "239.255.48.12": 200}
    clients = {group: PelionClient(f"0.0.0.0:{port}", group, INTERFACE, disable_spn=True)
               for group in first_index}
    for group, first in first_index.items():
        path = tmp_path / f"{first}.bin"
        with PelionRecorder(str(path), timestamp_filename=False) as recorder:
            for i in range(4):
                recorder.record_frame(create_test_frame(frame_index=first + i, elevations=2,
                                                        azimuths=32))
        serve(group, port, str(path), "--rate", "0")
    for group, first in first_index.items():
        # The first frame is dropped as partial, the last held back: frames first+1, first+2.
        # A client that also heard the other group would hold that group's frames instead.
        indexes = [f.frame_index for f in frames_until(clients[group], first + 2)]
        assert set(indexes) <= {first + 1, first + 2}, group
        assert clients[group].try_receive_frame() is None


def test_serve_refuses_a_rate_slower_than_it_can_pace():
    out = pelion("serve", "--test-pattern", "--target", "127.0.0.1:9", "--frames", "1",
                 "--rate", "1e-12", timeout=30)
    assert out.returncode == 1
    assert "Invalid group rate 1e-12" in out.stderr


@pytest.mark.parametrize("bind, group, interface, reason", [
    ("0.0.0.0:0", "239.255.48", INTERFACE, 'invalid IPv4 address syntax: "239.255.48"'),
    ("0.0.0.0:0", "239.255.48.94", "::1", 'invalid IPv4 address syntax: "::1"'),
    ("0.0.0.0", "239.255.48.94", INTERFACE,
     'invalid socket address syntax: "0.0.0.0" (expected ip:port or [ipv6]:port)'),
    ("0.0.0.0:99999", "239.255.48.94", INTERFACE,
     'invalid socket address syntax: "0.0.0.0:99999" (the port must be a number from 0 to 65535)'),
    ("0.0.0.0:0", "10.1.2.3", INTERFACE,
     "10.1.2.3 is not a multicast group address (224.0.0.0 to 239.255.255.255)"),
])
def test_creation_failure_raises_ioerror_naming_the_address(bind, group, interface, reason):
    with pytest.raises(IOError) as raised:
        PelionClient(bind, group, interface)
    assert str(raised.value) == f"Failed to create client: {reason}"


def test_documentation():
    assert PelionClient.__doc__ == ("Python wrapper for PointsClient\n"
                                    "Provides simple interface for receiving frames over UDP")
    doc = PelionClient.__init__.__doc__
    for text in ("filter_points", "Default: True", "use_msg_stamps", "system time",
                 "track_timing", "disable_spn", "development-kit", "IOError"):
        assert text in doc
    assert "None" in PelionClient.try_receive_frame.__doc__


def test_serve_passes_its_arguments_to_the_program(tmp_path):
    fake = tmp_path / "pelion-serve"
    fake.write_text('#!/bin/sh\necho "args: $@"\n')
    fake.chmod(0o755)
    out = pelion("serve", "rec.bin", "--help", "-h", "--rate", "5", env={"PELION_SERVE": str(fake)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "args: rec.bin --help -h --rate 5\n"

    missing = pelion("serve", env={"PELION_SERVE": str(tmp_path / "missing")})
    assert missing.returncode == 126
    assert "pelion serve: cannot run" in missing.stderr


def test_serve_program_help_and_usage_errors(tmp_path):
    help_text = pelion("serve", "--help")
    assert help_text.returncode == 0, help_text.stderr
    assert help_text.stdout.startswith("usage: pelion-serve")
    for args, message in [
        ((), "give either a recording file or --test-pattern"),
        (("--test-pattern",), "give either --target IP:PORT or --group IP:PORT"),
        (("--test-pattern", "--target", "127.0.0.1:9", "--rate", "fast"), "--rate: 'fast' is not a number"),
        (("--test-pattern", "--target", "127.0.0.1:9", "--bogus"), "unknown option '--bogus'"),
    ]:
        out = pelion("serve", *args)
        assert out.returncode == 2
        assert message in out.stderr
    missing = pelion("serve", str(tmp_path / "none.bin"), "--target", "127.0.0.1:9")
    assert missing.returncode == 1
    assert f"pelion-serve: {tmp_path / 'none.bin'}: No such file" in missing.stderr
