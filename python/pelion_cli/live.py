"""A live sensor client for the commands that read a sensor instead of a file.

The client is built from a JSON configuration file; what the commands need to know of it (the
client's role, the addresses) they read from the configuration the library accepted. A primary
client (the default) owns the sensor: after the first heartbeat it asks for PointCloud with the
blocking state command, unless the sensor already streams with the settings asked for or
--no-start is given. An observer client (`"observer_only": true`, which needs a multicast stream
to share a sensor) sends nothing and takes the stream as it is. Stopping the client sends
nothing either: the sensor keeps streaming for the next client.

Ctrl+C (SIGINT) and SIGTERM end a command cleanly: during start-up at once, afterwards the
first one ends the frame loop at the next frame boundary and a second one interrupts at once.
The command then exits with 128 + the signal's number (130 for Ctrl+C, 143 for SIGTERM). The
library logs nothing unless PELION_LOG is set (for example PELION_LOG=info).
"""

from __future__ import annotations

import argparse
import math
import os
import signal
import time
from collections import deque
from contextlib import ExitStack
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator, Optional, Sequence, Tuple

from pelion_cli.arguments import full_text, positive_float, warn

POLL_S = 0.005  # between looks for a frame when none is waiting


class LiveError(Exception):
    """A live client could not be set up or failed; the text is the one-line reason."""


class Interrupted(KeyboardInterrupt):
    """A signal ended the command; main exits with 128 + `signal_number`."""

    def __init__(self, signal_number: int) -> None:
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number


def member_name(member: object) -> str:
    """`SdlState.PointCloud` -> "PointCloud"."""
    return repr(member).rsplit(".", 1)[-1]


class StopSignals:
    """While entered, SIGINT and SIGTERM stop the command instead of killing it.

    While `starting` (until the sensor streams as asked) a signal raises Interrupted in whatever
    runs, blocking calls of the library included. Afterwards the first one only sets `received`,
    so that the frame loop ends at a frame boundary with every file complete, and a second one
    raises Interrupted, for a program stuck in a blocking call. Leaving the block after a signal
    raises Interrupted too, so that every command exits with the same status for it.
    """

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self) -> None:
        self.received: Optional[int] = None
        self.starting = True
        self._previous: dict[int, object] = {}

    @property
    def requested(self) -> bool:
        return self.received is not None

    def _on_signal(self, number: int, _frame) -> None:
        again = self.received is not None
        if not again:
            self.received = number
        if self.starting or again:
            raise Interrupted(self.received)

    def check(self) -> None:
        """Raises Interrupted for a signal that came during start-up. A Python function, so that
        a signal the library passed on while it blocked is handled on the way in."""
        if self.starting and self.received is not None:
            raise Interrupted(self.received)

    def __enter__(self) -> StopSignals:
        for number in self.SIGNALS:
            self._previous[number] = signal.signal(number, self._on_signal)
        return self

    def __exit__(self, exc_type, *exc: object) -> None:
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        if exc_type is None and self.received is not None:
            raise Interrupted(self.received)


def add_live_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "sensor", "A primary client (the default) asks for PointCloud after the first heartbeat,\n"
                  "unless the sensor already streams as asked; an observer (\"observer_only\": true)\n"
                  "sends nothing. Stopping sends nothing: the sensor keeps streaming.\n"
                  "Ctrl+C or SIGTERM ends the command at a frame boundary; it exits with\n"
                  "128 + the signal's number (130, 143). PELION_LOG=info shows the library's log.")
    group.add_argument("--no-start", action="store_true",
                       help="primary: leave the sensor in its state")
    group.add_argument("--fps", type=positive_float, metavar="FPS",
                       help="primary: frame rate to ask for, 1 to 20 in steps of 0.5 (default: 10)")
    group.add_argument("--hfov", type=positive_float, metavar="DEG",
                       help="primary: horizontal field of view to ask for, up to 120, less above "
                            "11 fps (default: 45)")


