"""`pelion view FILE`: draw frames of a recording as PNG images; with --live CONFIG, frames of a
live sensor instead (until Ctrl+C or SIGTERM, or the frame chosen with --frame).

Each image shows the frame's valid points in metres from above (bird's-eye view: x forward,
y to the left) and from the side (x forward, z up), coloured by one field with a colour bar;
the sensor sits at the origin. The title names the frame, its time and its point counts.
Without --frame or --every the first frame is drawn. Each image is written as a whole or
not at all (missing folders are created); the path of every image written is printed. A
damaged recording is drawn up to the damage, which is then named; the status is then 3.

With --foxglove SOURCE the frames go live to the Foxglove app instead, through Foxglove's
WebSocket server on 127.0.0.1:8765 (--host, --port): each one a point cloud coloured by --color,
which Foxglove's 3D panel shows. SOURCE is a client configuration (.json), a recording (paced:
--rate, --loop) or a points client's multicast GROUP:PORT (--interface). A live or points
client frame that comes while the previous one is still going out is dropped and counted (a
recording waits instead); Ctrl+C stops.
"""

from __future__ import annotations

import argparse
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Optional

import numpy as np

from pelion_cli.arguments import add_selection, fail, selection, whole_number
from pelion_cli.frames import FrameSource, RecordingFrames, point_table, utc_text
from pelion_cli.live import LiveError, LiveFrames, LiveSensor, StopSignals, check_live_options
from pelion_cli.output import atomic_file, cleanup_on_sigterm, frame_output
from pelion_cli.progress import Progress
from pelion_cli.publish import add_source_options
from pelion_cli.recording_file import EXIT_DAMAGED, DamagedRecording

WIDTH_IN, HEIGHT_IN, DPI = 16, 7, 100  # 1600 x 700 pixels
# What only serving SOURCE to Foxglove takes.
FOXGLOVE_ONLY = ("--host", "--port", "--topic", "--frame-id", "--rate", "--loop", "--interface")


@dataclass(frozen=True)
class Colouring:
    column: str
    label: str
    colour_map: str
    symmetric: bool = False  # limits at +-max|value|, centred on zero
    robust: bool = False  # limits at the 1st and 99th percentile, so outliers do not wash it out
    transform: Optional[Callable[[np.ndarray], np.ndarray]] = None


def _decibels(values: np.ndarray) -> np.ndarray:
    return 10.0 * np.log10(np.maximum(values, 1e-12))


COLOURINGS = {
    "range": Colouring("range", "range (m)", "viridis"),
    "velocity": Colouring("radial_vel", "radial velocity (m/s)", "coolwarm", symmetric=True),
    "reflectance": Colouring("reflectance", "calibrated reflectance", "magma", robust=True),
    "snr": Colouring("snr", "SNR (dB)", "plasma", robust=True, transform=_decibels),
}


def colour_limits(values: np.ndarray, colouring: Colouring) -> tuple[float, float]:
    if values.size == 0:
        return (-1.0, 1.0) if colouring.symmetric else (0.0, 1.0)
    if colouring.symmetric:
        reach = max(float(np.max(np.abs(values))), 0.1)
        return -reach, reach
    low, high = (np.percentile(values, [1, 99]) if colouring.robust
                 else (np.min(values), np.max(values)))
    low, high = float(low), float(high)
    if high - low < 1e-4 * max(1.0, abs(low), abs(high)):
        # A field constant up to float rounding gets one colour and a readable colour bar.
        middle = (low + high) / 2
        low, high = middle - 0.5, middle + 0.5
    return low, high


def render(frame, colour: str, source_name: str, number: int):
    """The image of one frame as a matplotlib Figure (no display needed)."""
    from matplotlib.figure import Figure

    colouring = COLOURINGS[colour]
    table = point_table(frame)
    values = table[colouring.column].astype(np.float64)
    if colouring.transform is not None:
        values = colouring.transform(values)
    low, high = colour_limits(values, colouring)
    size = float(np.clip(4e4 / max(values.size, 1), 0.3, 16.0))  # marker area in points^2

    figure = Figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI, layout="constrained")
    top, side = figure.subplots(1, 2)
    for axes, (vertical, name) in ((top, ("y", "bird's-eye view")), (side, ("z", "side view"))):
        drawn = axes.scatter(table["x"], table[vertical], c=values, s=size, cmap=colouring.colour_map,
                             vmin=low, vmax=high, linewidths=0)
        axes.plot([0.0], [0.0], marker=">", color="black", markersize=7)  # the sensor
        axes.set_aspect("equal", adjustable="datalim")
        axes.set_xlabel("x (m)")
        axes.set_ylabel(f"{vertical} (m)")
        axes.set_title(name)
        axes.grid(True, linewidth=0.3, alpha=0.5)
    figure.colorbar(drawn, ax=[top, side], label=colouring.label, shrink=0.9)
    figure.suptitle(f"{source_name}: frame {frame.frame_index} (no. {number})   "
                    f"{utc_text(frame.timestamp_ns, 3)}   "
                    f"{frame.n_valid_points:,} valid of {frame.n_points:,} points   {frame.device_id}")
    return figure


def save_png(figure, path: Path, inputs: Iterable[Path] = ()) -> None:
    with atomic_file(path, inputs) as temporary:
        figure.savefig(temporary, format="png")


def open_source(args: argparse.Namespace, resources: ExitStack) -> FrameSource:
    if args.live:
        stop = resources.enter_context(StopSignals())
        return LiveFrames(resources.enter_context(
            LiveSensor(args.live, stop, not args.no_start, args.fps, args.hfov)))
    return RecordingFrames(args.file, keep_invalid=True)  # invalid points count in the title


