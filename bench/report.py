"""The benchmark summary: reads the JSON the benchmarks wrote into a directory, prints one table
(each figure, its reference, the ratio, the goal, met or not) and writes the figures as a list of
records {"name", "value", "unit", "reference", "ratio", "goal", "met"}.

    .venv/bin/python bench/report.py build/bench --out build/bench.json

A figure whose benchmark did not run is listed with value null and met null, so a missing run
shows in the table instead of vanishing from it.
"""

import argparse
import json
import operator
import pathlib
import sys
from dataclasses import dataclass

SENSOR_RAMPS_PER_SECOND = 61_035.0


@dataclass(frozen=True)
class Figure:
    name: str
    source: str          # JSON file stem in the directory
    benchmark: str       # benchmark name as Google Benchmark writes it (or a key of a Python bench)
    value: str           # counter holding the figure
    unit: str
    reference: str | float | None  # counter holding the reference's figure, or a constant
    ratio: str | None    # counter holding the ratio, or None when value / reference is the ratio
    goal: tuple[str, str, float] | None  # (field "ratio" or "value", ">=" or "<=", threshold)
    spread: tuple[str, str] | None = ("ratio_p10", "ratio_p90")
    scale: float = 1.0   # the value is the counter times this


FIGURES = [
    Figure("points client: receive + noise filter + assembly", "bench_points_client_bench",
           "BM_ReceiveFilterAssembleVsPlainLoop/noise_filter:1/min_time:2.000/manual_time", "groups_per_s",
           "point groups/s", "plain_groups_per_s", "ratio", ("ratio", ">=", 0.8)),
    Figure("points client: receive + assembly, noise filter off", "bench_points_client_bench",
           "BM_ReceiveFilterAssembleVsPlainLoop/noise_filter:0/min_time:2.000/manual_time", "groups_per_s",
           "point groups/s", "plain_groups_per_s", "ratio", ("ratio", ">=", 0.8)),
    Figure("playback: next_frame", "bench_recording_bench",
           "BM_PlaybackVsReadBytes/iterations:1600/manual_time", "playback_MBps", "MB/s",
           "read_MBps", "ratio", ("ratio", ">=", 0.5)),
    Figure("recording: record_frame", "bench_recording_bench",
           "BM_RecordVsBufferedWrite/iterations:1600/manual_time", "record_MBps", "MB/s",
           "fwrite_MBps", "ratio", ("ratio", ">=", 0.8)),
    Figure("Python: PelionFrame.xyz()", "python_frame", "xyz", "value", "us/call",
           "reference_value", "ratio", ("ratio", ">=", 4.0)),
    Figure("Python: PelionFrame.valid_xyz()", "python_frame", "valid_xyz", "value", "us/call",
           "reference_value", "ratio", None),
    Figure("pipeline: full chain throughput on one core", "bench_pipeline_bench",
           "BM_PipelineChain/iterations:300", "x_realtime", "ramps/s", SENSOR_RAMPS_PER_SECOND,
           "x_realtime", ("ratio", ">=", 20.0), None, SENSOR_RAMPS_PER_SECOND),
    Figure("pipeline: frame latency p50", "bench_pipeline_bench", "BM_PipelineChain/iterations:300",
           "p50_latency_us", "us", None, None, None, None),
    Figure("pipeline: frame latency p99", "bench_pipeline_bench", "BM_PipelineChain/iterations:300",
           "p99_latency_us", "us", None, None, ("value", "<=", 1000.0), None),
    Figure("pipeline: heap allocations per frame", "bench_pipeline_bench", "BM_PipelineChain/iterations:300",
           "allocs_per_frame", "allocations", None, None, ("value", "<=", 2.0), None),
    Figure("pipeline: peak fit of every peak, C library's ln/exp ÷ four-wide log2/exp2",
           "bench_pipeline_bench", "BM_PeakFitExactVsFast/iterations:200/manual_time", "ratio", "x",
           None, "ratio", None),
    Figure("stream receiver: datagrams/s", "bench_receiver_bench",
           "BM_ReceiverVsPlainRecvLoop/iterations:9/manual_time", "receiver_dps", "datagrams/s",
           "plain_dps", "ratio", None),
    Figure("state command to an idle sensor (time)", "bench_sdl_bench",
           "BM_CommandRoundTripIdleSensor/iterations:200/manual_time", "round_trip_ms", "ms",
           "register_read_ms", "ratio", None),
    Figure("PointCloud2: encode a 23,040-point frame", "bench_point_cloud2_bench",
           "BM_PointCloud2VsMemcpy/iterations:2000/manual_time", "encode_us", "us", "memcpy_us",
           "ratio", ("ratio", ">=", 0.5)),
    Figure("DDS: frame to decoded in a subscriber, p50", "dds_publish", "latency", "p50_ms", "ms",
           None, None, None, None),
    Figure("DDS: frame to decoded in a subscriber, p99", "dds_publish", "latency", "p99_ms", "ms",
           None, None, ("value", "<=", 10.0), None),
    Figure("DDS: publisher CPU per frame", "dds_publish", "cpu", "process_ms_per_frame", "ms",
           None, None, ("value", "<=", 1.0), None),
    Figure("DDS: frames lost by 2 subscribers beside a stalled one", "dds_publish", "stalled",
           "lost_by_live_subscribers", "frames", None, None, ("value", "<=", 0.0), None),
    Figure("Zenoh: frame to decoded in a subscriber, p50", "zenoh_foxglove", "zenoh", "p50_ms", "ms",
           None, None, None, None),
    Figure("Zenoh: frame to decoded in a subscriber, p99", "zenoh_foxglove", "zenoh", "p99_ms", "ms",
           None, None, ("value", "<=", 10.0), None),
    Figure("Zenoh: publisher CPU per frame", "zenoh_foxglove", "zenoh", "cpu_ms_per_frame", "ms",
           "reference_encode_ms_per_frame", "cpu_ratio_to_encode", None, None),
    Figure("Foxglove: frame to decoded in a WebSocket client, p50", "zenoh_foxglove", "foxglove", "p50_ms",
           "ms", None, None, None, None),
    Figure("Foxglove: frame to decoded in a WebSocket client, p99", "zenoh_foxglove", "foxglove", "p99_ms",
           "ms", None, None, ("value", "<=", 50.0), None),
    Figure("Foxglove: server CPU per frame", "zenoh_foxglove", "foxglove", "cpu_ms_per_frame", "ms",
           "reference_encode_ms_per_frame", "cpu_ratio_to_encode", None, None),
    Figure("stop a streaming sensor client (time)", "bench_client_bench",
           "BM_ClientStop/iterations:10/manual_time", "stop_ms", "ms", "receiver_stop_ms", "ratio",
           None),
]

