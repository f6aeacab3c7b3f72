"""`pelion serve`: stream frames to points clients as 32-point point groups.

The producer is the native program `pelion-serve` (see native_program for how
it is found; PELION_SERVE overrides the search). It streams a recording file,
or a synthetic test pattern, unicast or to a multicast group at a chosen number
of point groups per second; `pelion serve --help` shows its options.
"""

from __future__ import annotations

import argparse

from pelion_cli.native_program import NativeProgram

PROGRAM = NativeProgram("serve", "pelion-serve", "PELION_SERVE")


def register(subcommands: argparse._SubParsersAction) -> None:
    PROGRAM.register(
        subcommands,
        help="stream a recording as point groups to points clients (see `pelion serve --help`)",
    )
