"""A stand-in for a ROS 2 node subscribing to sensor_msgs/msg/PointCloud2: a DDS reader on
the Cyclone DDS of the `cyclonedds` wheel (a newer implementation line than the publisher's),
with the ROS 2 types declared here by hand as ROS 2 names them on the wire.

    python ros2_subscriber.py DDS_TOPIC DOMAIN [--qos reliable|sensor] [--count N] [--seconds S]

Prints "matched" once a writer is matched, then one JSON line per message: the encapsulation
header, the message's header and layout fields, the point data's SHA-256, and the time (ns
since the epoch) it was decoded. The messages are taken as the CDR bytes that arrived and
decoded by rosbags (the wheel's own Python decoder turns the data into a list of a million
ints, tens of milliseconds a cloud).
Ends after N messages, S seconds, or when the matched writers are gone. Run as a program: its
Cyclone must not share a process with the library's.
"""

import argparse
import sys
import time
from dataclasses import dataclass

from cyclonedds._clayer import ddspy_take
from cyclonedds.core import InstanceState, ReadCondition, SampleState, ViewState, WaitSet
from cyclonedds.domain import DomainParticipant
from cyclonedds.idl import IdlStruct
from cyclonedds.idl.annotations import final
from cyclonedds.idl.types import int32, sequence, uint8, uint32
from cyclonedds.qos import Policy, Qos
from cyclonedds.sub import DataReader
from cyclonedds.topic import Topic
from cyclonedds.util import duration

from cloud_message import line, warm_up


@final
@dataclass
class Time(IdlStruct, typename="builtin_interfaces::msg::dds_::Time_"):
    sec: int32
    nanosec: uint32


@final
@dataclass
class Header(IdlStruct, typename="std_msgs::msg::dds_::Header_"):
    stamp: Time
    frame_id: str


@final
@dataclass
class PointField(IdlStruct, typename="sensor_msgs::msg::dds_::PointField_"):
    name: str
    offset: uint32
    datatype: uint8
    count: uint32


@final
@dataclass
class PointCloud2(IdlStruct, typename="sensor_msgs::msg::dds_::PointCloud2_"):
    header: Header
    height: uint32
    width: uint32
    fields: sequence[PointField]
    is_bigendian: bool
    point_step: uint32
    row_step: uint32
    data: sequence[uint8]
    is_dense: bool


QOS = {
    # ROS 2's default profile and SensorDataQoS.
    "reliable": Qos(Policy.Reliability.Reliable(duration(milliseconds=100)), Policy.Durability.Volatile,
                    Policy.History.KeepLast(10)),
    "sensor": Qos(Policy.Reliability.BestEffort, Policy.Durability.Volatile, Policy.History.KeepLast(5)),
}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("topic")
    parser.add_argument("domain", type=int)
    parser.add_argument("--qos", choices=list(QOS), default="reliable")
    parser.add_argument("--count", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()

    warm_up()
    participant = DomainParticipant(args.domain)
    reader = DataReader(participant, Topic(participant, args.topic, PointCloud2), qos=QOS[args.qos])
    waitset = WaitSet(participant)
    waitset.attach(ReadCondition(reader, SampleState.Any | ViewState.Any | InstanceState.Any))
    deadline = time.monotonic() + args.seconds
    received = 0
    matched = False
    while time.monotonic() < deadline and (args.count is None or received < args.count):
        waitset.wait(duration(milliseconds=50))
        writers = reader.get_subscription_matched_status().current_count
        if writers and not matched:
            matched = True
            print("matched", flush=True)
        wanted = 16 if args.count is None else min(16, args.count - received)
        for cdr, info in ddspy_take(reader._ref, SampleState.Any | ViewState.Any | InstanceState.Any, wanted):
            if info.valid_data:  # not an instance state change
                print(line(cdr), flush=True)
                received += 1
        if matched and not writers:
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
