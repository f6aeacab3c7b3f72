"""`pelion publish SOURCE --topic T`: frames onto a ROS 2 topic as sensor_msgs/msg/PointCloud2.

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
"""

from __future__ import annotations

import argparse
import ipaddress
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, Optional

from pelion_cli.arguments import fail, non_negative_int, positive_float
from pelion_cli.live import LiveError, LiveSensor, StopSignals, add_live_options, check_live_options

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
    """The counters once a second: rewritten in place on a terminal, one line each otherwise."""

    def __init__(self, read: Callable[[], dict]) -> None:
        self.read = read
        self.tty = sys.stdout.isatty()
        self.next = time.monotonic() + STATUS_INTERVAL_S

    def tick(self) -> None:
        now = time.monotonic()
        if now >= self.next:
            self.next = now + STATUS_INTERVAL_S
            self.show(end="\r" if self.tty else "\n")

    def show(self, end: str = "\n") -> None:
        print(status_text(self.read()), end=end, flush=True)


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


def publish_frames(frames: Iterator, args: argparse.Namespace, stop: StopSignals) -> None:
    import pelion_api

    with pelion_api.PointCloudPublisher(args.topic, args.frame_id, args.qos, args.domain) as publisher:
        line = StatusLine(publisher.status)
        while publisher.status()["subscribers_matched"] < args.wait_for and not stop.requested:
            time.sleep(POLL_S)
            line.tick()
        for frame in frames:
            publisher.publish(frame)
            line.tick()
            if stop.requested or (args.count is not None and publisher.status()["frames_sent"] >= args.count):
                break
        line.show()


def publish_live(args: argparse.Namespace, stop: StopSignals) -> None:
    settings = {"topic": args.topic, "frame_id": args.frame_id, "qos": args.qos, "domain": args.domain}
    with LiveSensor(args.source, stop, not args.no_start, args.fps, args.hfov, publish=settings) as sensor:
        line = StatusLine(sensor.client.publish_status)
        while sensor.running and (args.count is None or sensor.client.publish_status()["frames_sent"] < args.count):
            time.sleep(POLL_S)
            line.tick()
        line.show()


def run(args: argparse.Namespace) -> int:
    import pelion_api

    if not pelion_api.publishing_available():
        return fail("publish", RuntimeError("this pelion_api was built without Cyclone DDS"))
    address = points_client_address(args.source)
    try:
        with StopSignals() as stop:
            if args.source.endswith(".json"):
                publish_live(args, stop)
            elif address is not None:
                publish_frames(frames_of_points_client(*address, args.interface, stop), args, stop)
            else:
                publish_frames(frames_of_recording(Path(args.source), args.rate, args.loop), args, stop)
    except (LiveError, OSError, RuntimeError, ValueError) as error:
        return fail("publish", error)
    except KeyboardInterrupt:
        return 130
    return 0


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "publish",
        help="publish frames to ROS 2 as sensor_msgs/msg/PointCloud2 over DDS",
        description=__doc__,
        epilog="examples:\n"
               "  pelion publish sensor.json --topic /basalt/points --frame-id basalt\n"
               "  pelion publish run.000.pleo --topic /replay/points --loop --rate 2\n"
               "  pelion publish 239.255.48.84:5679 --topic /points --qos sensor --domain 7",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("source", metavar="SOURCE",
                        help="a client configuration (.json), a recording, or a multicast GROUP:PORT")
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
                        help="recording, points client: wait until N subscribers match before "
                             "the first frame (default: 0, start at once)")
    recording = parser.add_argument_group("recording")
    recording.add_argument("--rate", type=positive_float, default=1.0,
                           help="pace at this multiple of the recorded speed (default: 1.0)")
    recording.add_argument("--loop", action="store_true", help="start over at the end of the file")
    points = parser.add_argument_group("points client")
    points.add_argument("--interface", default="0.0.0.0", metavar="IP",
                        help="local interface to join the group on (default: the kernel's choice)")
    add_live_options(parser)

    def check(args: argparse.Namespace) -> None:
        check_live_options(args, parser)

    parser.set_defaults(run=run, check=check)
