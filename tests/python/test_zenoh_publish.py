"""Point clouds onto Zenoh as ROS 2 nodes on rmw_zenoh see them. The subscriber is a process of
its own on the `eclipse-zenoh` wheel (zenoh_subscriber.py) on the exact key rmw_zenoh derives;
what it decodes with rosbags is compared with the frames the library produced. The wheel has no
router, so publisher and subscriber meet as peers: the subscriber listens on a free loopback
port (or, across two network namespaces, on its veth address) and the publisher connects."""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import pelion_api
from pelion_api import BasaltClient, SdlStatus, create_test_frame

from cli_helpers import cli_env, pelion, record_scene, record_walls
from network_namespaces import drop_arriving, packets_dropped, two_hosts  # noqa: F401 (fixture)
from subscriber_process import SubscriberProcess
from test_client import client_config, eventually, next_frame, point_cloud, simulator  # noqa: F401 (fixture)

pytest.importorskip("zenoh")
pytest.importorskip("rosbags.typesys")
from cloud_message import expected_message, stamp_of, without_time  # noqa: E402 (needs rosbags)
from pelion_cli.zenoh_publisher import TYPE_HASH, TYPE_NAME, ZenohPublisher  # noqa: E402

SUBSCRIBER = Path(__file__).with_name("zenoh_subscriber.py")
DOMAIN = 7


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def unique_topic(name):
    return f"/pelion_test_{os.getpid()}_{name}/points"


def key_of(topic, domain=DOMAIN):
    return f"{domain}/{topic[1:]}/{TYPE_NAME}/{TYPE_HASH}"


def Subscriber(topic, *options, domain=DOMAIN, **settings):
    return SubscriberProcess(SUBSCRIBER, key_of(topic, domain), *options, **settings)


def listening_subscriber(topic, *options):
    """A subscriber listening on a free loopback port, ready; and the endpoint to connect to."""
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    subscriber = Subscriber(topic, "--listen", endpoint, *options)
    subscriber.wait(lambda s: "ready" in s.lines, "start")
    return subscriber, endpoint


def samples(subscriber):
    return [m for m in subscriber.messages() if "liveliness" not in m]


def assert_rmw_zenoh_attachments(messages, gid, published_after_ns, received_by):
    """33 bytes each, sequence numbers 1, 2, ... and a source time between the frame's hand-over
    and the sample's arrival, from one publisher."""
    assert [m["attachment_length"] for m in messages] == [33] * len(messages)
    assert [m["attachment"][0] for m in messages] == list(range(1, len(messages) + 1))
    assert {m["attachment"][2] for m in messages} == {gid.hex()}
    for message in messages:
        assert published_after_ns(message) <= message["attachment"][1] <= received_by(message)


def test_a_live_client_frames_reach_a_zenoh_subscriber_with_rmw_zenoh_key_attachment_and_tokens(simulator, tmp_path):
    topic = unique_topic("live")
    subscriber, endpoint = listening_subscriber(topic)
    client = BasaltClient(client_config(tmp_path, simulator()))
    frames, handed_over = [], {}
    try:
        with ZenohPublisher(topic, "basalt_test", domain=DOMAIN, mode="peer", connect=[endpoint]) as publisher:
            assert publisher.key == key_of(topic)
            eventually(publisher.status, lambda s: s["subscribers_matched"] == 1, 20)
            client.start()
            assert client.send_sdl_blocking(point_cloud(45.0)) == SdlStatus.Applied
            for _ in range(12):
                frame = next_frame(client, timeout=60)
                frames.append(frame)
                handed_over[frame.timestamp_ns] = time.time_ns()
                publisher.publish(frame)
            assert publisher.flush(30)
            status = publisher.status()
            subscriber.wait(lambda s: len(samples(s)) >= status["frames_sent"], "sample for every frame sent")
            gid = publisher.gid
            tokens = {publisher.node_token_key, publisher.publisher_token_key}
    finally:
        client.stop()
        subscriber.stop()

    received = {stamp_of(m): m for m in samples(subscriber)}
    assert len(received) == len(samples(subscriber)) == status["frames_sent"]
    assert status["frames_sent"] + status["frames_dropped"] == len(frames)
    assert status["frames_sent"] >= len(frames) - 2  # a loaded machine may drop one or two
    for frame in frames:
        if frame.timestamp_ns in received:
            assert without_time({k: v for k, v in received[frame.timestamp_ns].items()
                                 if not k.startswith("attachment")}) == expected_message(frame, "basalt_test")
            assert frame.n_valid_points > 10_000  # the simulated room, not an empty frame
    assert_rmw_zenoh_attachments(samples(subscriber), gid, lambda m: handed_over[stamp_of(m)],
                                 lambda m: m["decoded_ns"])
    # The graph: the node and its publisher, in rmw_zenoh's liveliness key format.
    zid = next(iter(tokens)).split("/")[2]
    assert tokens == {
        f"@ros2_lv/{DOMAIN}/{zid}/0/0/NN/%/%/pelion_publisher",
        f"@ros2_lv/{DOMAIN}/{zid}/0/1/MP/%/%/pelion_publisher/{topic.replace('/', '%')}/"
        f"{TYPE_NAME}/{TYPE_HASH}/::,10:,:,:,,",
    }
    found = [m["liveliness"] for m in subscriber.messages() if "liveliness" in m]
    assert found == [sorted(tokens)]


