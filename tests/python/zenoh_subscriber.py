"""A stand-in for a ROS 2 node on rmw_zenoh subscribing to sensor_msgs/msg/PointCloud2: a Zenoh
subscriber (the `eclipse-zenoh` wheel) on the exact key rmw_zenoh uses.

    python zenoh_subscriber.py KEY (--listen ENDPOINT | --connect ENDPOINT) [--count N] [--seconds S]

A peer: it listens (or connects) on the endpoint given, multicast scouting off. Prints
"ready" once subscribed, then one JSON line per sample: what cloud_message.line decodes from
the payload with rosbags, plus the attachment as rmw_zenoh reads it (zenoh-ext deserialised
as (int64, int64, bytes)) and its length. After the first sample it asks for the liveliness
tokens of the sample's domain and prints them as {"liveliness": [keys]}. Ends after N samples
or S seconds.
"""

import argparse
import json
import queue
import sys
import time

import zenoh
from zenoh.ext import Int64, z_deserialize

from cloud_message import line, warm_up


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("key")
    parser.add_argument("--listen")
    parser.add_argument("--connect")
    parser.add_argument("--count", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()

    warm_up()
    config = zenoh.Config()
    config.insert_json5("mode", '"peer"')
    config.insert_json5("scouting/multicast/enabled", "false")
    if args.listen:
        config.insert_json5("listen/endpoints", json.dumps([args.listen]))
    if args.connect:
        config.insert_json5("connect/endpoints", json.dumps([args.connect]))
    samples = queue.Queue()
    deadline = time.monotonic() + args.seconds
    received = 0
    with zenoh.open(config) as session:
        # Decoding takes milliseconds: on this thread, not on Zenoh's.
        subscriber = session.declare_subscriber(args.key, lambda sample: samples.put(
            (bytes(sample.payload.to_bytes()), sample.attachment)))
        print("ready", flush=True)
        while time.monotonic() < deadline and (args.count is None or received < args.count):
            try:
                payload, attachment = samples.get(timeout=0.05)
            except queue.Empty:
                continue
            message = json.loads(line(payload))
            raw = b"" if attachment is None else attachment.to_bytes()
            message["attachment_length"] = len(raw)
            if attachment is not None:
                sequence, source_ns, gid = z_deserialize(tuple[Int64, Int64, bytes], attachment)
                message["attachment"] = [int(sequence), int(source_ns), gid.hex()]
            print(json.dumps(message), flush=True)
            received += 1
            if received == 1:
                domain = args.key.split("/", 1)[0]
                tokens = [str(reply.ok.key_expr) for reply in session.liveliness().get(f"@ros2_lv/{domain}/**")
                          if reply.ok is not None]
                print(json.dumps({"liveliness": sorted(tokens)}), flush=True)
        subscriber.undeclare()
    return 0


if __name__ == "__main__":
    sys.exit(main())
