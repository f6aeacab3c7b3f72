"""`pelion info FILE`: what a recording file holds, and whether its end is damaged.

Reads the record headers first (fast, no decoding), then decodes every frame for the point
counts unless --quick is given. Exit status: 0 for an intact file, 3 when its end is damaged
(also named in one line on standard error, as every command names it) or records marked as
frames do not decode into frames, 1 when it cannot be read as a recording at all.
"""

from __future__ import annotations

import argparse
import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from rich import box
from rich.console import Console
from rich.table import Table
from rich.text import Text

from pelion_cli import recording_file
from pelion_cli.frames import about, utc_text
from pelion_cli.progress import Progress
from pelion_cli.recording_file import EXIT_DAMAGED


@dataclass
class PointStats:
    frames: int = 0
    errors: int = 0  # reads that raised (a payload that does not decode, a cut record)
    min_points: Optional[int] = None
    max_points: Optional[int] = None
    total_points: int = 0
    total_valid: int = 0

    def add(self, points: int, valid: int) -> None:
        self.frames += 1
        self.total_points += points
        self.total_valid += valid
        self.min_points = points if self.min_points is None else min(self.min_points, points)
        self.max_points = points if self.max_points is None else max(self.max_points, points)


def decode_points(path: Path, records: int) -> PointStats:
    """Decodes every frame (keeping invalid points) and counts points."""
    import pelion_api

    stats = PointStats()
    with pelion_api.PelionPlayback(filter_points=False) as playback, \
            Progress(records, "Decoding") as bar:
        playback.open(str(path))
        # Only the complete records (a damaged end is the scan's finding); a record that fails
        # to decode raises once and the reader moves past it. A record that decodes to something
        # other than a frame is skipped by the reader with a warning; the summary counts it.
        while stats.frames + stats.errors < records:
            try:
                frame = next(playback)
            except StopIteration:
                break
            except OSError as error:
                stats.errors += 1
                print(f"pelion info: {error}", file=sys.stderr)
                bar.update()
                continue
            stats.add(frame.n_points, frame.n_valid_points)
            bar.update()
    return stats


def frames_missing(scan: recording_file.Scan, points: PointStats) -> int:
    """Complete records marked as frames that gave no frame: the payload did not decode, or
    decoded to another kind of message. Frames come only from such records."""
    return max(scan.frame_records - points.frames, 0)


def summary(path: Path, scan: recording_file.Scan, points: Optional[PointStats]) -> dict:
    header = scan.header
    result = {
        "file": str(path),
        "size_bytes": scan.size,
        "created": utc_text(header.created_ns),
        "api_version": recording_file.version_text(header.api_version),
        "file_header_size": header.file_header_size,
        "frame_header_size": header.frame_header_size,
        "records": scan.records,
        "frame_records": scan.frame_records,
        "frame_index_first": scan.first_index,
        "frame_index_last": scan.last_index,
        "frame_index_gaps": scan.index_gaps,
        "message_versions": sorted(recording_file.version_text(v) for v in scan.versions),
        "first_timestamp": None,
        "last_timestamp": None,
        "duration_s": None,
        "payload_bytes_min": scan.min_payload,
        "payload_bytes_max": scan.max_payload,
        "intact": scan.intact,
        "damage": scan.damage,
        "damage_offset": scan.damage_offset,
    }
    if scan.first_timestamp_ns is not None:
        result["first_timestamp"] = scan.first_timestamp_ns / 1e9
        result["last_timestamp"] = scan.last_timestamp_ns / 1e9
        result["duration_s"] = (scan.last_timestamp_ns - scan.first_timestamp_ns) / 1e9
    if points is not None:
        result.update({
            "frames_decoded": points.frames,
            "records_failed": frames_missing(scan, points),
            "read_errors": points.errors,
            "points_min": points.min_points,
            "points_max": points.max_points,
            "points_mean": points.total_points / points.frames if points.frames else None,
            "valid_points_mean": points.total_valid / points.frames if points.frames else None,
        })
    return result


