"""`pelion simulate`: a simulated Basalt sensor in this terminal.

The simulator is the native program `pelion-sim` (see native_program for how it
is found; PELION_SIM overrides the search); `pelion simulate --help` shows its
options.
"""

from __future__ import annotations

import argparse

from pelion_cli.native_program import NativeProgram

PROGRAM = NativeProgram("simulate", "pelion-sim", "PELION_SIM")


def register(subcommands: argparse._SubParsersAction) -> None:
    PROGRAM.register(
        subcommands, help="run a simulated Basalt sensor (see `pelion simulate --help`)"
    )
