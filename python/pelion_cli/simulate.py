"""`pelion simulate`: a simulated Basalt sensor in this terminal.

The simulator is the native program `pelion-sim`; this subcommand finds it and
runs it in place of the Python process, passing every argument through
(`pelion simulate --help` shows its options).
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import sysconfig
from pathlib import Path

BINARY = "pelion-sim"
# Names the program to run, overriding the search.
OVERRIDE_VARIABLE = "PELION_SIM"


def candidates() -> list[Path]:
    """Where `pelion-sim` may be, in the order they are tried."""
    paths = [
        # Installed from the wheel: its scripts directory, next to the `pelion` command.
        Path(sysconfig.get_path("scripts")) / BINARY,
        Path(sys.argv[0]).resolve().parent / BINARY,
    ]
    on_path = shutil.which(BINARY)
    if on_path:
        paths.append(Path(on_path))
    # Run from a source checkout: the build tree's programs.
    paths.append(Path(__file__).resolve().parents[2] / "build" / "bin" / BINARY)
    return paths


def locate() -> Path | None:
    override = os.environ.get(OVERRIDE_VARIABLE)
    if override:
        return Path(override)
    for path in candidates():
        if path.is_file() and os.access(path, os.X_OK):
            return path
    return None


def run(args: argparse.Namespace) -> int:
    binary = locate()
    if binary is None:
        searched = "\n  ".join(str(p) for p in candidates())
        print(
            f"pelion simulate: cannot find the {BINARY} program; looked in\n  {searched}\n"
            f"Set {OVERRIDE_VARIABLE} to its path.",
            file=sys.stderr,
        )
        return 127
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execv(binary, [str(binary), *args.sim_args])
    except OSError as error:
        print(f"pelion simulate: cannot run {binary}: {error.strerror}", file=sys.stderr)
        return 126
    return 0  # not reached: execv replaced the process


def register(subcommands: argparse._SubParsersAction) -> None:
    parser = subcommands.add_parser(
        "simulate",
        help="run a simulated Basalt sensor (see `pelion simulate --help`)",
        # Every argument belongs to pelion-sim: none is taken for an option of this parser.
        add_help=False,
        prefix_chars="+",
    )
    parser.add_argument("sim_args", nargs=argparse.REMAINDER)
    parser.set_defaults(run=run)
