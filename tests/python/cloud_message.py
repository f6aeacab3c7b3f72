"""What the stand-in ROS 2 subscribers print for each PointCloud2 message they receive, decoded
by rosbags from the CDR bytes that arrived."""

import hashlib
import json
import time

import numpy as np
from rosbags.typesys import Stores, get_typestore

STORE = get_typestore(Stores.ROS2_HUMBLE)


def warm_up():
    """rosbags builds its decoder on first use: build it before the first message counts."""
    Cloud = STORE.types["sensor_msgs/msg/PointCloud2"]
    Header, Time = STORE.types["std_msgs/msg/Header"], STORE.types["builtin_interfaces/msg/Time"]
    empty = Cloud(header=Header(stamp=Time(sec=0, nanosec=0), frame_id=""), height=1, width=0, fields=[],
                  is_bigendian=False, point_step=0, row_step=0, data=np.zeros(0, np.uint8), is_dense=True)
    line(bytes(STORE.serialize_cdr(empty, "sensor_msgs/msg/PointCloud2")))


def line(cdr: bytes) -> str:
    message = STORE.deserialize_cdr(cdr, "sensor_msgs/msg/PointCloud2")
    decoded_ns = time.time_ns()
    return json.dumps({
        "encapsulation": cdr[:4].hex(),
        "sec": message.header.stamp.sec, "nanosec": message.header.stamp.nanosec,
        "frame_id": message.header.frame_id, "height": message.height, "width": message.width,
        "fields": [[f.name, f.offset, f.datatype, f.count] for f in message.fields],
        "is_bigendian": message.is_bigendian, "point_step": message.point_step,
        "row_step": message.row_step, "is_dense": message.is_dense,
        "data_sha256": hashlib.sha256(message.data.tobytes()).hexdigest(), "decoded_ns": decoded_ns,
    })


def expected_message(frame, frame_id):
    """What a subscriber must decode for `frame`, by rosbags from the library's bytes."""
    cloud = STORE.deserialize_cdr(frame.to_point_cloud2(frame_id=frame_id), "sensor_msgs/msg/PointCloud2")
    return {
        "encapsulation": "00010000",  # CDR little-endian, as written
        "sec": cloud.header.stamp.sec, "nanosec": cloud.header.stamp.nanosec, "frame_id": frame_id,
        "height": 1, "width": frame.n_valid_points,
        "fields": [[f.name, f.offset, f.datatype, f.count] for f in cloud.fields],
        "is_bigendian": False, "point_step": 48, "row_step": 48 * frame.n_valid_points, "is_dense": True,
        "data_sha256": hashlib.sha256(cloud.data.tobytes()).hexdigest(),
    }


def stamp_of(message):
    return message["sec"] * 1_000_000_000 + message["nanosec"]


def without_time(message):
    return {k: v for k, v in message.items() if k != "decoded_ns"}
