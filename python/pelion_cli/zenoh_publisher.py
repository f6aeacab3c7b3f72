"""Frames onto Zenoh as ROS 2 nodes on the Zenoh middleware (rmw_zenoh, Jazzy and later) see them.

    from pelion_cli.zenoh_publisher import ZenohPublisher
    with ZenohPublisher("/basalt/points", frame_id="basalt") as publisher:
        publisher.publish(frame)        # False when dropped: the previous frame is still going out

Every frame goes out as the sensor_msgs/msg/PointCloud2 CDR of PelionFrame.to_point_cloud2 on
the key rmw_zenoh derives from the topic, with the attachment its subscribers require, and
liveliness tokens announce a node and its publisher so that the topic shows in the ROS graph.
"""

from __future__ import annotations

import json
import re
import struct
import time
import uuid
from typing import Optional, Sequence

from pelion_cli.frame_sender import FrameSender

TYPE_NAME = "sensor_msgs::msg::dds_::PointCloud2_"
TYPE_HASH = "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5"
ROUTER = "tcp/localhost:7447"  # where rmw_zenoh's nodes look for their router
# The QoS of the publisher's liveliness token, as rmw_zenoh writes it (empty: ROS's default):
# reliable, volatile, keep-last 10; and SensorDataQoS: best effort (2), keep-last 5.
QOS_TEXT = {"reliable": "::,10:,:,:,,", "sensor": "2::,5:,:,:,,"}
NODE_ID, PUBLISHER_ID = 0, 1  # entity ids within this session, as rmw_zenoh numbers them
NODE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def engine_text(error: BaseException) -> str:
    """Zenoh's error text without the source location it appends (" at /path/x.rs:12.")."""
    text = str(error)
    text = re.sub(r"^Json5Err\(Message \{ msg: \"(.*?)\"?, location: .*$", r"\1", text, flags=re.S)
    return re.sub(r"\s+at \S+\.rs:\d+\.?", "", text).strip().rstrip(".")


def check_endpoint(endpoint: str) -> str:
    """The endpoint as given; ValueError when Zenoh cannot parse it (e.g. missing protocol)."""
    import zenoh

    try:
        zenoh.Config().insert_json5("connect/endpoints", json.dumps([endpoint]))
    except zenoh.ZError as error:
        raise ValueError(f"invalid Zenoh endpoint {endpoint!r}: {engine_text(error)}") from None
    return endpoint


def attachment(sequence: int, source_time_ns: int, publisher_gid: bytes) -> bytes:
    """What rmw_zenoh attaches to every sample: zenoh-ext's serialisation of (int64 sequence
    number, int64 source time in ns, uint8[16] publisher gid), the array led by its length."""
    return struct.pack("<qqB16s", sequence, source_time_ns, len(publisher_gid), publisher_gid)


