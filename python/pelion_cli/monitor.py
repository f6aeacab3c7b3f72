"""`pelion monitor CONFIG [CONFIG ...]`: a live dashboard of one sensor, or of several.

The client comes from the JSON configuration file (see "sensor" below). Shows the sensor's
identity and state, the client (its role, its stream and the sensor's command port), the frame
rate as this host receives frames and the frames missed (frames the sensor made, by its own frame
counter, that did not reach this host), the stream's counters (peak datagrams and heartbeats received, lost and
repeated, items lost to a full queue), the sensor's own drop counter, the clock-sync quality (primary clients only),
the link (how long ago the last heartbeat came) and the temperatures, health words and
counters of the latest heartbeat. On a terminal the table is redrawn in place until Ctrl+C;
otherwise it is printed as "Name: value" lines, a blank line between refreshes. A primary
client warns once on standard error when the sensor does not answer on its command port.
Several configuration files show several sensors from one process, one table (or block of
lines) each, in the order given.
"""

from __future__ import annotations

import argparse
import time
from typing import Optional

from rich import box
from rich.console import Console, Group
from rich.live import Live
from rich.table import Table

from pelion_cli.arguments import fail, positive_float, positive_int
from pelion_cli.live import (LiveError, LiveSensor, LiveSensors, StopSignals, add_live_options, check_live_options,
                             member_name)

LINK_LOST_S = 2.0  # heartbeats come with every frame and at least every second when idle


class Dashboard:
    """What the dashboard shows of one sensor; `rows()` reads the client's latest state."""

    def __init__(self, sensor: LiveSensor) -> None:
        self.sensor = sensor
        self.last_points: Optional[int] = None
        self._heartbeat_key = None
        self._heartbeat_time: Optional[float] = None

    def frame(self, frame) -> None:
        self.last_points = frame.n_valid_points

    def rows(self, now: float) -> list[tuple[str, str]]:
        sensor = self.sensor
        state = sensor.client.sensor_state()
        device, sdl, health, counters = state.device, state.sdl, state.health, state.counters
        key = (state.last_heartbeat_frame, counters.mcu_cycles_counter, state.dsp_header.timestamp_seconds,
               state.dsp_header.timestamp_nanoseconds)
        if key != self._heartbeat_key:
            self._heartbeat_key, self._heartbeat_time = key, now
        counts = sensor.counts
        points = f", {self.last_points:,} valid points in the last" if self.last_points is not None else ""
        return [
            ("Sensor", f"{device.device_id} (serial {device.serial_number}), FPGA {device.fpga_version}, "
                       f"MCU {device.mcu_version}, {'observer' if sensor.observer else 'primary'} client"),
            ("Client", self._client()),
            ("State", f"{member_name(sdl.device_state)} (last command {member_name(sdl.sdl_status)}), "
                      f"{sdl.frame_rate_fps:g} fps, {sdl.hfov_deg:.1f}° wide at {sdl.hfov_center_deg:+.1f}°, "
                      f"{sdl.ramp_bandwidth_ghz:.1f} GHz"),
            ("Frames", f"{counts.rate(now):.1f} frames/s, {counts.received:,} received, "
                       f"{sensor.frames_missed():,} missed{points}"),
            ("Stream", self._stream()),
            ("Sensor drops", f"{counters.total_drops_count:,}" + (" (drops seen)" if counters.any_drops_sticky else "")),
            ("Clock sync", self._sync()),
            ("Link", self._link(now)),
            ("Temperatures", f"Granite {health.granite_board_temp_c:.1f} °C, Quill {health.quill_board_temp_c:.1f} °C, "
                             f"PIC {health.pic_temp_c:.1f} °C, SOA {health.soa_temp_c:.1f} °C, "
                             f"ADC {health.adc_temp_c:.1f} °C, FPGA {health.fpga_temp_c:.1f} °C"),
            ("Health", f"error 0x{health.error_word:x}, hardware 0x{health.hardware_health:x}, "
                       f"power 0x{health.power_health:x}, LL FOM {health.ll_fom:.3f} "
                       f"(smoothed {health.ll_fom_smoothed:.3f}), LO power {health.lo_power_mon}"),
            ("Counters", f"frames {counters.total_frame_count:,}, ramps {counters.total_ramp_count:,}, "
                         f"MCU cycles {counters.mcu_cycles_counter:,}"),
        ]

    def _client(self) -> str:
        config = self.sensor.config
        text = (f"{member_name(config.stream_transport).lower()} stream received on {config.bind_addr}"
                + (f" (group {config.group_addr} on {config.interface_addr})"
                   if member_name(config.stream_transport) == "Multicast" else ""))
        if not self.sensor.observer:
            text += f", commands to {config.fpga_target_addr}"
        return text

    def _sync(self) -> str:
        if self.sensor.observer:
            return "Unsynced (observers do not synchronise)"
        sync = self.sensor.client.time_sync_state()
        text = member_name(sync.quality)
        if sync.sample_count:
            text += (f", offset {sync.offset_ns / 1000:+.1f} µs, jitter {sync.jitter_ns / 1000:.1f} µs, "
                     f"round trip {sync.round_trip_ns / 1000:.1f} µs, {sync.sample_count} samples, "
                     f"{sync.age_ms} ms old" + ("" if sync.valid else " (stale)"))
        return text

    def _stream(self) -> str:
        drops = self.sensor.client.stream_drops()
        if drops is None:
            return "not receiving"
        return (f"peaks {drops['dsp_received']:,} received, {drops['dsp_dropped']:,} lost "
                f"({100 * drops['dsp_drop_ratio']:.2f} %), {drops['dsp_duplicates']:,} repeated; "
                f"heartbeats {drops['heartbeat_received']:,} received, {drops['heartbeat_dropped']:,} lost, "
                f"{drops['heartbeat_duplicates']:,} repeated; {drops['backpressure_dropped']:,} lost to a full queue")

    def _link(self, now: float) -> str:
        if self._heartbeat_time is None:
            return "no heartbeat yet"
        age = now - self._heartbeat_time
        if age >= LINK_LOST_S:
            return f"LOST: no heartbeat for {age:.1f} s"
        text = "ok, heartbeats arriving"
        probes = self.sensor.client.comms_health()
        if probes["probes_sent"]:  # a primary probes the command link while the sensor is idle
            text += f"; command link {probes['status']} ({probes['probes_answered']} of {probes['probes_sent']} probes answered)"
        return text


