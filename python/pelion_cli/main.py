"""The `pelion` command: one entry point whose subcommands grow with the library."""

from __future__ import annotations

import argparse
import sys

from pelion_cli import __version__, export, info, monitor, play, publish, record, serve, simulate, view
from pelion_cli.arguments import Parser


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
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


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 0
    if hasattr(args, "check"):
        args.check(args)  # combinations of options the parser cannot see
    try:
        return int(args.run(args) or 0)
    except KeyboardInterrupt:
        return 130  # output files under way were removed on the way out


if __name__ == "__main__":
    sys.exit(main())
