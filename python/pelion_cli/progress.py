"""A one-line progress bar on standard error, drawn only on a terminal."""

from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    """`with Progress(total, "Reading") as bar: bar.update()` redraws at most ten times a second.

    With an unknown total (None) it shows a running count. Nothing is drawn when the stream is
    not a terminal, so output piped to a file stays clean.
    """

    WIDTH = 30
    INTERVAL = 0.1

    def __init__(self, total: int | None, label: str, stream: TextIO | None = None,
                 enabled: bool | None = None) -> None:
        self.total = total
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = self.stream.isatty() if enabled is None else enabled
        self.done = 0
        self._drawn_at = 0.0
        self._drawn = False

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def update(self, count: int = 1) -> None:
        self.done += count
        now = time.monotonic()
        if self.enabled and now - self._drawn_at >= self.INTERVAL:
            self._drawn_at = now
            self._draw()

    def line(self) -> str:
        if not self.total:
            return f"{self.label} {self.done}"
        fraction = min(self.done / self.total, 1.0)
        filled = int(fraction * self.WIDTH)
        bar = "#" * filled + "." * (self.WIDTH - filled)
        return f"{self.label} [{bar}] {fraction:4.0%} {self.done}/{self.total}"

    def _draw(self) -> None:
        self.stream.write("\r" + self.line())
        self.stream.flush()
        self._drawn = True

    def close(self) -> None:
        """Draws the final state and ends the line, when anything was drawn."""
        if self._drawn:
            self._draw()
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False
