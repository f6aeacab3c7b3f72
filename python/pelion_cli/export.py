"""`pelion export FILE --format ply|las|csv|npz|mcap`: the valid points of a recording for
other tools.

Every valid point is written with its fields: frame_index, x, y, z (metres, sensor
coordinates), range (m), radial_vel (m/s), reflectance (calibrated), snr (linear),
noise_mean_estimate, min_ramp_snr, azimuth_idx, elevation_idx and time (seconds since the
Unix epoch). One file holds all chosen frames, or --per-frame writes one file per frame.

  ply   binary PLY, one vertex element with a property per field (CloudCompare, Open3D, PCL)
  las   LAS 1.4, point format 6, coordinates to 0.1 mm; time as adjusted standard GPS time in
        gps_time, every other field an extra-bytes dimension
  csv   a header line, then one line per point
  npz   NumPy, one array per field (numpy.load)
  mcap  a ROS 2 bag (a directory with metadata.yaml and an MCAP file) with one
        sensor_msgs/msg/PointCloud2 per frame on /pelion/points, stamped with the frame time,
        for ros2 bag play and Foxglove; its points are those `pelion publish` sends (x, y, z,
        radial_vel, snr, intensity = reflectance, noise_mean_estimate, min_ramp_snr, time in
        seconds after the stamp, range, ring = elevation index, azimuth_idx, drop_reason)

Files are written under a temporary name and renamed when complete, so a failure, Ctrl-C or
SIGTERM leaves no partial file behind; missing folders are created; an existing output file is
replaced, an existing bag is not, and an output that is the recording itself is refused.

Values a format cannot hold: LAS leaves out points whose coordinates are not finite or lie
beyond +-214,748 m and counts them in one warning line; a bag refuses a frame timed before
1970 or after 2038-01-19 03:14:07 UTC (ROS time has 32-bit seconds) and the export fails.
NaN and infinities are written as they are where the format holds them (PLY, CSV, NumPy, bag).
A damaged recording is exported up to the damage, which is then named; the status is then 3.
"""

from __future__ import annotations

import argparse
import calendar
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Iterator, Optional

import numpy as np

from pelion_cli import __version__ as VERSION
from pelion_cli.arguments import add_selection, fail, selection
from pelion_cli.frames import (POINT_COLUMNS, FrameSource, FramesBeforeDamage, RecordingFrames,
                               point_table, utc_text)
from pelion_cli.output import atomic_directory, atomic_file, cleanup_on_sigterm, frame_output
from pelion_cli.progress import Progress
from pelion_cli.recording_file import EXIT_DAMAGED

POINT_DTYPE = np.dtype(list(POINT_COLUMNS))
TOPIC = "/pelion/points"
LAS_SCALE = 1e-4  # metres per coordinate unit: 0.1 mm, and +-214 km of reach
LAS_UNITS = (-2**31, 2**31 - 1)  # coordinates are signed 32-bit counts of LAS_SCALE


class CannotHold(Exception):
    """A frame the output format cannot represent; the export fails with this text."""


@dataclass
class Counts:
    frames: int = 0
    points: int = 0  # written
    left_out: int = 0  # points the format cannot hold

    def add(self, other: Counts) -> None:
        self.frames += other.frames
        self.points += other.points
        self.left_out += other.left_out


def records(frames: Iterable) -> Iterator[np.ndarray]:
    """Each frame's valid points as one structured array of POINT_DTYPE."""
    for frame in frames:
        table = point_table(frame)
        record = np.empty(len(table["x"]), dtype=POINT_DTYPE)
        for name in POINT_DTYPE.names:
            record[name] = table[name]
        yield record


def _gather(frames: Iterable) -> tuple[int, np.ndarray]:
    parts = list(records(frames))
    return len(parts), np.concatenate(parts) if parts else np.empty(0, dtype=POINT_DTYPE)


def write_ply(path: Path, frames: Iterable) -> Counts:
    from plyfile import PlyData, PlyElement

    count, points = _gather(frames)
    PlyData([PlyElement.describe(points, "vertex")], text=False, byte_order="<",
            comments=[f"pelion {VERSION}: valid points, x y z in metres"]).write(str(path))
    return Counts(count, len(points))


def write_npz(path: Path, frames: Iterable) -> Counts:
    count, points = _gather(frames)
    with open(path, "wb") as stream:
        np.savez(stream, **{name: points[name] for name in POINT_DTYPE.names})
    return Counts(count, len(points))


CSV_FORMATS = {np.dtype(np.float32): "%.9g", np.dtype(np.float64): "%.17g"}  # exact round trips