class ZenohPublisher:
    """Publishes frames as ROS 2 PointCloud2 samples on Zenoh, as rmw_zenoh's publishers do.

    topic, domain: as for pelion_api.PointCloudPublisher (default "/basalt/points", domain
        ROS_DOMAIN_ID else 0); ValueError when invalid.
    frame_id: header.frame_id of every message (default "basalt").
    qos: "reliable" (default: reliable, and a full queue makes the sender wait, so the frame
        after it is dropped here instead of inside Zenoh) or "sensor" (best effort; Zenoh
        drops what a full queue cannot take), announced as ROS's default or SensorDataQoS.
    mode: "client" (default without `listen`: through a Zenoh router, as rmw_zenoh nodes) or
        "peer" (default with `listen`: straight to other peers).
    connect: endpoints to connect to (default: the router at tcp/localhost:7447 in client mode,
        none in peer mode); listen: endpoints to listen on (peer mode). Multicast scouting is
        off, as in rmw_zenoh: peers find each other through these endpoints.
    node: the ROS node name announced (default "pelion_publisher").

    RuntimeError when Zenoh cannot start (no router reachable, an address in use).
    """

    def __init__(self, topic: Optional[str] = None, frame_id: Optional[str] = None,
                 qos: Optional[str] = None, domain: Optional[int] = None,
                 mode: Optional[str] = None, connect: Sequence[str] = (), listen: Sequence[str] = (),
                 node: Optional[str] = None) -> None:
        import pelion_api
        import zenoh

        self.topic, self.domain = pelion_api.ros_topic(topic, domain)
        self.frame_id = "basalt" if frame_id is None else frame_id
        self.qos = "reliable" if qos is None else qos
        if self.qos not in QOS_TEXT:
            raise ValueError(f"unknown QoS profile {self.qos!r}: expected 'reliable' or 'sensor'")
        self.mode = mode or ("peer" if listen else "client")
        if self.mode not in ("client", "peer"):
            raise ValueError(f"unknown Zenoh mode {self.mode!r}: expected 'client' or 'peer'")
        if self.mode == "client" and listen:
            raise ValueError("a Zenoh client does not listen: listening needs peer mode")
        self.node = "pelion_publisher" if node is None else node
        if not NODE_NAME.match(self.node):
            raise ValueError(f"invalid node name {self.node!r}: letters, digits and '_', "
                             f"not starting with a digit")
        connect = list(connect) or ([ROUTER] if self.mode == "client" else [])
        for endpoint in [*connect, *listen]:
            check_endpoint(endpoint)
        # The topic in the key without its leading '/', as rmw_zenoh writes it.
        self.key = f"{self.domain}/{self.topic[1:]}/{TYPE_NAME}/{TYPE_HASH}"

        config = zenoh.Config()
        config.insert_json5("mode", json.dumps(self.mode))
        config.insert_json5("connect/endpoints", json.dumps(connect))
        config.insert_json5("listen/endpoints", json.dumps(list(listen)))
        config.insert_json5("scouting/multicast/enabled", "false")
        try:
            self._session = zenoh.open(config)
        except zenoh.ZError as error:
            where = (f"cannot reach a Zenoh router at {', '.join(connect)}" if self.mode == "client"
                     else "cannot start the Zenoh peer")
            raise RuntimeError(f"{where}: {engine_text(error)}") from None
        try:
            self._declare()
        except BaseException:
            self._session.close()  # a half-made publisher leaves no session behind
            raise
        self.gid = uuid.uuid4().bytes  # the publisher's id in every attachment
        self._sequence = 0
        self._sender = FrameSender(self._send, "zenoh publisher")

    def _declare(self) -> None:
        """The publisher and the graph tokens that show it to ROS 2 on Zenoh."""
        import zenoh

        reliable = self.qos == "reliable"
        self._publisher = self._session.declare_publisher(
            self.key,
            congestion_control=zenoh.CongestionControl.BLOCK if reliable else zenoh.CongestionControl.DROP,
            reliability=zenoh.Reliability.RELIABLE if reliable else zenoh.Reliability.BEST_EFFORT)
        zid = str(self._session.zid())
        prefix = f"@ros2_lv/{self.domain}/{zid}/{NODE_ID}"
        node = f"%/%/{self.node}"  # no enclave, no namespace
        self.node_token_key = f"{prefix}/{NODE_ID}/NN/{node}"
        self.publisher_token_key = (f"{prefix}/{PUBLISHER_ID}/MP/{node}/{self.topic.replace('/', '%')}/"
                                    f"{TYPE_NAME}/{TYPE_HASH}/{QOS_TEXT[self.qos]}")
        liveliness = self._session.liveliness()
        self._tokens = [liveliness.declare_token(self.node_token_key),
                        liveliness.declare_token(self.publisher_token_key)]

    def _send(self, frame) -> None:
        payload = frame.to_point_cloud2(frame_id=self.frame_id)
        self._sequence += 1
        self._publisher.put(payload, attachment=attachment(self._sequence, time.time_ns(), self.gid))

    def publish(self, frame) -> bool:
        """Hands the frame's valid points over for sending; False (counted) when the previous
        frame is still going out, or once closed (RuntimeError)."""
        return self._sender.offer(frame)

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits until the frame handed over last is out (False: `timeout` seconds passed)."""
        return self._sender.flush(timeout)

    def status(self) -> dict[str, int]:
        """frames_sent, frames_dropped (the previous frame still going out, or refused), and
        subscribers_matched: 1 while any subscriber matches the key, else 0 (Zenoh does not
        say how many)."""
        matched = self._publisher is not None and self._publisher.matching_status.matching
        return {"frames_sent": self._sender.frames_sent, "frames_dropped": self._sender.frames_dropped,
                "subscribers_matched": int(matched)}

    @property
    def failure(self) -> Optional[str]:
        """Why the last frame the engine refused was not sent (counted as dropped), or None."""
        return self._sender.failure

    def close(self) -> None:
        """Sends the frame still under way, withdraws the tokens and leaves Zenoh."""
        if self._publisher is None:
            return
        self._sender.close()
        for token in self._tokens:
            token.undeclare()
        self._publisher.undeclare()
        self._publisher = None
        self._session.close()

    def __enter__(self) -> ZenohPublisher:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
