"""`pelion publish SOURCE [SOURCE ...] --topic T`: frames onto a ROS 2 topic as sensor_msgs/msg/PointCloud2,
over DDS, or with --zenoh over Zenoh as ROS 2's Zenoh middleware (rmw_zenoh) carries them.

ROS 2 nodes on any host of the network subscribe with nothing of this library installed there:

  ros2 topic echo /basalt/points --no-arr       # or RViz: PointCloud2 display, Fixed Frame = F

SOURCE is one of
  a client configuration (.json)  a live sensor; the client publishes each frame from a thread
                                  of its own (a primary asks for PointCloud first, as `pelion
                                  record` does)
  a recording (.pleo, .bin)       its frames paced at the recorded rate (--rate to change it,
                                  --loop to start over at the end)
  GROUP:PORT                      a points client joined to that multicast group (--interface)

Each message carries the frame's valid points (x, y, z, intensity, ring, time, range and the
other fields: see the README), stamped with the frame time. The status line shows frames sent,
subscribers matched and frames dropped (the publisher could not keep up, or a reliable
subscriber held the writer's history full); Ctrl+C stops. CYCLONEDDS_URI configures DDS and
ROS_DOMAIN_ID the domain, as for ROS 2 itself.

With --zenoh the frames go to a Zenoh router at tcp/localhost:7447 (where rmw_zenoh nodes find
theirs; --connect for another), or with --peer / --listen straight to peers. A live or points
client frame that comes while the previous one is still going out is dropped and counted, so
the client never waits for the network (a recording waits, and every frame of it goes out); with --qos reliable (the default) Zenoh holds a frame until its queue takes it, with
sensor it drops what a full queue cannot take. "subscribers" is 1 while any subscriber matches.

Several client configurations publish several sensors from one process, one client each, each
on a topic and frame_id of its own named after the sensor's identity: /basalt/points becomes
/basalt/bsl_30_005/points with frame_id basalt_bsl_30_005 for the sensor BSL-30-005. Frames
are handed to each sensor's publisher as they come; one status line per sensor.
"""

from __future__ import annotations

import argparse
import ipaddress
import sys
import time
from contextlib import ExitStack
from pathlib import Path
from typing import Callable, Iterator, Optional

from pelion_cli.arguments import fail, non_negative_int, positive_float, warn
from pelion_cli.live import (LiveError, LiveSensor, LiveSensors, StopSignals, add_live_options,
                             check_live_options)

STATUS_INTERVAL_S = 1.0
POLL_S = 0.005


def points_client_address(source: str) -> Optional[tuple[str, int]]:
    """(group, port) when SOURCE is an IPv4 multicast GROUP:PORT."""
    host, _, port = source.rpartition(":")
    try:
        group = ipaddress.IPv4Address(host)
        number = int(port)
    except ValueError:
        return None
    return (str(group), number) if group.is_multicast and 0 < number < 65536 else None


def status_text(status: dict) -> str:
    return (f"sent {status['frames_sent']}  subscribers {status['subscribers_matched']}  "
            f"dropped {status['frames_dropped']}")


class StatusLine:
    """The counters once a second: rewritten in place on a terminal, one line each otherwise.
    `text` gives them as text (see status_text)."""

    def __init__(self, text: Callable[[], str]) -> None:
        self.text = text
        self.tty = sys.stdout.isatty()
        self.next = time.monotonic() + STATUS_INTERVAL_S

    def tick(self) -> None:
        now = time.monotonic()
        if now >= self.next:
            self.next = now + STATUS_INTERVAL_S
            self.show(end="\r" if self.tty else "\n")

    def show(self, end: str = "\n") -> None:
        print(self.text(), end=end, flush=True)


def frames_of_recording(path: Path, rate: float, loop: bool) -> Iterator:
    import pelion_api

    with pelion_api.PelionPlayback(rate=rate, loopback=loop) as playback:
        try:
            playback.open(str(path))
        except OSError as error:
            raise OSError(f"{path}: {error}") from None
        yield from playback


def frames_of_points_client(group: str, port: int, interface: str, stop: StopSignals) -> Iterator:
    import pelion_api

    client = pelion_api.PelionClient(f"0.0.0.0:{port}", group, interface)
    while not stop.requested:
        frame = client.try_receive_frame()
        if frame is None:
            time.sleep(POLL_S)
        else:
            yield frame


def is_recording(source: str) -> bool:
    return not source.endswith(".json") and points_client_address(source) is None


def frame_source(args: argparse.Namespace, stop: StopSignals, resources: ExitStack) -> Iterator:
    """The frames of SOURCE: a live sensor (.json), a points client (GROUP:PORT) or a recording."""
    if args.source.endswith(".json"):
        return resources.enter_context(
            LiveSensor(args.source, stop, not args.no_start, args.fps, args.hfov)).frames()
    if not is_recording(args.source):
        return frames_of_points_client(*points_client_address(args.source), args.interface, stop)
    return frames_of_recording(Path(args.source), args.rate, args.loop)


