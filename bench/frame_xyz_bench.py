"""Time PelionFrame's array methods on the 23,040-point test frame against NumPy doing the same
from the zero-copy point_records view, alternating the two (A, B, A, B...) in one run.

    .venv/bin/python bench/frame_xyz_bench.py [--pairs N] [--json PATH]

Each pair times one round of calls of the reference, then one of the measured method; the
figure is the median over pairs of reference time / measured time, with its 10th and 90th
percentiles. --json writes the figures in the format bench/report.py reads.
"""

import argparse
import json
import statistics
import time

import numpy as np
from numpy.lib import recfunctions

import pelion_api


def gather_xyz(records):
    """NumPy's own way to a dense (N, 3) array from the record view: the x, y, z fields as one
    strided view, gathered into contiguous memory."""
    return np.ascontiguousarray(recfunctions.structured_to_unstructured(records[["x", "y", "z"]]))


def gather_valid_xyz(records):
    return gather_xyz(records[records["drop_reason"] == 1])


def round_seconds(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def paired(reference, measured, pairs, number):
    ratios, measured_times, reference_times = [], [], []
    for _ in range(pairs):
        reference_times.append(round_seconds(reference, number))
        measured_times.append(round_seconds(measured, number))
        ratios.append(reference_times[-1] / measured_times[-1])
    deciles = statistics.quantiles(ratios, n=10)
    return {
        "value": statistics.median(measured_times) * 1e6,
        "reference_value": statistics.median(reference_times) * 1e6,
        "ratio": statistics.median(ratios),
        "ratio_p10": deciles[0],
        "ratio_p90": deciles[-1],
        "pairs": pairs,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=31, help="alternated timing pairs")
    parser.add_argument("--number", type=int, default=50, help="calls per timed round")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()

    frame = pelion_api.create_test_frame(drop_center=True)
    records = frame.point_records
    np.testing.assert_array_equal(frame.xyz(), gather_xyz(records))
    np.testing.assert_array_equal(frame.valid_xyz(), gather_valid_xyz(records))
    figures = {
        "xyz": paired(lambda: gather_xyz(records), frame.xyz, args.pairs, args.number),
        "valid_xyz": paired(lambda: gather_valid_xyz(records), frame.valid_xyz, args.pairs,
                            args.number),
    }
    print(f"{frame.n_points} points ({frame.n_valid_points} valid), {args.pairs} pairs")
    for name, f in figures.items():
        print(f"PelionFrame.{name + '()':13s} {f['value']:7.1f} us/call; NumPy gather from "
              f"point_records {f['reference_value']:7.1f} us/call; x{f['ratio']:.2f} "
              f"(p10 {f['ratio_p10']:.2f}, p90 {f['ratio_p90']:.2f})")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