def write_csv(path: Path, frames: Iterable) -> Counts:
    line = ",".join(CSV_FORMATS.get(POINT_DTYPE[name], "%d") for name in POINT_DTYPE.names) + "\n"
    counts = Counts()
    with open(path, "w", newline="") as stream:
        stream.write(",".join(POINT_DTYPE.names) + "\n")
        for record in records(frames):
            # One format per line over Python lists: several times faster than numpy.savetxt.
            # NaN and infinities come out as nan, inf and -inf, which float() reads back.
            columns = [record[name].tolist() for name in POINT_DTYPE.names]
            stream.write("".join(line % row for row in zip(*columns)))
            counts.add(Counts(1, len(record)))
    return counts


# GPS time runs ahead of UTC by the leap seconds inserted since its epoch (1980-01-06): the
# first day of each new offset, 1 to 18 seconds. None has been announced since 2017.
_LEAP_DAYS = [(1981, 7), (1982, 7), (1983, 7), (1985, 7), (1988, 1), (1990, 1), (1991, 1),
              (1992, 7), (1993, 7), (1994, 7), (1996, 1), (1997, 7), (1999, 1), (2006, 1),
              (2009, 1), (2012, 7), (2015, 7), (2017, 1)]
_LEAP_STARTS = np.array([calendar.timegm((year, month, 1, 0, 0, 0)) for year, month in _LEAP_DAYS],
                        dtype=np.float64)
_GPS_EPOCH_UNIX = 315_964_800


def adjusted_gps_time(unix_seconds: np.ndarray) -> np.ndarray:
    """LAS "adjusted standard GPS time": GPS seconds since the GPS epoch, less 1e9."""
    leap = np.searchsorted(_LEAP_STARTS, unix_seconds, side="right")
    return unix_seconds - _GPS_EPOCH_UNIX + leap - 1e9


def las_holds(record: np.ndarray) -> np.ndarray:
    """Where the coordinates fit LAS's scaled 32-bit integers: finite and within reach."""
    xyz = np.stack([record["x"], record["y"], record["z"]]).astype(np.float64)
    with np.errstate(invalid="ignore"):
        units = np.round(xyz / LAS_SCALE)
        return np.all((units >= LAS_UNITS[0]) & (units <= LAS_UNITS[1]), axis=0)  # NaN: False


def write_las(path: Path, frames: Iterable) -> Counts:
    import laspy

    header = laspy.LasHeader(point_format=6, version="1.4")
    header.offsets = np.zeros(3)
    header.scales = np.full(3, LAS_SCALE)
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    header.generating_software = f"pelion {VERSION}"
    extra = [name for name in POINT_DTYPE.names if name not in ("x", "y", "z", "time")]
    header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=POINT_DTYPE[name]) for name in extra])
    counts = Counts()
    with laspy.open(str(path), mode="w", header=header, do_compress=False) as writer:
        for record in records(frames):
            held = record[las_holds(record)]
            las = laspy.ScaleAwarePointRecord.zeros(len(held), header=header)
            las.x, las.y, las.z = held["x"], held["y"], held["z"]
            las.gps_time = adjusted_gps_time(held["time"])
            las.return_number = np.ones(len(held), np.uint8)  # one return per point
            las.number_of_returns = np.ones(len(held), np.uint8)
            for name in extra:
                las[name] = held[name]
            writer.write_points(las)
            counts.add(Counts(1, len(held), len(record) - len(held)))
    return counts


# What builtin_interfaces/Time holds (int32 seconds, uint32 nanoseconds) and, of that, what a
# bag's unsigned nanosecond log time holds: from the Unix epoch to 2038-01-19 03:14:07 UTC.
ROS_TIME_NS = (0, (2**31 - 1) * 1_000_000_000 + 999_999_999)


def ros_stamp(frame) -> int:
    """The frame time in nanoseconds, refused when a bag cannot hold it."""
    stamp = frame.timestamp_ns
    if not ROS_TIME_NS[0] <= stamp <= ROS_TIME_NS[1]:
        raise CannotHold(f"the frame with index {frame.frame_index} is timed {utc_text(stamp)}; "
                         f"a ROS 2 bag holds times from {utc_text(ROS_TIME_NS[0], 0)} "
                         f"to {utc_text(ROS_TIME_NS[1], 0)}")
    return stamp


