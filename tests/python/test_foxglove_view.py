"""Frames live in Foxglove: its WebSocket server as the Foxglove app meets it. The client
(foxglove_client.py) speaks the protocol itself: it reads the server's info and the advertised
channel with its schema, subscribes, and decodes what arrives with the protobuf schema the
server advertised, as the app does. The frames are those of cli_helpers, whose every point is
known."""

import re
import signal
import socket
import subprocess
import sys

import numpy as np
import pytest

from cli_helpers import NANOSECONDS, SECONDS, cli_env, expected_points, load_schema, pelion, record_scene, scene_frame
from simulated_room import first_wall
from test_client import SURFACE_TOLERANCE_M, eventually
from test_live_cli import sensor, write_config  # noqa: F401 (fixture)

pytest.importorskip("foxglove")
pytest.importorskip("google.protobuf")
pytest.importorskip("websockets")
from foxglove_client import FoxgloveClient, points_of  # noqa: E402
from pelion_cli.foxglove_server import FoxgloveServer  # noqa: E402


def assert_shows_scene_frame(cloud, index, colour):
    """The valid points of cli_helpers' frame `index`, field by field, coloured by `colour`
    (field, colour map, whether the scale ends at the field's highest value, as it does unless
    it is centred on zero): the lowest value takes the scale's first colour."""
    from matplotlib import colormaps

    expected = expected_points(index)
    valid = expected["valid"]
    points = points_of(cloud)
    assert cloud.frame_id == "basalt"
    assert (cloud.timestamp.seconds, cloud.timestamp.nanos) == (SECONDS, NANOSECONDS + 100_000_000 * index)
    assert (cloud.pose.orientation.w, cloud.pose.position.x) == (1.0, 0.0)
    assert len(points) == valid.sum()
    for name, truth in (("x", "x"), ("y", "y"), ("z", "z"), ("radial_vel", "radial_vel"), ("snr", "snr"),
                        ("reflectance", "reflectance"), ("azimuth_idx", "azimuth_idx"),
                        ("elevation_idx", "elevation_idx")):
        np.testing.assert_array_equal(points[name], expected[truth][valid], err_msg=name)
    xyz = np.stack([expected[c][valid] for c in "xyz"], axis=1).astype(np.float64)
    np.testing.assert_allclose(points["range"], np.linalg.norm(xyz, axis=1), rtol=1e-5)
    assert set(points["alpha"]) == {255}
    rgb = np.stack([points[c] for c in ("red", "green", "blue")], axis=1)
    field, scale, highest_at_end = colour
    ends = colormaps[scale]([0.0, 1.0], bytes=True)[:, :3]
    values = points[field]
    np.testing.assert_array_equal(rgb[np.argmin(values)], ends[0])
    if highest_at_end:
        np.testing.assert_array_equal(rgb[np.argmax(values)], ends[1])
    assert len({tuple(c) for c in rgb}) > len(rgb) // 2  # a scale, not one colour


def test_the_server_advertises_a_point_cloud_channel_and_sends_each_frame_it_can():
    schema = load_schema()
    frames = [scene_frame(schema, i) for i in range(3)]
    with FoxgloveServer(topic="/lidar/points", port=0, color="range") as server:
        assert server.url == f"ws://127.0.0.1:{server.port}" and server.port > 0
        with FoxgloveClient(server.url) as client:
            assert client.info["name"] == "pelion"
            assert list(client.channels) == ["/lidar/points"]
            assert client.channels["/lidar/points"]["schemaName"] == "foxglove.PointCloud"
            client.subscribe("/lidar/points", subscription_id=4)
            eventually(server.status, lambda s: s["subscribers_matched"] == 1, 10)
            # Back to back: the second comes while the first is being encoded and sent.
            assert [server.publish(frames[0]), server.publish(frames[1])] == [True, False]
            assert server.flush(30)
            assert server.publish(frames[2])
            assert server.flush(30)
            received = [client.next_message() for _ in range(2)]
            assert server.status() == {"frames_sent": 2, "frames_dropped": 1, "subscribers_matched": 1}
        eventually(server.status, lambda s: s["subscribers_matched"] == 0, 10)
    for (subscription, log_time, cloud), index in zip(received, (0, 2)):
        assert subscription == 4 and log_time > 0
        assert_shows_scene_frame(cloud, index, ("range", "viridis", True))
    with pytest.raises(RuntimeError, match="closed"):
        server.publish(frames[0])


