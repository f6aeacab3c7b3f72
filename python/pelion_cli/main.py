"""The `pelion` command: one entry point whose subcommands grow with the library."""

from __future__ import annotations

import argparse
import sys

from pelion_cli import info, play, serve, simulate

VERSION = "0.17.1"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pelion",
        description="Tools for the Basalt lidar host library (pelion_api).",
    )
    parser.add_argument("--version", action="version", version=f"pelion {VERSION}")
    subcommands = parser.add_subparsers(dest="command", metavar="COMMAND")
    simulate.register(subcommands)
    info.register(subcommands)
    play.register(subcommands)
    serve.register(subcommands)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 0
    return int(args.run(args) or 0)


if __name__ == "__main__":
    sys.exit(main())