def check_live_options(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.no_start and (args.fps is not None or args.hfov is not None):
        parser.error("--fps and --hfov ask for PointCloud; they cannot go with --no-start")


def load_config(path: Path):
    """The library's reading of the file: whatever it accepts, the tools accept."""
    import pelion_api

    try:
        return pelion_api.BasaltConfig.from_json(str(path))
    except ValueError as error:
        raise LiveError(full_text(error)) from None


@dataclass
class FrameCounts:
    """Frames received, and the rate at which they arrive."""

    received: int = 0
    first_time: Optional[float] = None
    times: deque = field(default_factory=deque)  # monotonic arrival times, the last few seconds'

    def add(self, now: float) -> None:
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


class CommandLink:
    """Whether a primary's sensor answers on its command port (sdl.target_addr). The client
    probes the port while the sensor does not stream, and reads the sensor's clock for the clock
    synchronisation at every frame while it streams; when neither is answered, commands and clock
    sync cannot work although frames may still arrive (a wrong port, another host on the
    sensor). `warning()` says so once."""

    GRACE_S = 3.0  # of streaming: the first clock reading takes milliseconds on a live link

    def __init__(self, client, target: str, counts: FrameCounts) -> None:
        self.client = client
        self.target = target
        self.counts = counts
        self.warned = False

    def silent(self, now: float) -> bool:
        if self.client.comms_health()["status"] == "NoResponse":
            return True
        streamed = self.counts.first_time is not None and now - self.counts.first_time >= self.GRACE_S
        return streamed and not self.client.time_sync_state().valid

    def warning(self, now: float) -> Optional[str]:
        if self.warned or not self.silent(now):
            return None
        self.warned = True
        return (f"the sensor does not answer on its command port {self.target} (sdl.target_addr): "
                f"clock sync and state commands cannot work; check the address and port, and that "
                f"no other host commands the sensor")


class LiveSensor:
    """`with LiveSensor(config_path, stop) as sensor: for frame in sensor.frames(): ...`"""

    def __init__(self, config_path: str | Path, stop: StopSignals, start_streaming: bool = True,
                 fps: Optional[float] = None, hfov: Optional[float] = None,
                 publish: Optional[dict] = None, group=None) -> None:
        self.config_path = Path(config_path)
        self.group = group  # a pelion_api.BasaltClientGroup shared with other sensors, or None
        self.publish = publish  # BasaltConfig.set_publish arguments: the client publishes
        self.stop = stop
        self.start_streaming = start_streaming
        self.fps, self.hfov = fps, hfov
        self.counts = FrameCounts()
        self.config = None
        self.client = None
        self.link: Optional[CommandLink] = None

    @property
    def observer(self) -> bool:
        return self.config.observer_only

    def __enter__(self) -> LiveSensor:
        import pelion_api

        if os.environ.get("PELION_LOG"):
            pelion_api.init_pelion_logging()
        self.config = load_config(self.config_path)
        if self.publish is not None:
            try:
                self.config.set_publish(**self.publish)
            except ValueError as error:
                raise LiveError(str(error)) from None
        command = self._command() if not self.observer and self.start_streaming else None
        try:
            self.client = pelion_api.BasaltClient(self.config, group=self.group)
            self.client.start()
            self.client.wait_for_heartbeat()
            if command is not None and self._needs(command):
                status = self.client.send_sdl_blocking(command)
                self.stop.check()  # a signal cuts the command short: that is no failure
                if status != pelion_api.SdlStatus.Applied:
                    raise LiveError(f"the sensor at {self.config.fpga_target_addr} did not take the "
                                    f"PointCloud command: {member_name(status)}")
            self.stop.check()
        except RuntimeError as error:
            self.close()
            raise LiveError(full_text(error)) from None
        except BaseException:
            self.close()
            raise
        self.stop.starting = False
        if not self.observer:
            self.link = CommandLink(self.client, self.config.fpga_target_addr, self.counts)
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self.client is not None:
            self.client.stop()

    def _command(self):
        """The PointCloud command asked for, refused here, before anything is sent, when it is
        outside what the sensor accepts."""
        import pelion_api

        command = pelion_api.SdlCommand()
        asked = " ".join(f"{option} {value:g}" for option, value in (("--fps", self.fps), ("--hfov", self.hfov))
                         if value is not None)
        try:
            if self.fps is not None:
                command.frame_rate_fps = self.fps
            if self.hfov is not None:
                command.hfov_deg = self.hfov
            command.req_state = pelion_api.SdlState.PointCloud
            command.validate()
        except ValueError as error:
            raise LiveError(f"{asked}: refused by the host-side check, nothing was sent: {error}") from None
        if self.fps is not None and command.frame_rate_fps != self.fps:
            warn(f"--fps {self.fps:g} runs the sensor at {command.frame_rate_fps:g} fps (steps of 0.5 fps)")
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
    def device_id(self) -> str:
        """The sensor's identity from its heartbeats, for example "BSL-30-005"."""
        return self.client.sensor_state().device.device_id

    @property
    def running(self) -> bool:
        return not self.stop.requested and self.client.is_running()

    def frames_missed(self) -> int:
        """Frames the sensor made that never reached this host, from the sensor's own frame
        counter (the heartbeats'), whether the network, the pipeline or a slow reader lost them."""
        return self.client.frames_missed()

    def link_warning(self, now: float) -> None:
        """Warns once when a primary's sensor does not answer on its command port."""
        text = self.link.warning(now) if self.link is not None else None
        if text is not None:
            warn(text)

    def poll(self):
        """The next frame if one is waiting, else None; counts it."""
        frame = self.client.try_receive_frame()
        if frame is not None:
            self.counts.add(time.monotonic())
        return frame

    def frames(self) -> Iterator:
        """Frames until a stop signal or the client stops."""
        while self.running:
            frame = self.poll()
            if frame is None:
                time.sleep(POLL_S)
            else:
                yield frame


class LiveSensors:
    """Several sensors in one process, one client each:
    `with LiveSensors(config_paths, stop) as sensors: for sensor in sensors: ...`

    The clients share one client group (one receive thread, one pipeline worker per core)
    and start one after the other (a signal during any start-up ends the command at once);
    all stop on the way out. Each keeps its own configuration, state and counters.
    """

    def __init__(self, config_paths: Sequence[str | Path], stop: StopSignals, start_streaming: bool = True,
                 fps: Optional[float] = None, hfov: Optional[float] = None) -> None:
        import pelion_api

        self.stop = stop
        group = pelion_api.BasaltClientGroup() if len(config_paths) > 1 else None
        self.sensors = [LiveSensor(path, stop, start_streaming, fps, hfov, group=group)
                        for path in config_paths]
        self._stack = ExitStack()

    def __enter__(self) -> LiveSensors:
        with ExitStack() as stack:
            for sensor in self.sensors:
                self.stop.starting = True  # each start-up, not only the first, ends on a signal
                stack.enter_context(sensor)
            self._stack = stack.pop_all()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stack.close()

    def __iter__(self) -> Iterator[LiveSensor]:
        return iter(self.sensors)

    def __len__(self) -> int:
        return len(self.sensors)

    def label(self, sensor: LiveSensor) -> str:
        """How status lines name `sensor`: nothing with one sensor, its identity with several."""
        return f"{sensor.device_id}  " if len(self.sensors) > 1 else ""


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