def run_foxglove(args: argparse.Namespace) -> int:
    """Every frame of SOURCE onto Foxglove's live WebSocket server until the source ends or a
    signal comes."""
    from pelion_cli.foxglove_server import FoxgloveServer
    from pelion_cli.publish import frame_source, is_recording, send_frames

    try:
        with StopSignals() as stop, ExitStack() as resources:
            server = resources.enter_context(FoxgloveServer(args.topic, args.frame_id, args.color,
                                                            args.host, args.port))
            print(f"Foxglove live view at {server.url}: in Foxglove, Open connection > "
                  f"Foxglove WebSocket, then a 3D panel with topic {args.topic}", flush=True)
            send_frames(frame_source(args, stop, resources), server, stop, recording=is_recording(args.source))
    except (OSError, RuntimeError, ValueError, LiveError) as error:
        return fail("view", error)
    return 0


def run(args: argparse.Namespace) -> int:
    if args.foxglove:
        return run_foxglove(args)
    output = Path(args.output) if args.output else None
    inputs = [Path(name) for name in (args.file, args.live) if name is not None]
    try:
        with cleanup_on_sigterm(), ExitStack() as resources:  # live: SIGTERM stops at a frame
            return draw(open_source(args, resources), args, output, inputs)
    except BrokenPipeError:
        raise  # a reader of the paths that went away ends the program quietly
    except (OSError, LookupError, LiveError) as error:
        return fail("view", error)
    except DamagedRecording as damage:  # the frames before it were drawn
        return fail("view", damage, EXIT_DAMAGED)


def draw(source: FrameSource, args: argparse.Namespace, output: Optional[Path],
         inputs: Iterable[Path]) -> int:
    chosen = selection(args, default_first=True)
    with Progress(chosen.count(source.count()), "Drawing",
                  enabled=None if chosen.frame is None else False) as bar:
        for number, frame in chosen.apply(source):
            path = frame_output(output, Path(f"{source.name}.png"), number,
                                single=chosen.frame is not None)
            save_png(render(frame, args.color, source.name, number), path, inputs)
            print(path, flush=True)
            bar.update()
    return 0


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "view",
        help="draw frames of a recording as PNG images (bird's-eye and side view)",
        description=__doc__,
        epilog="examples:\n"
               "  pelion view run.000.pleo                          # first frame: run.000_000000.png\n"
               "  pelion view run.000.pleo --frame 40 --color velocity -o moving.png\n"
               "  pelion view run.000.pleo --every 10 -o frames/run.png   # frames/run_000000.png, ...\n"
               "  pelion view --live sensor.json -o now.png              # the first live frame\n"
               "  pelion view --live sensor.json --every 10 -o live/f.png # until Ctrl+C\n"
               "  pelion view --foxglove sensor.json --color velocity     # live in Foxglove\n"
               "  pelion view --foxglove run.000.pleo --loop --port 8766",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", nargs="?", metavar="FILE | SOURCE",
                        help="a recording file (.bin or .pleo); with --foxglove, any SOURCE")
    parser.add_argument("--live", metavar="CONFIG",
                        help="draw frames of a live sensor, with the client of this JSON configuration file")
    add_selection(parser)
    parser.add_argument("--color", choices=sorted(COLOURINGS), default="range",
                        help="the field that colours the points (default: range)")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="image file; with --every, frame numbers are added to its name "
                             "(default: FILE's name, or \"live\", with the frame number, in this directory)")
    foxglove = parser.add_argument_group(
        "Foxglove", "--foxglove SOURCE serves the frames of SOURCE live to the Foxglove app: a client\n"
                    "configuration (.json), a recording (paced: --rate, --loop) or a multicast\n"
                    "GROUP:PORT (--interface). A live frame that comes while the last one is still\n"
                    "going out is dropped and counted; the counters show once a second.")
    foxglove.add_argument("--foxglove", action="store_true",
                          help="serve SOURCE on Foxglove's WebSocket server instead of drawing images")
    foxglove.add_argument("--host", default="127.0.0.1",
                          help="the address to listen on (default: 127.0.0.1, this host only; "
                               "0.0.0.0 for every host)")
    foxglove.add_argument("--port", type=whole_number(0, 65535), default=8765,
                          help="the port to listen on (default: 8765, Foxglove's; 0 for any free one)")
    foxglove.add_argument("--topic", default="/basalt/points",
                          help="the channel's topic (default: /basalt/points)")
    foxglove.add_argument("--frame-id", default="basalt", help="the clouds' frame (default: basalt)")
    add_source_options(parser)

    def check(args: argparse.Namespace) -> None:
        if args.foxglove:
            if args.file is None or args.live is not None:
                parser.error("--foxglove takes one SOURCE: a configuration, a recording or GROUP:PORT")
            if args.output is not None or args.frame is not None or args.every is not None:
                parser.error("--foxglove serves every frame: -o, --frame and --every draw images")
            args.source = args.file
        elif (args.file is None) == (args.live is None):
            parser.error("give either a recording FILE or --live CONFIG")
        else:
            dests = {option: option[2:].replace("-", "_") for option in FOXGLOVE_ONLY}
            given = [option for option, dest in dests.items() if getattr(args, dest) != parser.get_default(dest)]
            if given:
                parser.error(f"{', '.join(given)}: only with --foxglove")
        check_live_options(args, parser)

    parser.set_defaults(run=run, check=check)
