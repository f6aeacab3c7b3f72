"""Progress on standard error: a bar, or a line of live figures; drawn in place only on a
terminal."""

from __future__ import annotations

import time
from typing import Optional

from rich.console import Console
from rich.live import Live
from rich.progress import (BarColumn, MofNCompleteColumn, Progress as RichProgress, TaskProgressColumn,
                           TextColumn, TimeElapsedColumn, TimeRemainingColumn)
from rich.text import Text


class Progress:
    """`with Progress(total, "Reading") as bar: bar.update()`.

    With an unknown total (None) it shows a running count. Nothing is drawn when the console
    is not a terminal, so output piped to a file stays clean.
    """

    def __init__(self, total: Optional[int], label: str, console: Optional[Console] = None,
                 enabled: Optional[bool] = None) -> None:
        console = console if console is not None else Console(stderr=True)
        self._bar = RichProgress(
            TextColumn("{task.description}"), BarColumn(), TaskProgressColumn(),
            MofNCompleteColumn(), TimeElapsedColumn(), TimeRemainingColumn(),
            console=console, disable=not (console.is_terminal if enabled is None else enabled),
        )
        self._task = self._bar.add_task(label, total=total)

    def __enter__(self) -> Progress:
        self._bar.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._bar.stop()

    def update(self, count: int = 1) -> None:
        self._bar.advance(self._task, count)


class StatusLine:
    """One line of live figures on standard error, redrawn in place on a terminal; elsewhere
    written as a plain line every `plain_every_s` seconds, so logs of long runs stay short.

    `with StatusLine() as line: line.show("...")`
    """

    def __init__(self, console: Optional[Console] = None, plain_every_s: float = 10.0) -> None:
        self._console = console if console is not None else Console(stderr=True)
        self._live = (Live(console=self._console, refresh_per_second=4, transient=False)
                      if self._console.is_terminal else None)
        self._plain_every_s = plain_every_s
        self._last_plain: Optional[float] = None

    def __enter__(self) -> StatusLine:
        if self._live is not None:
            self._live.start()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._live is not None:
            self._live.stop()

    def show(self, text: str, force: bool = False) -> None:
        if self._live is not None:
            self._live.update(Text(text))
            return
        now = time.monotonic()
        if force or self._last_plain is None or now - self._last_plain >= self._plain_every_s:
            self._last_plain = now
            print(text, file=self._console.file, flush=True)
