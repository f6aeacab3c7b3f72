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

Files are written under a temporary name and renamed when complete, so a failure leaves no
partial file behind; an existing output file is replaced, an existing bag is not.
"""

from __future__ import annotations

import argparse
import calendar
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Iterator

import numpy as np

from pelion_cli import __version__ as VERSION
from pelion_cli.arguments import add_selection, fail, selection
from pelion_cli.frames import POINT_COLUMNS, FrameSource, RecordingFrames, point_table
from pelion_cli.output import atomic_directory, atomic_file, frame_output
from pelion_cli.progress import Progress

POINT_DTYPE = np.dtype(list(POINT_COLUMNS))
TOPIC = "/pelion/points"
LAS_SCALE = 1e-4  # metres per coordinate unit: 0.1 mm, and +-214 km of reach

Counts = tuple[int, int]  # frames and points written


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
    return count, len(points)


def write_npz(path: Path, frames: Iterable) -> Counts:
    count, points = _gather(frames)
    with open(path, "wb") as stream:
        np.savez(stream, **{name: points[name] for name in POINT_DTYPE.names})
    return count, len(points)


CSV_FORMATS = {np.dtype(np.float32): "%.9g", np.dtype(np.float64): "%.17g"}  # exact round trips


def write_csv(path: Path, frames: Iterable) -> Counts:
    line = ",".join(CSV_FORMATS.get(POINT_DTYPE[name], "%d") for name in POINT_DTYPE.names) + "\n"
    count = points = 0
    with open(path, "w", newline="") as stream:
        stream.write(",".join(POINT_DTYPE.names) + "\n")
        for record in records(frames):
            # One format per line over Python lists: several times faster than numpy.savetxt.
            columns = [record[name].tolist() for name in POINT_DTYPE.names]
            stream.write("".join(line % row for row in zip(*columns)))
            count, points = count + 1, points + len(record)
    return count, points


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


def write_las(path: Path, frames: Iterable) -> Counts:
    import laspy

    header = laspy.LasHeader(point_format=6, version="1.4")
    header.offsets = np.zeros(3)
    header.scales = np.full(3, LAS_SCALE)
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    header.generating_software = f"pelion {VERSION}"
    extra = [name for name in POINT_DTYPE.names if name not in ("x", "y", "z", "time")]
    header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=POINT_DTYPE[name]) for name in extra])
    count = points = 0
    with laspy.open(str(path), mode="w", header=header, do_compress=False) as writer:
        for record in records(frames):
            las = laspy.ScaleAwarePointRecord.zeros(len(record), header=header)
            las.x, las.y, las.z = record["x"], record["y"], record["z"]
            las.gps_time = adjusted_gps_time(record["time"])
            las.return_number = np.ones(len(record), np.uint8)  # one return per point
            las.number_of_returns = np.ones(len(record), np.uint8)
            for name in extra:
                las[name] = record[name]
            writer.write_points(las)
            count, points = count + 1, points + len(record)
    return count, points


def write_bag(path: Path, frames: Iterable, frame_id: str = "pelion") -> Counts:
    from rosbags.rosbag2 import StoragePlugin, Writer, WriterError
    from rosbags.typesys import Stores, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    count = points = 0
    try:
        with Writer(path, version=8, storage_plugin=StoragePlugin.MCAP) as bag:
            connection = bag.add_connection(TOPIC, "sensor_msgs/msg/PointCloud2", typestore=store)
            for frame in frames:
                try:  # the library's encoder: the same messages as `pelion publish`
                    message = frame.to_point_cloud2(frame_id=frame_id)
                except ValueError as error:
                    raise OSError(f"frame {frame.frame_index}: {error}") from None
                bag.write(connection, frame.timestamp_ns, message)
                count, points = count + 1, points + frame.n_valid_points
    except WriterError as error:
        raise OSError(f"cannot write the bag: {error}") from error
    return count, points


@dataclass(frozen=True)
class Format:
    suffix: str  # of the default output name
    write: Callable[..., Counts]  # (path, frames, **options)
    directory: bool = False  # the output is a directory, not a file


FORMATS = {
    "ply": Format(".ply", write_ply),
    "las": Format(".las", write_las),
    "csv": Format(".csv", write_csv),
    "npz": Format(".npz", write_npz),
    "mcap": Format("_bag", write_bag, directory=True),
}


def write_output(format: Format, path: Path, frames: Iterable, **options) -> Counts:
    """Writes under a temporary name and renames when complete."""
    with (atomic_directory if format.directory else atomic_file)(path) as temporary:
        return format.write(temporary, frames, **options)


def open_source(args: argparse.Namespace) -> FrameSource:
    return RecordingFrames(args.file)


def run(args: argparse.Namespace) -> int:
    format = FORMATS[args.format]
    options = {"frame_id": args.frame_id} if args.format == "mcap" else {}
    output = Path(args.output) if args.output else None
    try:
        source = open_source(args)
        chosen = selection(args)
        default = Path(f"{source.name}{format.suffix}")
        with Progress(chosen.count(source.count()), "Exporting",
                      enabled=None if chosen.frame is None else False) as bar:
            if args.per_frame:
                for number, frame in chosen.apply(source):
                    path = frame_output(output, default, number, single=chosen.frame is not None)
                    report(path, *write_output(format, path, [frame], **options))
                    bar.update()
            else:
                def counted(frames: Iterable) -> Iterator:
                    for _, frame in frames:
                        yield frame
                        bar.update()

                path = output or default
                report(path, *write_output(format, path, counted(chosen.apply(source)), **options))
    except (OSError, LookupError) as error:
        return fail("export", error)
    return 0


def report(path: Path, frames: int, points: int) -> None:
    print(f"{path}: {frames} frame{'' if frames == 1 else 's'}, {points:,} points", flush=True)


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
