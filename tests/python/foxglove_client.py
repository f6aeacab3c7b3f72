"""A Foxglove WebSocket client speaking the protocol itself (`websockets`, subprotocol
foxglove.sdk.v1), decoding messages with the protobuf schema the server advertises, as the
Foxglove app does.

    python foxglove_client.py URL TOPIC [--count N]

As a program it subscribes to TOPIC, prints "subscribed", then one JSON line per message: the
cloud's stamp (sec, nanosec), its point count and the time (ns since the epoch) it was decoded.
"""

import argparse
import base64
import json
import struct
import sys
import time

import numpy as np
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

NUMPY_TYPES = {"UINT8": "u1", "INT8": "i1", "UINT16": "<u2", "INT16": "<i2", "UINT32": "<u4", "INT32": "<i4",
               "FLOAT32": "<f4", "FLOAT64": "<f8"}


class FoxgloveClient:
    """A Foxglove WebSocket client: the server's info, its channels, subscriptions, and the
    messages that arrive, decoded."""

    def __init__(self, url):
        self._connection = connect(url, subprotocols=["foxglove.sdk.v1"], max_size=None)
        self.socket = self._connection.__enter__()
        assert self.socket.subprotocol == "foxglove.sdk.v1"
        self.info = self._next_json("serverInfo")
        self.channels = {c["topic"]: c for c in self._next_json("advertise")["channels"]}
        self.decoders = {}

    def _next_json(self, op, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            message = self.socket.recv(timeout=max(0.0, deadline - time.monotonic()))
            if isinstance(message, str) and json.loads(message)["op"] == op:
                return json.loads(message)

    def subscribe(self, topic, subscription_id=1):
        channel = self.channels[topic]
        assert (channel["encoding"], channel["schemaEncoding"]) == ("protobuf", "protobuf")
        files = descriptor_pb2.FileDescriptorSet.FromString(base64.b64decode(channel["schema"]))
        pool = descriptor_pool.DescriptorPool()
        for file in files.file:  # dependencies come first
            pool.Add(file)
        self.decoders[subscription_id] = message_factory.GetMessageClass(
            pool.FindMessageTypeByName(channel["schemaName"]))
        self.socket.send(json.dumps({"op": "subscribe", "subscriptions": [
            {"id": subscription_id, "channelId": channel["id"]}]}))

    def next_message(self, timeout=30.0):
        """The next message on a subscription: (subscription id, log time ns, decoded)."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.socket.recv(timeout=max(0.0, deadline - time.monotonic()))
            if isinstance(data, bytes) and data[0] == 1:  # message data
                subscription, log_time = struct.unpack_from("<IQ", data, 1)
                return subscription, log_time, self.decoders[subscription].FromString(data[13:])

    def close(self):
        self._connection.__exit__(None, None, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def points_of(cloud):
    """The points of a decoded foxglove.PointCloud as a NumPy structured array, by its fields."""
    numeric = cloud.DESCRIPTOR.fields_by_name["fields"].message_type.enum_types_by_name["NumericType"]
    layout = np.dtype({"names": [f.name for f in cloud.fields],
                       "formats": [NUMPY_TYPES[numeric.values_by_number[f.type].name] for f in cloud.fields],
                       "offsets": [f.offset for f in cloud.fields], "itemsize": cloud.point_stride})
    return np.frombuffer(cloud.data, dtype=layout)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("topic")
    parser.add_argument("--count", type=int, default=None)
    args = parser.parse_args()
    with FoxgloveClient(args.url) as client:
        client.subscribe(args.topic)
        print("subscribed", flush=True)
        received = 0
        while args.count is None or received < args.count:
            try:
                _, _, cloud = client.next_message(timeout=120)
            except ConnectionClosed:  # the server went away
                break
            decoded_ns = time.time_ns()
            print(json.dumps({"sec": cloud.timestamp.seconds, "nanosec": cloud.timestamp.nanos,
                              "points": len(points_of(cloud)), "decoded_ns": decoded_ns}), flush=True)
            received += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
