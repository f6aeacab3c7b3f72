"""Point clouds onto DDS as ROS 2 nodes see them. The subscribers run in processes of their own
on the `cyclonedds` wheel, a newer Cyclone than the library's, with the ROS 2 types declared by
hand (ros2_subscriber.py); what they decode is compared with the frames the library produced.
On loopback Cyclone is kept to 127.0.0.1; the two-host test joins two network namespaces."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import pelion_api
from pelion_api import BasaltConfig, BasaltClient, PointCloudPublisher, SdlStatus, create_test_frame

from cli_helpers import CLI_SOURCE, cli_env, record_scene, record_walls
from network_namespaces import drop_arriving, packets_dropped, two_hosts  # noqa: F401 (fixture)
from subscriber_process import SubscriberProcess
from test_client import client_config, eventually, next_frame, point_cloud, simulator  # noqa: F401 (fixture)
from test_live_cli import two_sensors  # noqa: F401 (fixture)

pytest.importorskip("cyclonedds")
pytestmark = pytest.mark.skipif(not pelion_api.publishing_available(), reason="built without Cyclone DDS")

pytest.importorskip("rosbags.typesys")
from cloud_message import expected_message, stamp_of, without_time  # noqa: E402 (needs rosbags)

SUBSCRIBER = Path(__file__).with_name("ros2_subscriber.py")
DOMAIN = 100 + os.getpid() % 100  # apart from other test runs on this machine
LOOPBACK_URI = ("<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
                "<AllowMulticast>false</AllowMulticast></General><Discovery>"
                "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>40</MaxAutoParticipantIndex>"
                "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>")


@pytest.fixture
def loopback(monkeypatch):
    """Cyclone on loopback only, for the library here and the subscribers it starts."""
    monkeypatch.setenv("CYCLONEDDS_URI", LOOPBACK_URI)
    monkeypatch.delenv("ROS_DOMAIN_ID", raising=False)


def unique_topic(name):
    return f"/pelion_test_{os.getpid()}_{name}/points"


def Subscriber(topic, *options, **settings):
    """ros2_subscriber.py on the DDS topic of ROS topic `topic`."""
    return SubscriberProcess(SUBSCRIBER, "rt" + topic, *options, **settings)


def test_a_live_client_publishes_every_frame_to_reliable_and_best_effort_subscribers(simulator, tmp_path, loopback):
    topic = unique_topic("live")
    config = client_config(tmp_path, simulator())
    config.set_publish(topic=topic, frame_id="basalt_test", domain=DOMAIN)  # default QoS: reliable
    client = BasaltClient(config)
    assert client.publish_status() == {"frames_sent": 0, "frames_dropped": 0, "subscribers_matched": 0}
    client.start()
    reliable = Subscriber(topic, str(DOMAIN), "--qos", "reliable")
    best_effort = Subscriber(topic, str(DOMAIN), "--qos", "sensor")
    frames = []
    try:
        reliable.wait_matched()
        best_effort.wait_matched()
        # The writer's side of the match: a best-effort reader matches a reliable writer.
        status = eventually(client.publish_status, lambda s: s["subscribers_matched"] == 2, timeout=20)
        assert status["subscribers_matched"] == 2
        assert client.send_sdl_blocking(point_cloud(45.0)) == SdlStatus.Applied
        frames = [next_frame(client, timeout=60) for _ in range(12)]
        sent = eventually(client.publish_status, lambda s: s["frames_sent"] >= len(frames), timeout=10)
        reliable.wait(lambda s: len(s.messages()) >= sent["frames_sent"], "message for every frame sent")
    finally:
        client.stop()
        reliable.stop()
        best_effort.stop()

    status = client.publish_status()
    received = {stamp_of(m): without_time(m) for m in reliable.messages()}
    assert len(received) == len(reliable.messages()) == status["frames_sent"]
    missing = [f for f in frames if f.timestamp_ns not in received]
    assert len(missing) <= status["frames_dropped"], "a frame neither sent nor counted as dropped"
    checked = [f for f in frames if f.timestamp_ns in received]
    assert len(checked) >= len(frames) - 2
    for frame in checked:
        assert received[frame.timestamp_ns] == expected_message(frame, "basalt_test")
        assert frame.n_valid_points > 10_000  # the simulated room, not an empty frame
    # Best effort on loopback: matched, and what arrives is whole.
    by_stamp = {f.timestamp_ns: f for f in frames}
    assert best_effort.messages()
    for message in best_effort.messages():
        if stamp_of(message) in by_stamp:
            assert without_time(message) == expected_message(by_stamp[stamp_of(message)], "basalt_test")


def test_python_publisher_sends_any_frame_and_counts_what_it_cannot(loopback):
    topic = unique_topic("python")
    frames = [create_test_frame(timestamp_seconds=1_700_000_000 + i, frame_index=i, drop_center=i % 2 == 1)
              for i in range(5)] + [pelion_api.PelionFrame()]
    with PointCloudPublisher(topic, "lidar", "reliable", DOMAIN) as publisher:
        assert (publisher.topic, publisher.dds_topic) == (topic, "rt" + topic)
        subscriber = Subscriber(topic, str(DOMAIN))
        try:
            subscriber.wait_matched()
            assert eventually(publisher.status, lambda s: s["subscribers_matched"] == 1, 20)["subscribers_matched"] == 1
            for frame in frames:
                assert publisher.publish(frame)
            beyond_2038 = create_test_frame(timestamp_seconds=2 ** 31)
            assert not publisher.publish(beyond_2038)
            subscriber.wait(lambda s: len(s.messages()) == len(frames), "message for every frame")
            assert publisher.status() == {"frames_sent": len(frames), "frames_dropped": 1, "subscribers_matched": 1}
        finally:
            publisher.close()
            subscriber.wait(lambda s: s.proc.poll() is not None, "end when the writer left", timeout=30)
            subscriber.stop()
    assert [without_time(m) for m in subscriber.messages()] == [expected_message(f, "lidar") for f in frames]
    with pytest.raises(RuntimeError, match="closed"):
        publisher.publish(frames[0])


def test_a_newer_cyclone_subscriber_joining_and_leaving_never_crashes_the_publisher(tmp_path, loopback):
    """Peers whose type lookup crashes older Cyclone releases, when a type carries XTypes
    information: each joins, takes a few frames, and leaves (some killed mid-stream)."""
    topic = unique_topic("churn")
    recording = record_scene(tmp_path / "scene.pleo", 3)
    publisher = subprocess.Popen(
        [sys.executable, "-m", "pelion_cli.main", "publish", str(recording), "--topic", topic,
         "--domain", str(DOMAIN), "--loop", "--rate", "4"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_env())
    try:
        for round in range(3):
            for qos in ("reliable", "sensor"):
                taker = Subscriber(topic, str(DOMAIN), "--qos", qos, "--count", "3")
                taker.wait(lambda s: s.proc.poll() is not None, "three messages", timeout=60)
                taker.stop()
                assert taker.proc.returncode == 0 and len(taker.messages()) == 3
                killed = Subscriber(topic, str(DOMAIN), "--qos", qos)
                killed.wait(lambda s: s.messages(), "first message", timeout=60)
                killed.proc.kill()
                killed.stop()
            assert publisher.poll() is None, publisher.stderr.read()
    finally:
        publisher.send_signal(signal.SIGINT)
        out, err = publisher.communicate(timeout=30)
    assert publisher.returncode == 130, err  # ended by Ctrl+C, as every command
    last = out.strip().splitlines()[-1]
    assert last.startswith("sent ") and int(last.split()[1]) >= 18, out


def test_bad_publish_settings_fail_at_configuration(tmp_path, monkeypatch):
    cases = [
        ({"qos": "fast"}, "unknown QoS profile 'fast': expected 'reliable' or 'sensor'"),
        ({"topic": "/basalt points"}, "invalid publish.topic '/basalt points': only letters, digits"),
        ({"topic": "/basalt/9points"}, "a token starts with a digit"),
        ({"topic": "basalt//points"}, "it holds an empty token"),
        ({"topic": "/basalt/points/"}, "it ends with '/'"),
        ({"topic": "~/points"}, "private names and substitutions need a node"),
        ({"topic": ""}, "it is empty"),
        ({"domain": 233}, "233"),
    ]
    for settings, message in cases:
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"publish": settings}))
        with pytest.raises(ValueError, match="Failed to|invalid|unknown|233") as error:
            BasaltConfig.from_json(path)
        config = BasaltConfig()
        with pytest.raises(ValueError) as setter_error:
            config.set_publish(**settings)
        assert message in str(setter_error.value), (settings, setter_error.value)
        with pytest.raises(ValueError):
            PointCloudPublisher(**settings)
    path = tmp_path / "publish.json"
    path.write_text(json.dumps({"publish": {"topic": "/lidar/points", "frame_id": "lidar", "qos": "sensor",
                                            "domain": 7}}))
    assert repr(BasaltConfig.from_json(path)).endswith(
        'publish: PublisherConfig { topic: "/lidar/points", frame_id: "lidar", qos: sensor, domain: 7 } }')
    path.write_text(json.dumps({"publish": {"topic": "/lidar/points"}}))
    assert 'qos: reliable, domain: from ROS_DOMAIN_ID }' in repr(BasaltConfig.from_json(path))
    path.write_text(json.dumps({"publish": None}))
    assert repr(BasaltConfig.from_json(path)).endswith("publish: None }")
    # Relative names are taken from the root; the environment's domain is checked too.
    config = BasaltConfig()
    config.set_publish(topic="basalt/points")
    assert 'topic: "basalt/points"' in repr(config)
    monkeypatch.setenv("ROS_DOMAIN_ID", "seven")
    with pytest.raises(ValueError, match="ROS_DOMAIN_ID 'seven' is not a DDS domain id"):
        config.set_publish()
    with pytest.raises(TypeError, match="domain"):
        BasaltConfig().set_publish(domain="7")


def test_reliable_default_delivers_every_frame_between_two_hosts_despite_packet_loss(tmp_path, two_hosts):
    host_a, host_b = two_hosts
    drop_arriving(host_b, "vb", "udp", 1)  # 0.1 %, fragments of the clouds included

    frames = 30
    start_ns = 1_700_000_000 * 10 ** 9
    path = record_walls(tmp_path / "walls.pleo", frames, start_ns)
    env = {k: v for k, v in cli_env().items() if k not in ("CYCLONEDDS_URI", "ROS_DOMAIN_ID")}
    topic = unique_topic("hosts")
    subscriber = Subscriber(topic, "0", "--count", str(frames), "--seconds", "120",
                            command_prefix=("ip", "netns", "exec", host_b), env=env)
    publisher = subprocess.Popen(
        ["ip", "netns", "exec", host_a, sys.executable, "-m", "pelion_cli.main", "publish", str(path),
         "--topic", topic, "--domain", "0", "--count", str(frames), "--rate", "1", "--wait-for", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = publisher.communicate(timeout=120)
        assert publisher.returncode == 0, err
        subscriber.wait(lambda s: s.proc.poll() is not None, "end", timeout=120)
    finally:
        if publisher.poll() is None:
            publisher.kill()
        subscriber.stop()
    stamps = sorted(stamp_of(m) for m in subscriber.messages())
    assert stamps == [start_ns + 100_000_000 * i for i in range(frames)]
    assert packets_dropped(host_b), "no packet was dropped"


def test_several_publishers_in_one_process_each_on_its_own_topic(loopback):
    topics = [unique_topic(f"several{i}") for i in range(2)]
    publishers = [PointCloudPublisher(topic, f"lidar{i}", "reliable", DOMAIN) for i, topic in enumerate(topics)]
    subscribers = [Subscriber(topic, str(DOMAIN), "--count", "2") for topic in topics]
    try:
        for publisher in publishers:
            eventually(publisher.status, lambda s: s["subscribers_matched"] == 1, 20)
        for round in range(2):
            for i, publisher in enumerate(publishers):
                assert publisher.publish(create_test_frame(timestamp_seconds=1_700_000_000 + 10 * i + round,
                                                           elevations=4, azimuths=10))
        for subscriber in subscribers:
            subscriber.wait(lambda s: s.proc.poll() is not None, "two messages")
    finally:
        for publisher in publishers:
            publisher.close()
        for subscriber in subscribers:
            subscriber.stop()
    for i, subscriber in enumerate(subscribers):
        assert [(m["sec"], m["frame_id"]) for m in subscriber.messages()] == [
            (1_700_000_000 + 10 * i + round, f"lidar{i}") for round in range(2)]


def test_pelion_publish_gives_each_of_several_sensors_a_topic_named_after_it(two_sensors, loopback):
    tmp_path, configs = two_sensors
    base = unique_topic("sensors")  # /pelion_test_<pid>_sensors/points
    namespace = base.rsplit("/", 1)[0]
    subscribers = {serial: Subscriber(f"{namespace}/bsl_30_{serial}/points", str(DOMAIN)) for serial in ("005", "007")}
    proc = subprocess.Popen([sys.executable, "-m", "pelion_cli.main", "publish", *map(str, configs), "--topic", base,
                             "--frame-id", "lidar", "--domain", str(DOMAIN)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_env())
    try:
        for subscriber in subscribers.values():
            subscriber.wait(lambda s: len(s.messages()) >= 2, "two messages", timeout=60)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=30)
    finally:
        proc.kill()
        for subscriber in subscribers.values():
            subscriber.stop()
    assert proc.returncode == 130, stderr
    for serial, subscriber in subscribers.items():
        messages = subscriber.messages()
        assert {m["frame_id"] for m in messages} == {f"lidar_bsl_30_{serial}"}
        assert all(m["width"] > 10_000 for m in messages)  # the simulated room
        # One status line per sensor, named after it and its topic.
        assert f"BSL-30-{serial} {namespace}/bsl_30_{serial}/points  sent " in stdout
