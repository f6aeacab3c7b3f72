"""Time PelionFrame.xyz() on the 23,040-point test frame against numpy.copy of an array of the
same shape and dtype, in the same run.

    .venv/bin/python bench/frame_xyz_bench.py [--repeat N]
"""

import argparse
import timeit

import numpy as np

import pelion_api


def best_per_call(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15, help="timing rounds; the best is reported")
    parser.add_argument("--number", type=int, default=200, help="calls per round")
    args = parser.parse_args()

    frame = pelion_api.create_test_frame()
    reference = frame.xyz()
    results = {
        "PelionFrame.xyz()": best_per_call(frame.xyz, args.number, args.repeat),
        "PelionFrame.valid_xyz()": best_per_call(frame.valid_xyz, args.number, args.repeat),
        "numpy.copy (same shape)": best_per_call(lambda: np.copy(reference), args.number, args.repeat),
    }
    base = results["numpy.copy (same shape)"]
    print(f"{frame.n_points} points, array {reference.shape} {reference.dtype}")
    for name, seconds in results.items():
        print(f"{name:26s} {seconds * 1e6:8.1f} us/call  {seconds / base:5.2f} x numpy.copy")


if __name__ == "__main__":
    main()