def send_frames(frames: Iterator, publisher, stop: StopSignals, count: Optional[int] = None,
                wait_for: int = 0, recording: bool = False) -> None:
    """Hands every frame to the publisher, showing its counters, until the frames end, `count`
    frames were taken or a signal came; then what is under way goes out. A live source never
    waits for the publisher (a frame that finds it busy is dropped and counted); a recording
    does, so that each of its frames goes out (its pace slips when the link is slower)."""
    # The Python publishers send from a thread of their own; DDS's publish() returns when sent.
    flush = getattr(publisher, "flush", lambda: True)
    line = StatusLine(lambda: status_text(publisher.status()))
    while publisher.status()["subscribers_matched"] < wait_for and not stop.requested:
        time.sleep(POLL_S)
        line.tick()
    taken = 0
    for frame in frames:
        if recording:
            flush()
        taken += publisher.publish(frame)
        line.tick()
        if stop.requested or (count is not None and taken >= count):
            break
    flush()
    failure = getattr(publisher, "failure", None)
    if failure is not None:
        warn(f"frames were dropped: {failure}")
    line.show()


def zenoh_publisher(args: argparse.Namespace, topic: Optional[str] = None, frame_id: Optional[str] = None):
    from pelion_cli.zenoh_publisher import ZenohPublisher

    return ZenohPublisher(topic or args.topic, frame_id or args.frame_id, args.qos, args.domain,
                          mode="peer" if args.peer else None, connect=args.connect or (),
                          listen=args.listen or ())


def publish_live(args: argparse.Namespace, stop: StopSignals) -> None:
    settings = {"topic": args.topic, "frame_id": args.frame_id, "qos": args.qos, "domain": args.domain}
    with LiveSensor(args.source, stop, not args.no_start, args.fps, args.hfov, publish=settings) as sensor:
        line = StatusLine(lambda: status_text(sensor.client.publish_status()))
        while sensor.running and (args.count is None or sensor.client.publish_status()["frames_sent"] < args.count):
            time.sleep(POLL_S)
            line.tick()
        line.show()


def sensor_name(identity: str) -> str:
    """A sensor's identity as a ROS name part: "BSL-30-005" -> "bsl_30_005"."""
    return "".join(c if c.isalnum() else "_" for c in identity.lower())


def sensor_topic(topic: str, identity: str) -> str:
    """/basalt/points -> /basalt/bsl_30_005/points."""
    namespace, _, last = topic.rpartition("/")
    return f"{namespace}/{sensor_name(identity)}/{last}"


def publish_sensors(args: argparse.Namespace, stop: StopSignals) -> None:
    """Several live sensors, each onto a topic of its own; frames are handed over as they come."""
    import pelion_api

    with LiveSensors(args.sources, stop, not args.no_start, args.fps, args.hfov) as sensors, \
            ExitStack() as publishers:
        routes = []
        for sensor in sensors:
            topic = sensor_topic(args.topic, sensor.device_id)
            frame_id = f"{args.frame_id}_{sensor_name(sensor.device_id)}"
            publisher = (zenoh_publisher(args, topic, frame_id) if args.zenoh else
                         pelion_api.PointCloudPublisher(topic, frame_id, args.qos, args.domain))
            routes.append((sensor, topic, publishers.enter_context(publisher)))
        line = StatusLine(lambda: "\n".join(f"{sensor.device_id} {topic}  {status_text(publisher.status())}"
                                            for sensor, topic, publisher in routes))
        while any(sensor.running for sensor, _, _ in routes) and not stop.requested and (
                args.count is None or min(p.status()["frames_sent"] for _, _, p in routes) < args.count):
            taken = False
            for sensor, _, publisher in routes:
                frame = sensor.poll() if sensor.running else None
                if frame is not None:
                    publisher.publish(frame)
                    taken = True
            line.tick()
            if not taken:
                time.sleep(POLL_S)
        for _, _, publisher in routes:
            getattr(publisher, "flush", lambda: True)()
        line.show()


def run(args: argparse.Namespace) -> int:
    import pelion_api

    if not args.zenoh and not pelion_api.publishing_available():
        return fail("publish", RuntimeError("this pelion_api was built without Cyclone DDS"))
    try:
        with StopSignals() as stop, ExitStack() as resources:
            if len(args.sources) > 1:
                publish_sensors(args, stop)
            elif args.zenoh:
                publisher = resources.enter_context(zenoh_publisher(args))
                # Zenoh tells whether a subscriber matches, not how many.
                send_frames(frame_source(args, stop, resources), publisher, stop, args.count,
                            min(args.wait_for, 1), is_recording(args.source))
            elif args.source.endswith(".json"):
                publish_live(args, stop)  # the client publishes over DDS from a thread of its own
            else:
                publisher = resources.enter_context(
                    pelion_api.PointCloudPublisher(args.topic, args.frame_id, args.qos, args.domain))
                send_frames(frame_source(args, stop, resources), publisher, stop, args.count, args.wait_for,
                            is_recording(args.source))
    except (LiveError, OSError, RuntimeError, ValueError) as error:
        return fail("publish", error)
    except KeyboardInterrupt:
        return 130
    return 0