def test_the_python_publisher_drops_and_counts_a_frame_that_comes_while_one_is_going_out():
    topic = unique_topic("python")
    subscriber, endpoint = listening_subscriber(topic)
    frames = [create_test_frame(timestamp_seconds=1_700_000_000 + i, frame_index=i) for i in range(3)]
    try:
        with ZenohPublisher(topic, "lidar", "sensor", DOMAIN, connect=[endpoint], mode="peer",
                            node="lidar_node") as publisher:
            assert publisher.publisher_token_key.endswith("/2::,5:,:,:,,")  # SensorDataQoS
            assert "/NN/%/%/lidar_node" in publisher.node_token_key
            eventually(publisher.status, lambda s: s["subscribers_matched"] == 1, 20)
            # Back to back: the second comes while the first is being encoded and sent.
            taken = [publisher.publish(frames[0]), publisher.publish(frames[1])]
            assert taken == [True, False]
            assert publisher.flush(30)
            assert publisher.publish(frames[2])
            assert publisher.flush(30)
            assert publisher.failure is None
            # Beyond ROS's int32 seconds: taken, refused by the encoder, counted, the reason kept.
            assert publisher.publish(create_test_frame(timestamp_seconds=2 ** 31))
            assert publisher.flush(30)
            assert "is not a ROS time" in publisher.failure
            assert publisher.status() == {"frames_sent": 2, "frames_dropped": 2, "subscribers_matched": 1}
            subscriber.wait(lambda s: len(samples(s)) == 2, "two samples")
        with pytest.raises(RuntimeError, match="closed"):
            publisher.publish(frames[0])
    finally:
        subscriber.stop()
    assert [without_time({k: v for k, v in m.items() if not k.startswith("attachment")})
            for m in samples(subscriber)] == [expected_message(frames[i], "lidar") for i in (0, 2)]
    assert [(m["attachment_length"], m["attachment"][0]) for m in samples(subscriber)] == [(33, 1), (33, 2)]


def test_bad_zenoh_settings_are_refused_when_given(monkeypatch):
    cases = [
        (dict(topic="/basalt points"), ValueError, "invalid publish.topic '/basalt points'"),
        (dict(domain=233), ValueError, "233"),
        (dict(qos="fast"), ValueError, "unknown QoS profile 'fast'"),
        (dict(mode="router"), ValueError, "unknown Zenoh mode 'router'"),
        (dict(mode="client", listen=["tcp/127.0.0.1:0"]), ValueError, "a Zenoh client does not listen"),
        (dict(node="9lives"), ValueError, "invalid node name '9lives'"),
        (dict(connect=["localhost:7447"]), ValueError, "invalid Zenoh endpoint 'localhost:7447': Endpoints must"),
        (dict(connect=[f"tcp/127.0.0.1:{free_port()}"]), RuntimeError, "cannot reach a Zenoh router at tcp/127.0.0.1:"),
    ]
    for settings, error, text in cases:
        with pytest.raises(error) as raised:
            ZenohPublisher(**settings)
        assert text in str(raised.value), (settings, raised.value)
        assert " at /" not in str(raised.value)  # no source locations of the engine
    # The key's topic and domain: relative topics from the root, the domain from the environment.
    monkeypatch.setenv("ROS_DOMAIN_ID", "5")
    assert [pelion_api.ros_topic("basalt/points"), pelion_api.ros_topic("/a/b", 9)] == [("/basalt/points", 5),
                                                                                     ("/a/b", 9)]
    monkeypatch.setenv("ROS_DOMAIN_ID", "seven")
    with pytest.raises(ValueError, match="ROS_DOMAIN_ID 'seven'"):
        ZenohPublisher(mode="peer")