def write_bag(path: Path, frames: Iterable, frame_id: str = "pelion") -> Counts:
    from rosbags.rosbag2 import StoragePlugin, Writer, WriterError
    from rosbags.typesys import Stores, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    counts = Counts()
    try:
        with Writer(path, version=8, storage_plugin=StoragePlugin.MCAP) as bag:
            connection = bag.add_connection(TOPIC, "sensor_msgs/msg/PointCloud2", typestore=store)
            for frame in frames:
                stamp = ros_stamp(frame)
                # the library's encoder: the same messages as `pelion publish`
                bag.write(connection, stamp, frame.to_point_cloud2(frame_id=frame_id))
                counts.add(Counts(1, frame.n_valid_points))
    except WriterError as error:
        raise OSError(f"cannot write the bag: {error}") from error
    return counts


@dataclass(frozen=True)
class Format:
    suffix: str  # of the default output name
    write: Callable[..., Counts]  # (path, frames, **options)
    directory: bool = False  # the output is a directory, not a file
    left_out: Optional[str] = None  # which points the format leaves out, when it leaves any out


FORMATS = {
    "ply": Format(".ply", write_ply),
    "las": Format(".las", write_las,
                  left_out=f"LAS holds only finite coordinates within "
                           f"+-{LAS_UNITS[1] * LAS_SCALE:,.4f} m (0.1 mm steps)"),
    "csv": Format(".csv", write_csv),
    "npz": Format(".npz", write_npz),
    "mcap": Format("_bag", write_bag, directory=True),
}


def write_output(format: Format, path: Path, frames: Iterable, inputs: Iterable[Path],
                 **options) -> Counts:
    """Writes under a temporary name and renames when complete; `inputs` are not replaced."""
    with (atomic_directory if format.directory else atomic_file)(path, inputs) as temporary:
        return format.write(temporary, frames, **options)


def open_source(args: argparse.Namespace) -> FrameSource:
    return RecordingFrames(args.file)


def run(args: argparse.Namespace) -> int:
    format = FORMATS[args.format]
    options = {"frame_id": args.frame_id} if args.format == "mcap" else {}
    output = Path(args.output) if args.output else None
    total = Counts()
    try:
        with cleanup_on_sigterm():
            source = open_source(args)
            chosen = selection(args)
            default = Path(f"{source.name}{format.suffix}")
            inputs = [Path(args.file)]
            frames = FramesBeforeDamage(chosen.apply(source))
            with Progress(chosen.count(source.count()), "Exporting",
                          enabled=None if chosen.frame is None else False) as bar:
                if args.per_frame:
                    for number, frame in frames:
                        path = frame_output(output, default, number, single=chosen.frame is not None)
                        total.add(report(path, write_output(format, path, [frame], inputs, **options)))
                        bar.update()
                else:
                    def counted(pairs: Iterable) -> Iterator:
                        for _, frame in pairs:
                            yield frame
                            bar.update()

                    path = output or default
                    total.add(report(path, write_output(format, path, counted(frames), inputs,
                                                        **options)))
    except BrokenPipeError:
        raise  # a reader of the report that went away ends the program quietly
    except (OSError, LookupError, CannotHold) as error:
        return fail("export", error)
    if total.left_out:
        print(f"pelion export: warning: {total.left_out:,} point{'' if total.left_out == 1 else 's'} "
              f"left out: {format.left_out}", file=sys.stderr)
    if frames.damage is not None:
        return fail("export", frames.damage, EXIT_DAMAGED)
    return 0


def report(path: Path, counts: Counts) -> Counts:
    frames = f"{counts.frames} frame{'' if counts.frames == 1 else 's'}"
    print(f"{path}: {frames}, {counts.points:,} points", flush=True)
    return counts


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "export",
        help="write the points of a recording as PLY, LAS, CSV, NumPy or a ROS 2 bag",
        description=__doc__,
        epilog="examples:\n"
               "  pelion export run.000.pleo --format ply                 # run.000.ply, every frame\n"
               "  pelion export run.000.pleo --format las --frame 40 -o wall.las\n"
               "  pelion export run.000.pleo --format csv --per-frame --every 10 -o csv/run.csv\n"
               "  pelion export run.000.pleo --format mcap -o run_bag      # ros2 bag play run_bag",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", help="a recording file (.bin or .pleo)")
    parser.add_argument("--format", required=True, choices=list(FORMATS), help="the output format")
    add_selection(parser)
    parser.add_argument("--per-frame", action="store_true",
                        help="one file per frame, its number added to the name (not for mcap)")
    parser.add_argument("--frame-id", default="pelion",
                        help="mcap: the frame_id of the PointCloud2 headers (default: pelion)")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="output file (a directory for mcap); default: FILE's name with the "
                             "format's extension (mcap: _bag), in this directory")

    def check(args: argparse.Namespace) -> None:
        if args.per_frame and FORMATS[args.format].directory:
            parser.error("--per-frame does not apply to mcap: one bag holds all frames")

    parser.set_defaults(run=run, check=check)