def table(rows: list[tuple[str, str]]) -> Table:
    result = Table(box=box.SIMPLE, show_header=False)
    result.add_column(style="bold")
    result.add_column()
    for name, value in rows:
        result.add_row(name, value, style="bold red" if value.startswith("LOST") else None)
    return result


def plain(rows: list[tuple[str, str]]) -> str:
    width = max(len(name) for name, _ in rows) + 1
    return "\n".join(f"{name + ':':<{width}} {value}" for name, value in rows)


def monitor(sensors: LiveSensors, interval: float, count: Optional[int], console: Console) -> None:
    dashboards = [Dashboard(sensor) for sensor in sensors]
    live = Live(console=console, auto_refresh=False) if console.is_terminal else None
    shown = 0
    next_refresh = time.monotonic() + interval
    if live is not None:
        live.start()
    try:
        while (any(sensor.running for sensor in sensors) and not sensors.stop.requested
               and (count is None or shown < count)):
            received = False
            for dashboard in dashboards:
                frame = dashboard.sensor.poll() if dashboard.sensor.running else None
                if frame is not None:
                    dashboard.frame(frame)
                    received = True
            if received:
                continue
            now = time.monotonic()
            if now >= next_refresh:
                next_refresh = now + interval
                for dashboard in dashboards:
                    dashboard.sensor.link_warning(now)
                tables = [dashboard.rows(now) for dashboard in dashboards]
                if live is not None:
                    live.update(Group(*(table(rows) for rows in tables)), refresh=True)
                else:
                    print(("\n" if shown else "") + "\n\n".join(plain(rows) for rows in tables), flush=True)
                shown += 1
            time.sleep(0.005)
    finally:
        if live is not None:
            live.stop()


def run(args: argparse.Namespace) -> int:
    try:
        with StopSignals() as stop, LiveSensors(args.config, stop, not args.no_start, args.fps, args.hfov) as sensors:
            monitor(sensors, args.interval, args.count, Console())
    except LiveError as error:
        return fail("monitor", error)
    return 0


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "monitor",
        help="a live dashboard of sensors: state, frame rate, drops, clock sync, temperatures",
        description=__doc__,
        epilog="examples:\n"
               "  pelion monitor sensor.json                 # until Ctrl+C\n"
               "  pelion monitor observer.json --count 5 --interval 2 > status.txt\n"
               "  pelion monitor front.json rear.json         # two sensors",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("config", nargs="+",
                        help="the client's JSON configuration file; several show several sensors")
    parser.add_argument("--interval", type=positive_float, default=1.0, metavar="S",
                        help="seconds between refreshes (default: 1)")
    parser.add_argument("--count", type=positive_int, metavar="K", help="stop after K refreshes")
    add_live_options(parser)
    parser.set_defaults(run=run, check=lambda args: check_live_options(args, parser))
