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


def full_text(error: BaseException) -> str:
    """The error's text; where the library raised it with its whole chain of reasons as its cause
    (BasaltConfig.from_json: "Failed to parse config file: x.json" caused by "Failed to parse
    config file: x.json: sdl: unknown field ..."), that chain."""
    text = str(error)
    cause = error.__cause__
    if cause is not None and str(cause).startswith(text):
        return str(cause)
    return text


def one_line(error: BaseException) -> str:
    text = full_text(error)
    if isinstance(error, OSError) and error.strerror:  # without the "[Errno 2]" prefix
        text = error.strerror + (f": {error.filename}" if error.filename else "")
    return "; ".join(line.strip() for line in text.splitlines() if line.strip())


def fail(command: str, error: BaseException, status: int = 1) -> int:
    if isinstance(error, BrokenPipeError):
        raise error  # output into a closed pipe ends the command quietly (see main)
    print(f"pelion {command}: {one_line(error)}", file=sys.stderr)
    return status


# The subcommand being run (main sets it), for the messages of code that commands share.
running_command = ""


def warn(text: str) -> None:
    """One line on standard error: "pelion <command>: warning: <text>"."""
    print(f"pelion {running_command}: warning: {text}", file=sys.stderr, flush=True)


def whole_number(least: int, most: int | None = None):
    """An argument type: a whole number from `least` to `most`, which is where the value still
    fits what it becomes (a 32-bit frame count, a 64-bit count of MiB); beyond it the option is
    refused like any other bad option, in one line with status 2."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, not {text}")
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"must be at most {most}, not {text}")
        return value

    return parse


positive_int = whole_number(1)
non_negative_int = whole_number(0)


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
