"""`pelion play FILE`: play a recording back, one line per frame or a summary.

Frames come as fast as they can be read unless --rate paces them (1.0 = the recorded speed).
Records that are not frames are skipped with a warning; --loop starts over at the end of the
file (a file without a single frame ends instead). Ctrl-C stops playback and prints the summary.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

from pelion_cli import recording_file
from pelion_cli.arguments import positive_float, positive_int
from pelion_cli.frames import about
from pelion_cli.progress import Progress


def frame_line(number: int, frame) -> str:
    return (f"{number:>7}  frame {frame.frame_index:>8}  t={frame.timestamp:.6f}  "
            f"points={frame.n_points}  valid={frame.n_valid_points}  device={frame.device_id}")


def run(args: argparse.Namespace) -> int:
    import pelion_api

    path = Path(args.file)
    total = None
    if args.summary and not args.loop:
        try:
            total = recording_file.scan(path).records
        except (OSError, recording_file.NotARecording):
            total = None  # the library's open below reports it
    frames = points = valid = 0
    first = last = None
    started = time.monotonic()
    status = 0
    try:
        with pelion_api.PelionPlayback(rate=args.rate, loopback=args.loop,
                                       filter_points=not args.all_points) as playback:
            playback.open(str(path))
            with Progress(total, "Playing", enabled=None if args.summary else False) as bar:
                for frame in playback:
                    frames += 1
                    points += frame.n_points
                    valid += frame.n_valid_points
                    first = frame.timestamp if first is None else first
                    last = frame.timestamp
                    if args.summary:
                        bar.update()
                    else:
                        print(frame_line(frames, frame), flush=args.rate is not None)
                    if args.count is not None and frames >= args.count:
                        break
    except OSError as error:
        print(f"pelion play: {about(path, error)}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        status = 130
    elapsed = time.monotonic() - started
    if args.summary or status == 130:
        span = f", recorded span {last - first:.3f} s" if frames > 1 else ""
        print(f"{frames} frames, {points} points ({valid} valid) in {elapsed:.3f} s"
              f" ({frames / elapsed if elapsed > 0 else 0.0:.1f} frames/s){span}")
    return status


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "play",
        help="play a recording file back",
        description=__doc__,
        epilog="examples:\n  pelion play run.000.pleo\n"
               "  pelion play --summary --rate 2 --loop --count 1000 run.000.pleo",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", help="a recording file (.bin or .pleo)")
    parser.add_argument("--rate", type=positive_float, default=None,
                        help="pace frames at this multiple of the recorded speed (1.0 = real time)")
    parser.add_argument("--loop", action="store_true", help="start over at the end of the file")
    parser.add_argument("--summary", action="store_true",
                        help="print only a summary at the end (with a progress bar on a terminal)")
    parser.add_argument("--count", type=positive_int, default=None, metavar="N",
                        help="stop after N frames")
    parser.add_argument("--all-points", action="store_true",
                        help="keep invalid points in the counts (they are removed by default)")
    parser.set_defaults(run=run)