def add_source_options(parser: argparse.ArgumentParser) -> None:
    """The options of the recording and points-client SOURCEs, and of a live sensor."""
    recording = parser.add_argument_group("recording")
    recording.add_argument("--rate", type=positive_float, default=1.0,
                           help="pace at this multiple of the recorded speed (default: 1.0)")
    recording.add_argument("--loop", action="store_true", help="start over at the end of the file")
    points = parser.add_argument_group("points client")
    points.add_argument("--interface", default="0.0.0.0", metavar="IP",
                        help="local interface to join the group on (default: the kernel's choice)")
    add_live_options(parser)


def zenoh_endpoint(text: str) -> str:
    from pelion_cli.zenoh_publisher import check_endpoint

    try:
        return check_endpoint(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "publish",
        help="publish frames to ROS 2 as sensor_msgs/msg/PointCloud2 over DDS or Zenoh",
        description=__doc__,
        epilog="examples:\n"
               "  pelion publish sensor.json --topic /basalt/points --frame-id basalt\n"
               "  pelion publish run.000.pleo --topic /replay/points --loop --rate 2\n"
               "  pelion publish 239.255.48.84:5679 --topic /points --qos sensor --domain 7\n"
               "  pelion publish sensor.json --zenoh                       # via the router on localhost\n"
               "  pelion publish run.000.pleo --zenoh --connect tcp/10.0.0.5:7447 --loop\n"
               "  pelion publish sensor.json --zenoh --listen tcp/0.0.0.0:7450  # peers connect here\n"
               "  pelion publish front.json rear.json     # /basalt/<each sensor>/points",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("sources", metavar="SOURCE", nargs="+",
                        help="a client configuration (.json), a recording, or a multicast GROUP:PORT; "
                             "several client configurations publish several sensors")
    parser.add_argument("--topic", default="/basalt/points",
                        help="the ROS topic (default: /basalt/points)")
    parser.add_argument("--frame-id", default="basalt",
                        help="header.frame_id of the messages (default: basalt)")
    parser.add_argument("--qos", choices=["reliable", "sensor"], default="reliable",
                        help="reliable (default; reliable and best-effort subscribers match) or "
                             "sensor (best effort, as SensorDataQoS)")
    parser.add_argument("--domain", type=non_negative_int, default=None, metavar="N",
                        help="the DDS domain, 0 to 232 (default: ROS_DOMAIN_ID, else 0)")
    parser.add_argument("--count", type=non_negative_int, default=None, metavar="N",
                        help="stop after N frames sent")
    parser.add_argument("--wait-for", type=non_negative_int, default=0, metavar="N",
                        help="recording, points client (with --zenoh any SOURCE): wait until N "
                             "subscribers match before the first frame; Zenoh tells only whether "
                             "one does (default: 0, start at once)")
    zenoh = parser.add_argument_group(
        "Zenoh", "--zenoh publishes on Zenoh as ROS 2 nodes on rmw_zenoh expect, through the router\n"
                 "at tcp/localhost:7447 unless told otherwise (multicast scouting stays off).")
    zenoh.add_argument("--zenoh", action="store_true",
                       help="publish on Zenoh (rmw_zenoh's key, attachment and graph tokens) instead of DDS")
    zenoh.add_argument("--connect", action="append", type=zenoh_endpoint, metavar="ENDPOINT",
                       help="connect to this router or peer, e.g. tcp/192.168.1.5:7447 (repeatable; "
                            "default: tcp/localhost:7447 in client mode)")
    zenoh.add_argument("--listen", action="append", type=zenoh_endpoint, metavar="ENDPOINT",
                       help="listen for peers on this endpoint, e.g. tcp/0.0.0.0:7447 (repeatable; "
                            "implies --peer)")
    zenoh.add_argument("--peer", action="store_true",
                       help="peer mode: reach subscribers straight, without a router")
    add_source_options(parser)

    def check(args: argparse.Namespace) -> None:
        args.source = args.sources[0]
        if len(args.sources) > 1 and not all(source.endswith(".json") for source in args.sources):
            parser.error("several SOURCEs must all be client configurations (.json)")
        if not args.zenoh and (args.connect or args.listen or args.peer):
            parser.error("--connect, --listen and --peer are Zenoh options: add --zenoh")
        check_live_options(args, parser)

    parser.set_defaults(run=run, check=check)