def test_bad_foxglove_settings_are_refused():
    with pytest.raises(ValueError, match="unknown colour field 'temperature': expected one of range, reflectance"):
        FoxgloveServer(port=0, color="temperature")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(RuntimeError, match=rf"cannot serve Foxglove on 127.0.0.1:{taken.getsockname()[1]}: "
                                               r".*[Aa]ddress already in use"):
            FoxgloveServer(port=taken.getsockname()[1])


def test_view_foxglove_serves_a_recording_on_loopback_until_ctrl_c(tmp_path):
    process, url = viewer(record_scene(tmp_path / "scene.pleo", 3), "--loop", "--color", "velocity")
    try:
        # Bound to 127.0.0.1 alone: another loopback address finds nothing listening.
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", int(url.rsplit(":", 1)[1])), timeout=5).close()
        with FoxgloveClient(url) as client:
            client.subscribe("/basalt/points")
            clouds = [client.next_message()[2] for _ in range(4)]
    finally:
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    for cloud in clouds:
        index = (cloud.timestamp.nanos - NANOSECONDS) // 100_000_000
        assert 0 <= index < 3
        assert_shows_scene_frame(cloud, index, ("radial_vel", "coolwarm", False))


def viewer(*arguments):
    """`pelion view --foxglove` on a free port, and the URL it announced."""
    process = subprocess.Popen([sys.executable, "-m", "pelion_cli.main", "view", "--foxglove", *map(str, arguments),
                                "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=cli_env())
    first = process.stdout.readline()
    url = re.search(r"ws://127\.0\.0\.1:(\d+)", first)
    if url is None:
        process.kill()
        pytest.fail(first + process.communicate()[1])
    return process, url.group(0)


def test_view_foxglove_shows_a_live_sensor_scanning_the_simulated_room(sensor):
    process, url = viewer(write_config(*sensor), "--color", "range")
    try:
        with FoxgloveClient(url) as client:
            client.subscribe("/basalt/points")
            clouds = [client.next_message(timeout=60)[2] for _ in range(3)]
    finally:
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    for cloud in clouds:
        points = points_of(cloud)
        xyz = np.stack([points[c] for c in "xyz"], axis=1).astype(np.float64)
        assert len(xyz) > 10_000
        np.testing.assert_allclose(points["range"], np.linalg.norm(xyz, axis=1), rtol=1e-4, atol=1e-4)
        # On the room's walls and floor, or in front of them (the walking box), never behind.
        error = points["range"] - first_wall(xyz / np.linalg.norm(xyz, axis=1, keepdims=True))
        assert np.mean(np.abs(error) <= SURFACE_TOLERANCE_M) > 0.8
        assert np.mean(error > SURFACE_TOLERANCE_M) < 0.01


def test_view_foxglove_refuses_bad_input_in_one_line(tmp_path):
    recording = record_scene(tmp_path / "scene.pleo", 1)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = [
            (["--port", str(taken.getsockname()[1])], 1, "cannot serve Foxglove on 127.0.0.1:"),
            (["--color", "temperature"], 2, "argument --color: invalid choice: 'temperature'"),
            (["-o", "x.png"], 2, "--foxglove serves every frame"),
            (["--port", "70000"], 2, "must be at most 65535"),
        ]
        for options, status, text in cases:
            result = pelion("view", "--foxglove", str(recording), *options, timeout=60)
            assert result.returncode == status, (options, result.stderr)
            assert result.stderr.count("\n") == 1 and text in result.stderr, (options, result.stderr)
            assert result.stdout == ""
    result = pelion("view", str(recording), "--loop", "--port", "9000")
    assert result.returncode == 2 and "--port, --loop: only with --foxglove" in result.stderr
