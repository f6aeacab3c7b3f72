"""Frames through the Zenoh publisher and the Foxglove server to a receiving process each, on
loopback, at 10 fps.

    .venv/bin/python bench/zenoh_foxglove_bench.py [--frames N] [--fps F] [--json PATH]

Zenoh: tests/python/zenoh_subscriber.py connects to a ZenohPublisher peer listening on a free
loopback port (the wheel has no router). Foxglove: a FoxgloveServer on a free loopback port,
tests/python/foxglove_client.py subscribed over the WebSocket protocol. For each path: the time
from handing a 23,040-point frame to publish() to the receiver having decoded it (rosbags for
Zenoh, the advertised protobuf schema for Foxglove; both read CLOCK_REALTIME on this host),
p50/p99/max; and CPU per frame: this process's CPU time over the run (the sending thread and the
engine's threads included, making the test frames left out) divided by the frames, with its
ratio to the reference measured alternately in the same process: encoding each frame as
PointCloud2 (PelionFrame.to_point_cloud2), the least any path does with a frame.
"""

import argparse
import json
import os
import socket
import statistics
import sys
import time
from pathlib import Path

import pelion_api

from dds_publish_bench import Receiver

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests" / "python"
sys.path.insert(0, str(ROOT / "python"))

from pelion_cli.foxglove_server import FoxgloveServer  # noqa: E402
from pelion_cli.zenoh_publisher import ZenohPublisher  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(publisher, receiver, frames, fps):
    """Frames at `fps` into `publisher`; the figures of the run."""
    if not receiver.matched.wait(60):
        sys.exit("the receiver did not start")
    while publisher.status()["subscribers_matched"] < 1:
        time.sleep(0.01)
    handed = {}
    outside_cpu = reference_cpu = 0.0
    process_cpu = time.process_time()
    start = time.monotonic()
    for i in range(frames):
        stamp = 1_700_000_000 * 10 ** 9 + i * 100_000_000
        cpu = time.thread_time()
        frame = pelion_api.create_test_frame(timestamp_seconds=stamp // 10 ** 9,
                                             timestamp_nanoseconds=stamp % 10 ** 9)
        made = time.thread_time()
        frame.to_point_cloud2()  # the reference, taken between the frames
        reference_cpu += time.thread_time() - made
        outside_cpu += time.thread_time() - cpu
        delay = start + i / fps - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        handed[stamp] = time.time_ns()
        publisher.publish(frame)
    publisher.flush()
    process_cpu = time.process_time() - process_cpu - outside_cpu
    status = publisher.status()
    receiver.thread.join(timeout=60)
    latencies = sorted((receiver.decoded[s] - handed[s]) / 1e6 for s in handed if s in receiver.decoded)
    percentiles = statistics.quantiles(latencies, n=100, method="inclusive") if len(latencies) > 1 else latencies * 99
    return {
        "p50_ms": statistics.median(latencies), "p99_ms": percentiles[98], "max_ms": latencies[-1],
        "received": len(latencies), "sent": status["frames_sent"], "dropped": status["frames_dropped"],
        "cpu_ms_per_frame": 1e3 * process_cpu / frames,
        "reference_encode_ms_per_frame": 1e3 * reference_cpu / frames,
        "cpu_ratio_to_encode": process_cpu / reference_cpu,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--fps", type=float, default=10.0)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    topic = f"/pelion_bench_{os.getpid()}/points"
    figures = {}

    endpoint = f"tcp/127.0.0.1:{free_port()}"
    with ZenohPublisher(topic, domain=0, listen=[endpoint]) as publisher:
        receiver = Receiver([TESTS / "zenoh_subscriber.py", publisher.key, "--connect", endpoint, "--count",
                             args.frames, "--seconds", args.frames + 120], "ready")
        figures["zenoh"] = run(publisher, receiver, args.frames, args.fps)

    with FoxgloveServer(topic=topic, port=0) as server:
        receiver = Receiver([TESTS / "foxglove_client.py", server.url, topic, "--count", args.frames], "subscribed")
        figures["foxglove"] = run(server, receiver, args.frames, args.fps)

    print(json.dumps(figures, indent=1))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