def test_publish_zenoh_refuses_bad_input_in_one_line():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        cases = [
            (["--zenoh", "--connect", "tcp-127.0.0.1"], 2, "invalid Zenoh endpoint 'tcp-127.0.0.1'"),
            (["--connect", "tcp/127.0.0.1:7447"], 2, "--connect, --listen and --peer are Zenoh options"),
            (["--zenoh", "--listen", f"tcp/127.0.0.1:{busy}"], 1, "cannot start the Zenoh peer"),
            (["--zenoh", "--connect", f"tcp/127.0.0.1:{free_port()}"], 1, "cannot reach a Zenoh router"),
        ]
        for options, status, text in cases:
            result = pelion("publish", "no-such.pleo", *options, timeout=60)
            assert result.returncode == status, (options, result.stderr)
            assert result.stderr.count("\n") == 1 and text in result.stderr, (options, result.stderr)
            assert result.stdout == ""


def test_publish_zenoh_sends_a_recording_in_order_and_ends_on_ctrl_c(tmp_path):
    topic = unique_topic("cli")
    recording = record_scene(tmp_path / "scene.pleo", 3)
    subscriber, endpoint = listening_subscriber(topic)
    publisher = subprocess.Popen(
        [sys.executable, "-m", "pelion_cli.main", "publish", str(recording), "--zenoh", "--peer", "--connect",
         endpoint, "--topic", topic, "--domain", str(DOMAIN), "--wait-for", "1", "--loop"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_env())
    try:
        subscriber.wait(lambda s: len(samples(s)) >= 7, "seven samples", timeout=60)
    finally:
        publisher.send_signal(signal.SIGINT)
        _, err = publisher.communicate(timeout=30)
        subscriber.stop()
    assert publisher.returncode == 130, err
    received = samples(subscriber)
    # The three frames of the file over and over, none lost, numbered without a gap.
    first = [stamp_of(m) for m in received[:3]]
    assert first == sorted(first) and len(set(first)) == 3
    assert [stamp_of(m) for m in received] == [first[i % 3] for i in range(len(received))]
    assert [m["attachment"][0] for m in received] == list(range(1, len(received) + 1))


def test_every_frame_crosses_a_lossy_link_between_two_hosts_over_tcp(tmp_path, two_hosts):
    host_a, host_b = two_hosts
    drop_arriving(host_b, "vb", "tcp", 10)  # 1 % of the segments arriving at b
    frames = 30
    start_ns = 1_700_000_000 * 10 ** 9
    path = record_walls(tmp_path / "walls.pleo", frames, start_ns)
    topic = unique_topic("hosts")
    endpoint = "tcp/10.231.0.2:7447"
    subscriber = Subscriber(topic, "--listen", endpoint, "--count", str(frames), "--seconds", "120",
                            command_prefix=("ip", "netns", "exec", host_b), env=cli_env())
    subscriber.wait(lambda s: "ready" in s.lines, "start")
    publisher = subprocess.run(
        ["ip", "netns", "exec", host_a, sys.executable, "-m", "pelion_cli.main", "publish", str(path), "--zenoh",
         "--peer", "--connect", endpoint, "--topic", topic, "--domain", str(DOMAIN), "--count", str(frames),
         "--wait-for", "1", "--rate", "0.5"], capture_output=True, text=True, env=cli_env(), timeout=120)
    try:
        assert publisher.returncode == 0, publisher.stderr
        subscriber.wait(lambda s: s.proc.poll() is not None, "end", timeout=120)
    finally:
        subscriber.stop()
    stamps = [stamp_of(m) for m in samples(subscriber)]
    assert stamps == [start_ns + 100_000_000 * i for i in range(frames)]
    assert packets_dropped(host_b), "no packet was dropped"
    assert publisher.stdout.strip().splitlines()[-1].startswith(f"sent {frames} "), publisher.stdout
