"""A live sensor client for the commands that read a sensor instead of a file.

The client is built from a JSON configuration file. A primary client (the default) owns the
sensor: after the first heartbeat it asks for PointCloud with the blocking state command,
unless the sensor already streams with the settings asked for or --no-start is given. An
observer client (`"observer_only": true`, which needs a multicast stream to share a sensor)
sends nothing and takes the stream as it is. Stopping the client sends nothing either: the
sensor keeps streaming for the next client.

Ctrl+C (SIGINT) and SIGTERM end a command cleanly: the first one ends the frame loop at the
next frame boundary, a second one interrupts at once. The library logs nothing unless
PELION_LOG is set (for example PELION_LOG=info).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import time
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator, Optional, Tuple

from pelion_cli.arguments import positive_float

POLL_S = 0.005  # between looks for a frame when none is waiting


class LiveError(Exception):
    """A live client could not be set up or failed; the text is the one-line reason."""


def member_name(member: object) -> str:
    """`SdlState.PointCloud` -> "PointCloud"."""
    return repr(member).rsplit(".", 1)[-1]


class StopSignals:
    """While entered, SIGINT and SIGTERM set `requested` instead of ending the program; a
    second one raises KeyboardInterrupt, for a program stuck in a blocking call."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self) -> None:
        self.requested = False
        self._previous: dict[int, object] = {}

    def _on_signal(self, number: int, _frame) -> None:
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True

    def __enter__(self) -> StopSignals:
        for number in self.SIGNALS:
            self._previous[number] = signal.signal(number, self._on_signal)
        return self

    def __exit__(self, *exc: object) -> None:
        for number, handler in self._previous.items():
            signal.signal(number, handler)


def add_live_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "sensor", "A primary client (the default) asks for PointCloud after the first heartbeat,\n"
                  "unless the sensor already streams as asked; an observer (\"observer_only\": true)\n"
                  "sends nothing. Stopping sends nothing: the sensor keeps streaming.\n"
                  "PELION_LOG=info shows the library's log on standard error.")
    group.add_argument("--no-start", action="store_true",
                       help="primary: leave the sensor in its state")
    group.add_argument("--fps", type=positive_float, metavar="FPS",
                       help="primary: frame rate to ask for, 1 to 20 in steps of 0.5 (default: 10)")
    group.add_argument("--hfov", type=positive_float, metavar="DEG",
                       help="primary: horizontal field of view to ask for, up to 120 (default: 45)")


def check_live_options(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.no_start and (args.fps is not None or args.hfov is not None):
        parser.error("--fps and --hfov ask for PointCloud; they cannot go with --no-start")


def _load_config(path: Path):
    import pelion_api

    try:
        config = pelion_api.BasaltConfig.from_json(str(path))
    except ValueError as error:
        # The library names the file only; where a document is not JSON at all, say where.
        try:
            json.loads(path.read_text())
        except (OSError, UnicodeDecodeError):
            pass
        except ValueError as syntax:
            raise LiveError(f"{error} ({syntax})") from None
        raise LiveError(str(error)) from None
    # BasaltConfig hides its fields; the role is read from the document it accepted.
    return config, json.loads(path.read_text()).get("observer_only", False) is True


@dataclass
class FrameCounts:
    """Frames seen, and frames missed: gaps in the frame index, whether the sensor, the
    network, the pipeline or a slow reader lost them."""

    received: int = 0
    missed: int = 0
    last_index: Optional[int] = None
    first_time: Optional[float] = None
    times: deque = field(default_factory=deque)  # monotonic arrival times, the last few seconds'

    def add(self, index: int, now: float) -> None:
        if self.last_index is not None and index > self.last_index + 1:
            self.missed += index - self.last_index - 1
        self.last_index = index
        self.received += 1
        if self.first_time is None:
            self.first_time = now
        self.times.append(now)

    def rate(self, now: float, window_s: float = 2.0) -> float:
        """Frames per second over the last `window_s` seconds (less at the start)."""
        while self.times and self.times[0] < now - window_s:
            self.times.popleft()
        if self.first_time is None:
            return 0.0
        span = min(window_s, now - self.first_time)
        return len(self.times) / span if span > 0.2 else 0.0


class LiveSensor:
    """`with LiveSensor(config_path, stop) as sensor: for frame in sensor.frames(): ...`"""

    def __init__(self, config_path: str | Path, stop: StopSignals, start_streaming: bool = True,
                 fps: Optional[float] = None, hfov: Optional[float] = None,
                 publish: Optional[dict] = None) -> None:
        self.config_path = Path(config_path)
        self.publish = publish  # BasaltConfig.set_publish arguments: the client publishes
        self.stop = stop
        self.start_streaming = start_streaming
        self.fps, self.hfov = fps, hfov
        self.counts = FrameCounts()
        self.observer = False
        self.client = None

    def __enter__(self) -> LiveSensor:
        import pelion_api

        if os.environ.get("PELION_LOG"):
            pelion_api.init_pelion_logging()
        config, self.observer = _load_config(self.config_path)
        if self.publish is not None:
            try:
                config.set_publish(**self.publish)
            except ValueError as error:
                raise LiveError(str(error)) from None
        command = self._command() if not self.observer and self.start_streaming else None
        try:
            self.client = pelion_api.BasaltClient(config)
            self.client.start()
            self.client.wait_for_heartbeat()
            if command is not None and not self.stop.requested and self._needs(command):
                status = self.client.send_sdl_blocking(command)
                if status != pelion_api.SdlStatus.Applied:
                    raise LiveError(f"the sensor did not take the PointCloud command: {member_name(status)}")
        except RuntimeError as error:
            self.close()
            raise LiveError(str(error)) from None
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self.client is not None:
            self.client.stop()

    def _command(self):
        import pelion_api

        command = pelion_api.SdlCommand()
        try:
            if self.fps is not None:
                command.frame_rate_fps = self.fps
            if self.hfov is not None:
                command.hfov_deg = self.hfov
        except ValueError as error:
            raise LiveError(str(error)) from None
        command.req_state = pelion_api.SdlState.PointCloud
        return command

    def _needs(self, command) -> bool:
        """Whether the sensor must be told: it does not stream yet, or streams otherwise than
        asked (only settings given on the command line count)."""
        import pelion_api

        sdl = self.client.sensor_state().sdl
        if sdl.device_state != pelion_api.SdlState.PointCloud:
            return True
        return ((self.fps is not None and not math.isclose(sdl.frame_rate_fps, command.frame_rate_fps))
                or (self.hfov is not None and not math.isclose(sdl.hfov_deg, command.hfov_deg, abs_tol=0.05)))

    @property
    def running(self) -> bool:
        return not self.stop.requested and self.client.is_running()

    def poll(self):
        """The next frame if one is waiting, else None; counts it."""
        frame = self.client.try_receive_frame()
        if frame is not None:
            self.counts.add(frame.frame_index, time.monotonic())
        return frame

    def frames(self) -> Iterator:
        """Frames until a stop signal or the client stops."""
        while self.running:
            frame = self.poll()
            if frame is None:
                time.sleep(POLL_S)
            else:
                yield frame


class LiveFrames:
    """A frame source (see frames.FrameSource) over a live sensor, for commands made for
    recordings; it ends on Ctrl+C or SIGTERM."""

    name = "live"

    def __init__(self, sensor: LiveSensor) -> None:
        self.sensor = sensor

    def count(self) -> Optional[int]:
        return None

    def __iter__(self) -> Iterator[Tuple[int, object]]:
        return enumerate(self.sensor.frames())
