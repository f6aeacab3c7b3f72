"""Subcommands that are native programs of the library.

Such a subcommand finds its program and runs it in place of the Python process,
passing every argument through, so the program's own `--help` is the
subcommand's help. The program is looked for, in this order:

1. the path in the subcommand's override variable (for example PELION_SERVE),
   when set;
2. the scripts directory of this Python environment, where wheels install it
   next to the `pelion` command;
3. the directory of the running `pelion` command;
4. the directories of PATH;
5. `build/bin` of the source checkout this package was imported from.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import sysconfig
from pathlib import Path


class NativeProgram:
    def __init__(self, subcommand: str, binary: str, override_variable: str) -> None:
        self.subcommand = subcommand
        self.binary = binary
        self.override_variable = override_variable

    def candidates(self) -> list[Path]:
        """Where the program may be, in the order they are tried (after the override)."""
        paths = [
            Path(sysconfig.get_path("scripts")) / self.binary,
            Path(sys.argv[0]).resolve().parent / self.binary,
        ]
        on_path = shutil.which(self.binary)
        if on_path:
            paths.append(Path(on_path))
        paths.append(Path(__file__).resolve().parents[2] / "build" / "bin" / self.binary)
        return paths

    def locate(self) -> Path | None:
        override = os.environ.get(self.override_variable)
        if override:
            return Path(override)
        for path in self.candidates():
            if path.is_file() and os.access(path, os.X_OK):
                return path
        return None

    def run(self, args: argparse.Namespace) -> int:
        binary = self.locate()
        name = f"pelion {self.subcommand}"
        if binary is None:
            searched = "\n  ".join(str(p) for p in self.candidates())
            print(
                f"{name}: cannot find the {self.binary} program; looked in\n  {searched}\n"
                f"Set {self.override_variable} to its path.",
                file=sys.stderr,
            )
            return 127
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            os.execv(binary, [str(binary), *args.program_args])
        except OSError as error:
            print(f"{name}: cannot run {binary}: {error.strerror}", file=sys.stderr)
            return 126
        return 0  # not reached: execv replaced the process

    def register(self, subcommands: argparse._SubParsersAction, help: str) -> None:
        parser = subcommands.add_parser(
            self.subcommand,
            help=help,
            # Every argument belongs to the program: none is taken for an option of this parser.
            add_help=False,
            prefix_chars="+",
        )
        parser.add_argument("program_args", nargs=argparse.REMAINDER)
        parser.set_defaults(run=self.run)
