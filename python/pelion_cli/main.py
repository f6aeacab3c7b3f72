"""The `pelion` command: one entry point whose subcommands grow with the library.

Exit status: 0 on success, 1 when a command fails (one line on standard error), 2 for a bad
option or a bare `pelion` (which prints the help), and 128 + the signal's number when a signal
ended a command, as a shell reports a program a signal ends: 130 for Ctrl+C (SIGINT), 143 for
SIGTERM, 141 when the output went into a closed pipe (`pelion monitor | head`), which ends a
command as quietly as it ends a Unix tool.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys

from pelion_cli import __version__


def build_parser() -> argparse.ArgumentParser:
    # Imported here, inside main's handling of Ctrl+C: the commands pull in NumPy and matplotlib.
    from pelion_cli import (arguments, export, info, monitor, play, publish, record, serve,
                            simulate, view)

    parser = arguments.Parser(
        prog="pelion",
        description="Tools for the Basalt lidar host library (pelion_api).",
        epilog="example:\n  pelion info run.000.pleo    # every command has --help with examples",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"pelion {__version__}")
    subcommands = parser.add_subparsers(dest="command", metavar="COMMAND")
    simulate.register(subcommands)
    info.register(subcommands)
    play.register(subcommands)
    view.register(subcommands)
    record.register(subcommands)
    monitor.register(subcommands)
    export.register(subcommands)
    serve.register(subcommands)
    publish.register(subcommands)
    return parser


def _run(argv: list[str] | None) -> int:
    from pelion_cli import arguments

    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    arguments.running_command = args.command
    if hasattr(args, "check"):
        args.check(args)  # combinations of options the parser cannot see
    return int(args.run(args) or 0)


def _quiet_closed_output() -> None:
    """Points standard output and error at /dev/null, so that the interpreter's last flush of
    what is still buffered for the closed pipe cannot fail again on the way out."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in (sys.stdout, sys.stderr):
        try:
            os.dup2(devnull, stream.fileno())
        except (OSError, ValueError):  # a stream already closed or without a descriptor
            pass
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    try:
        status = _run(argv)
        sys.stdout.flush()  # here, where a closed pipe is still caught
        return status
    except KeyboardInterrupt as interrupt:
        # Output files under way were completed or removed on the way out.
        return 128 + getattr(interrupt, "signal_number", signal.SIGINT)
    except BrokenPipeError:
        _quiet_closed_output()
        return 128 + signal.SIGPIPE


if __name__ == "__main__":
    sys.exit(main())
