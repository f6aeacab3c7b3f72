"""Argument parsing shared by the subcommands."""

from __future__ import annotations

import argparse
import sys
from typing import NoReturn

from pelion_cli.frames import Selection


class Parser(argparse.ArgumentParser):
    """Reports a bad option in one line on standard error and exits with 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def one_line(error: BaseException) -> str:
    text = str(error)
    if isinstance(error, OSError) and error.strerror:  # without the "[Errno 2]" prefix
        text = error.strerror + (f": {error.filename}" if error.filename else "")
    return "; ".join(line.strip() for line in text.splitlines() if line.strip())


def fail(command: str, error: BaseException, status: int = 1) -> int:
    print(f"pelion {command}: {one_line(error)}", file=sys.stderr)
    return status


def _number(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be at least {least}, not {text}")
    return value


def positive_int(text: str) -> int:
    return _number(text, 1)


def non_negative_int(text: str) -> int:
    return _number(text, 0)


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text}")
    return value


def add_selection(parser: argparse.ArgumentParser) -> None:
    """--frame N | --every K; `selection(args)` turns them into a Selection."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--frame", type=non_negative_int, metavar="N",
                       help="only frame N, counted from 0 in file order")
    group.add_argument("--every", type=positive_int, metavar="K",
                       help="every K-th frame, starting with the first")


def selection(args: argparse.Namespace, default_first: bool = False) -> Selection:
    if args.frame is None and args.every is None and default_first:
        return Selection(frame=0)
    return Selection(frame=args.frame, every=args.every or 1)
