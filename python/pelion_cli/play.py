"""`pelion play FILE`: play a recording back, one line per frame or a summary.

Frames come as fast as they can be read unless --rate paces them (1.0 = the recorded speed).
Records that are not frames are skipped with a warning; --loop starts over at the end of the
file (a file without a single frame ends instead). Ctrl-C stops playback and prints the summary.
A damaged file is played up to the damage (once, even with --loop), which is then named on
standard error; the exit status is then 3.
"""

from __future__ import annotations

import argparse
import time

from pelion_cli.arguments import fail, positive_float, positive_int
from pelion_cli.frames import RecordingFrames
from pelion_cli.progress import Progress
from pelion_cli.recording_file import EXIT_DAMAGED, DamagedRecording


def frame_line(number: int, frame) -> str:
    return (f"{number:>7}  frame {frame.frame_index:>8}  t={frame.timestamp:.6f}  "
            f"points={frame.n_points}  valid={frame.n_valid_points}  device={frame.device_id}")


def run(args: argparse.Namespace) -> int:
    frames = points = valid = 0
    first = last = None
    started = time.monotonic()
    status = 0
    try:
        source = RecordingFrames(args.file, keep_invalid=args.all_points, rate=args.rate,
                                 loop=args.loop)
        total = source.count() if args.summary and not args.loop else None
        with Progress(total, "Playing", enabled=None if args.summary else False) as bar:
            for _, frame in source:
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
    except BrokenPipeError:
        raise  # a reader that went away ends the program quietly, not as a playback error
    except OSError as error:
        return fail("play", error)
    except DamagedRecording as damage:
        status = fail("play", damage, EXIT_DAMAGED)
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
