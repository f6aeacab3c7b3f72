"""A live 3D view of frames in Foxglove: its WebSocket server, fed a point-cloud channel.

    from pelion_cli.foxglove_server import FoxgloveServer
    with FoxgloveServer(port=8765, color="velocity") as server:   # ws://127.0.0.1:8765
        server.publish(frame)           # False when dropped: the previous frame is still going out

Each frame becomes one foxglove.PointCloud message (the Foxglove app's own point-cloud type,
shown by its 3D panel): the valid points with their fields, plus red, green, blue and alpha
from the colour scale of `pelion view` for the chosen field, which the panel picks up by itself
(it can still colour by any other field in its settings).
"""

from __future__ import annotations

import threading
from typing import Optional

import numpy as np

from pelion_cli.frame_sender import FrameSender
from pelion_cli.frames import point_table
from pelion_cli.view import COLOURINGS, Colouring, colour_limits

# The fields of every point after x, y and z, as the frame's columns (frames.POINT_COLUMNS).
FIELDS = ("range", "radial_vel", "reflectance", "snr", "azimuth_idx", "elevation_idx")
COLOUR_FIELDS = ("red", "green", "blue", "alpha")


def point_layout(table: dict[str, np.ndarray]) -> np.dtype:
    return np.dtype([(name, table[name].dtype) for name in ("x", "y", "z", *FIELDS)]
                    + [(name, np.uint8) for name in COLOUR_FIELDS])


def colours(table: dict[str, np.ndarray], colouring: Colouring, colour_map) -> np.ndarray:
    """RGBA bytes of every point: the field's value on `pelion view`'s scale for it."""
    values = table[colouring.column].astype(np.float64)
    if colouring.transform is not None:
        values = colouring.transform(values)
    low, high = colour_limits(values, colouring)
    return colour_map((values - low) / (high - low), bytes=True)


def point_cloud_message(frame, frame_id: str, colouring: Colouring, colour_map):
    """The frame's valid points as a foxglove.PointCloud, stamped with the frame time, coloured
    by `colouring` through the matplotlib `colour_map`."""
    from foxglove.messages import (PackedElementField, PackedElementFieldNumericType, PointCloud,
                                   Pose, Quaternion, Timestamp, Vector3)

    table = point_table(frame)
    layout = point_layout(table)
    points = np.empty(len(table["x"]), dtype=layout)
    for name in ("x", "y", "z", *FIELDS):
        points[name] = table[name]
    rgba = colours(table, colouring, colour_map)
    for index, name in enumerate(COLOUR_FIELDS):
        points[name] = rgba[:, index]
    types = {np.dtype(np.float32): PackedElementFieldNumericType.Float32,
             np.dtype(np.uint16): PackedElementFieldNumericType.Uint16,
             np.dtype(np.uint8): PackedElementFieldNumericType.Uint8}
    fields = [PackedElementField(name=name, offset=layout.fields[name][1], type=types[layout.fields[name][0]])
              for name in layout.names]
    seconds, nanoseconds = divmod(frame.timestamp_ns, 1_000_000_000)
    return PointCloud(timestamp=Timestamp(seconds, nanoseconds), frame_id=frame_id,
                      pose=Pose(position=Vector3(x=0.0, y=0.0, z=0.0),
                                orientation=Quaternion(x=0.0, y=0.0, z=0.0, w=1.0)),
                      point_stride=layout.itemsize, fields=fields, data=points.tobytes())


class _Subscriptions:
    """The Foxglove server's listener: how many clients take the channel now."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._clients: set[int] = set()
        self.channel_id: Optional[int] = None

    def on_subscribe(self, client, channel) -> None:
        if channel.id == self.channel_id:
            with self._lock:
                self._clients.add(client.id)

    def on_unsubscribe(self, client, channel) -> None:
        if channel.id == self.channel_id:
            with self._lock:
                self._clients.discard(client.id)

    def count(self) -> int:
        with self._lock:
            return len(self._clients)


class FoxgloveServer:
    """Foxglove's live WebSocket server (subprotocol foxglove.sdk.v1) with one point-cloud
    channel that every published frame goes out on.

    topic: the channel's topic (default "/basalt/points"); frame_id: the clouds' frame
        (default "basalt"); color: the field that colours the points, one of `pelion view`'s
        ("range" by default, "velocity", "reflectance", "snr"; ValueError otherwise).
    host, port: where the server listens (default 127.0.0.1, port 8765; 0 takes a free port,
        see `port`). RuntimeError when it cannot listen there (the port in use).
    """

    def __init__(self, topic: str = "/basalt/points", frame_id: str = "basalt", color: str = "range",
                 host: str = "127.0.0.1", port: int = 8765, name: str = "pelion") -> None:
        import foxglove
        from foxglove.channels import PointCloudChannel
        from matplotlib import colormaps  # here: loading it would hold up the first frame

        if color not in COLOURINGS:
            raise ValueError(f"unknown colour field {color!r}: expected one of {', '.join(sorted(COLOURINGS))}")
        self.topic, self.frame_id, self.color = topic, frame_id, color
        self._colouring = COLOURINGS[color]
        self._colour_map = colormaps[self._colouring.colour_map]
        self._context = foxglove.Context()  # channels and server of this object alone
        self._subscriptions = _Subscriptions()
        self._channel = PointCloudChannel(topic, context=self._context)
        self._subscriptions.channel_id = self._channel.id()
        try:
            self._server = foxglove.start_server(name=name, host=host, port=port, context=self._context,
                                                 server_listener=self._subscriptions)
        except RuntimeError as error:
            text = str(error).removeprefix("FoxgloveError: ")
            raise RuntimeError(f"cannot serve Foxglove on {host}:{port}: {text}") from None
        self.host, self.port = host, self._server.port
        self._sender = FrameSender(self._send, "foxglove server")
        self._open = True

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    def _send(self, frame) -> None:
        self._channel.log(point_cloud_message(frame, self.frame_id, self._colouring, self._colour_map))

    def publish(self, frame) -> bool:
        """Hands the frame's valid points over for sending; False (counted) when the previous
        frame is still going out; RuntimeError once closed."""
        return self._sender.offer(frame)

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits until the frame handed over last is out (False: `timeout` seconds passed)."""
        return self._sender.flush(timeout)

    def status(self) -> dict[str, int]:
        """frames_sent, frames_dropped, subscribers_matched: clients subscribed to the channel."""
        return {"frames_sent": self._sender.frames_sent, "frames_dropped": self._sender.frames_dropped,
                "subscribers_matched": self._subscriptions.count()}

    @property
    def failure(self) -> Optional[str]:
        """Why the last frame the engine refused was not sent (counted as dropped), or None."""
        return self._sender.failure

    def close(self) -> None:
        """Sends the frame still under way, then stops the server."""
        if not self._open:
            return
        self._open = False
        self._sender.close()
        self._channel.close()
        self._server.stop()

    def __enter__(self) -> FoxgloveServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