COMPARE = {">=": operator.ge, "<=": operator.le}


def load_runs(directory):
    """{source: {benchmark name: counters}}; of repeated runs the median aggregate is kept."""
    runs = {}
    for path in sorted(pathlib.Path(directory).glob("*.json")):
        data = json.loads(path.read_text())
        if isinstance(data, dict) and "benchmarks" in data:
            entries = {}
            for entry in data["benchmarks"]:
                name = entry.get("run_name", entry["name"])
                if entry.get("run_type") == "aggregate":
                    if entry.get("aggregate_name") == "median":
                        entries[name] = entry
                elif name not in entries:
                    entries[name] = entry
            runs[path.stem] = entries
        else:
            runs[path.stem] = data
    return runs


def evaluate(figure, runs):
    counters = runs.get(figure.source, {}).get(figure.benchmark)
    record = {"name": figure.name, "value": None, "unit": figure.unit, "reference": None,
              "ratio": None, "goal": None, "met": None}
    if figure.goal:
        field, op, threshold = figure.goal
        record["goal"] = f"{field} {op} {threshold:g}"
    if counters is None or figure.value not in counters:
        return record, None
    value = float(counters[figure.value]) * figure.scale
    reference = (float(counters[figure.reference]) if isinstance(figure.reference, str)
                 else figure.reference)
    ratio = float(counters[figure.ratio]) if figure.ratio else None
    record.update(value=value, reference=reference, ratio=ratio)
    if figure.goal:
        field, op, threshold = figure.goal
        record["met"] = bool(COMPARE[op](record[field], threshold))
    spread = None
    if figure.spread and all(key in counters for key in figure.spread):
        spread = tuple(float(counters[key]) for key in figure.spread)
    return record, spread


def number(x):
    if x is None:
        return "-"
    return f"{x:,.0f}" if abs(x) >= 1000 else f"{x:.3g}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", help="directory of benchmark JSON files")
    parser.add_argument("--out", required=True, help="where to write the figures")
    args = parser.parse_args()

    runs = load_runs(args.directory)
    rows = [evaluate(figure, runs) for figure in FIGURES]
    pathlib.Path(args.out).write_text(json.dumps([record for record, _ in rows], indent=1) + "\n")

    from rich.console import Console
    from rich.table import Table

    table = Table(title=f"Benchmark summary ({args.out})")
    for column in ("figure", "value", "unit", "reference", "ratio (p10-p90)", "goal", "met"):
        table.add_column(column, justify="left" if column in ("figure", "unit", "goal") else "right")
    for record, spread in rows:
        ratio = number(record["ratio"])
        if spread:
            ratio += f" ({number(spread[0])}-{number(spread[1])})"
        met = {True: "[green]yes[/]", False: "[red]no[/]", None: "-"}[record["met"]]
        table.add_row(record["name"], number(record["value"]), record["unit"],
                      number(record["reference"]), ratio, record["goal"] or "-", met)
    Console(width=160).print(table)
    missing = [record["name"] for record, _ in rows if record["value"] is None]
    if missing:
        print("not measured in this run: " + "; ".join(missing), file=sys.stderr)


if __name__ == "__main__":
    main()
