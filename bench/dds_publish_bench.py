"""Frames through the library's DDS publisher to subscriber processes on loopback, at 10 fps.

    .venv/bin/python bench/dds_publish_bench.py [--frames N] [--fps F] [--json PATH]

Phase 1, one reliable subscriber (tests/python/ros2_subscriber.py, the `cyclonedds` wheel):
the time from handing a 23,040-point frame to PointCloudPublisher.publish to the subscriber
having decoded it (both read CLOCK_REALTIME on this host), p50/p99/max; and the publisher's
CPU per frame: this process's CPU time over the run (Cyclone's threads included) divided by
the frames (making the test frames left out), beside the CPU of the publish() calls alone.

Phase 2, three reliable subscribers, one of them stopped (SIGSTOP) once matched: frames the two
others did not receive. Run with --frames 6000 for the ten-minute figure.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import pelion_api

ROOT = Path(__file__).resolve().parents[1]
SUBSCRIBER = ROOT / "tests" / "python" / "ros2_subscriber.py"
LOOPBACK_URI = ("<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
                "<AllowMulticast>false</AllowMulticast><MaxMessageSize>65500B</MaxMessageSize>"
                "<FragmentSize>62000B</FragmentSize></General><Discovery>"
                "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>40</MaxAutoParticipantIndex>"
                "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>")


class Receiver:
    """A receiving program (the stand-in subscribers and clients under tests/python): it prints
    `ready` once it can receive, then one JSON line per message with the message's stamp (sec,
    nanosec) and the time it decoded it (decoded_ns)."""

    def __init__(self, command, ready):
        self.proc = subprocess.Popen([sys.executable, *map(str, command)], stdout=subprocess.PIPE, text=True)
        self.ready = ready
        self.matched = threading.Event()
        self.decoded = {}  # stamp ns -> decoded ns
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith(self.ready):
                self.matched.set()
            elif line.startswith("{"):
                m = json.loads(line)
                if "decoded_ns" in m:  # not a line of another kind
                    self.decoded[m["sec"] * 1_000_000_000 + m["nanosec"]] = m["decoded_ns"]

    def finish(self, timeout):
        self.thread.join(timeout)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def run(topic, domain, frames, fps, subscribers, stalled):
    command = [SUBSCRIBER, "rt" + topic, domain, "--count", frames, "--seconds", frames + 120]
    readers = [Receiver(command, "matched") for _ in range(subscribers)]
    stamps = [1_700_000_000 * 10 ** 9 + i * 100_000_000 for i in range(frames)]
    handed = {}
    with pelion_api.PointCloudPublisher(topic, "basalt", "reliable", domain) as publisher:
        for reader in readers:
            if not reader.matched.wait(60):
                sys.exit("a subscriber did not match")
        while publisher.status()["subscribers_matched"] < subscribers:
            time.sleep(0.01)
        for reader in readers[:stalled]:
            os.kill(reader.proc.pid, signal.SIGSTOP)
        publish_cpu = making_cpu = 0.0
        process_cpu = time.process_time()
        start = time.monotonic()
        for i, stamp in enumerate(stamps):
            cpu = time.thread_time()
            frame = pelion_api.create_test_frame(timestamp_seconds=stamp // 10 ** 9,
                                                 timestamp_nanoseconds=stamp % 10 ** 9)
            making_cpu += time.thread_time() - cpu
            delay = start + i / fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            handed[stamp] = time.time_ns()
            cpu = time.thread_time()
            publisher.publish(frame)
            publish_cpu += time.thread_time() - cpu
        process_cpu = time.process_time() - process_cpu - making_cpu  # the frames are not the publisher's
        status = publisher.status()
        for reader in readers[stalled:]:
            reader.finish(timeout=30)
    for reader in readers[:stalled]:
        os.kill(reader.proc.pid, signal.SIGCONT)
        reader.finish(timeout=1)
    return readers[stalled:], handed, status, process_cpu, publish_cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--fps", type=float, default=10.0)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    os.environ["CYCLONEDDS_URI"] = LOOPBACK_URI
    domain = 150 + os.getpid() % 50
    topic = f"/pelion_bench_{os.getpid()}/points"

    (reader,), handed, status, process_cpu, publish_cpu = run(topic + "1", domain, args.frames, args.fps, 1, 0)
    latencies = sorted((reader.decoded[s] - handed[s]) / 1e6 for s in handed if s in reader.decoded)
    percentiles = statistics.quantiles(latencies, n=100, method="inclusive") if len(latencies) > 1 else latencies * 99
    figures = {
        "latency": {"p50_ms": statistics.median(latencies), "p99_ms": percentiles[98],
                    "max_ms": latencies[-1], "over_10ms": sum(t > 10 for t in latencies),
                    "received": len(latencies), "sent": status["frames_sent"]},
        "cpu": {"process_ms_per_frame": 1e3 * process_cpu / args.frames,
                "publish_ms_per_frame": 1e3 * publish_cpu / args.frames},
    }
    live, handed, status, _, _ = run(topic + "3", domain, args.frames, args.fps, 3, 1)
    figures["stalled"] = {"lost_by_live_subscribers": sum(len(handed) - len(r.decoded) for r in live),
                          "frames_sent": status["frames_sent"], "frames_dropped": status["frames_dropped"]}
    print(json.dumps(figures, indent=1))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