def summary_rows(s: dict) -> list[tuple[str, str]]:
    rows = [
        ("File", f"{s['file']} ({s['size_bytes']:,} bytes)"),
        ("Created", s["created"]),
        ("API version", s["api_version"]),
        ("Headers", f"{recording_file.FIRST_RECORD} bytes before the first record (prefix "
                    f"{recording_file.PREFIX_SIZE}, file header {s['file_header_size']}), "
                    f"record header {s['frame_header_size']} bytes"),
        ("Records", f"{s['records']} ({s['frame_records']} marked as frames)"),
    ]
    if s["records"]:
        gaps = f", {s['frame_index_gaps']} jumps" if s["frame_index_gaps"] else ""
        rows.append(("Frame index", f"{s['frame_index_first']} to {s['frame_index_last']}{gaps}"))
        rows.append(("Message version", ", ".join(s["message_versions"])))
        rate = ""
        if s["duration_s"] and s["records"] > 1:
            rate = f", {(s['records'] - 1) / s['duration_s']:.2f} frames/s"
        rows.append(("Time span", f"{s['first_timestamp']:.6f} to {s['last_timestamp']:.6f} "
                                  f"({s['duration_s']:.3f} s{rate})"))
        rows.append(("Frame size", f"{s['payload_bytes_min']:,} to {s['payload_bytes_max']:,} bytes"))
    if "frames_decoded" in s:
        frames = f"{s['frames_decoded']} decoded"
        if s["records_failed"]:
            frames += f", {s['records_failed']} failed"
        if s["read_errors"] > s["records_failed"]:  # also records not marked as frames
            frames += f", {s['read_errors']} read error{'s' if s['read_errors'] > 1 else ''}"
        rows.append(("Frames", frames))
        if s["frames_decoded"]:
            rows.append(("Points/frame", f"min {s['points_min']}, mean {s['points_mean']:.1f}, "
                                         f"max {s['points_max']} "
                                         f"(valid: mean {s['valid_points_mean']:.1f})"))
    rows.append(("End of file", "intact" if s["intact"]
                 else f"DAMAGED at byte {s['damage_offset']}: {s['damage']}"))
    return rows


def print_text(s: dict, console: Optional[Console] = None) -> None:
    """A table on a terminal; plain "Name: value" lines otherwise, for scripts."""
    console = console if console is not None else Console()
    rows = summary_rows(s)
    if not console.is_terminal:
        width = max(len(name) for name, _ in rows) + 1
        for name, value in rows:
            print(f"{name + ':':<{width}} {value}")
        return
    table = Table(box=box.SIMPLE, show_header=False)
    table.add_column(style="bold")
    table.add_column()
    for name, value in rows:
        style = ("green" if s["intact"] else "bold red") if name == "End of file" else ""
        table.add_row(name, Text(value, style=style))
    console.print(table)


def run(args: argparse.Namespace) -> int:
    path = Path(args.file)
    try:
        import pelion_api

        # The library's own check of the prefix and header, with its messages.
        with pelion_api.PelionPlayback() as playback:
            playback.open(str(path))
        with Progress(None, "Scanning") as bar:
            scan = recording_file.scan(path, on_record=bar.update)
    except (OSError, recording_file.NotARecording) as error:
        print(f"pelion info: {about(path, error)}", file=sys.stderr)
        return 1
    points = None if args.quick else decode_points(path, scan.records)
    result = summary(path, scan, points)
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        print_text(result)
    if not scan.intact:
        print(f"pelion info: {scan.damaged_end(path)}", file=sys.stderr)
    damaged = not scan.intact or (points is not None
                                  and (points.errors > 0 or frames_missing(scan, points) > 0))
    return EXIT_DAMAGED if damaged else 0


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "info",
        help="describe a recording file and check it for damage",
        description=__doc__,
        epilog="examples:\n  pelion info run.000.pleo\n  pelion info --quick --json run.000.pleo",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", help="a recording file (.bin or .pleo)")
    parser.add_argument("--quick", action="store_true",
                        help="read only the record headers; skip decoding frames for point counts")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    parser.set_defaults(run=run)
