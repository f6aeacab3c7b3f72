"""A progress bar on standard error, drawn only on a terminal."""

from __future__ import annotations

from typing import Optional

from rich.console import Console
from rich.progress import (BarColumn, MofNCompleteColumn, Progress as RichProgress, TaskProgressColumn,
                           TextColumn, TimeElapsedColumn, TimeRemainingColumn)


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
