"""Output files that appear only when complete.

Each is written under a hidden temporary name in its own directory (created when missing) and
renamed into place when it is finished, so a failure, Ctrl-C, SIGTERM or a full disk never
leaves half a file behind (the temporary is removed) and readers never see a file being
written. An output that would replace one of the command's inputs is refused.
"""

from __future__ import annotations

import os
import secrets
import shutil
import signal
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Iterable, Iterator, Optional


def numbered(path: Path, number: int) -> Path:
    """`out.ply` for frame 12 becomes `out_000012.ply`."""
    return path.with_name(f"{path.stem}_{number:06d}{path.suffix}")


def frame_output(output: Optional[Path], default: Path, number: int, single: bool) -> Path:
    """Where frame `number` goes: the output as given when it is the single frame chosen,
    otherwise the output (or the default name) with the frame's number added."""
    return output if output is not None and single else numbered(output or default, number)


def _cannot_write(path: Path, error: OSError) -> OSError:
    """An error named after the output asked for, not the temporary or a folder on the way."""
    return OSError(f"cannot write {path}: {error.strerror or error}")


def _same_file(a: Path, b: Path) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):  # spelled differently, or through symlinks
        return True
    try:
        return os.path.samefile(a, b)  # hard links
    except OSError:  # one of them does not exist
        return False


def _prepare(path: Path, inputs: Iterable[Path]) -> None:
    """Checks that writing `path` replaces none of `inputs` and creates its missing folders."""
    for source in inputs:
        if _same_file(path, source):
            named = "" if str(path) == str(source) else f" {source}"
            raise shutil.SameFileError(f"{path} is the input{named}: refusing to write over it")
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except FileExistsError as error:  # a file where a folder should be
        raise OSError(f"cannot write {path}: {error.filename} is not a directory") from None
    except OSError as error:
        raise _cannot_write(path, error) from None


def _create_temporary(target: Path, made: list[Path], create: Callable[[Path], None]) -> Path:
    """Creates a hidden temporary beside `target` with `create` (which fails when the name is
    taken). Its name goes into `made` before it exists: a signal can end the program between
    any two steps, and whatever was created must still be found and removed."""
    while True:
        temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        made.append(temporary)
        try:
            create(temporary)
            return temporary
        except FileExistsError:
            made.pop()  # someone else's
        except OSError as error:
            made.pop()
            raise _cannot_write(target, error) from None


def _create_file(path: Path) -> None:
    # Created like any new file (0666 less the umask), so the renamed file is too.
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))


@contextmanager
def atomic_file(path: Path, inputs: Iterable[Path] = ()) -> Iterator[Path]:
    """Yields a temporary path to write; on success it replaces `path`, which must not be one
    of `inputs`."""
    path = Path(path)
    _prepare(path, inputs)
    made: list[Path] = []
    try:
        temporary = _create_temporary(path, made, _create_file)
        yield temporary
        os.replace(temporary, path)
    except BaseException as error:
        for leftover in made:
            leftover.unlink(missing_ok=True)
        if isinstance(error, OSError) and error.filename in {str(t) for t in made}:
            raise _cannot_write(path, error) from error
        raise


@contextmanager
def atomic_directory(path: Path, inputs: Iterable[Path] = ()) -> Iterator[Path]:
    """Yields where to create the directory `path` (which must not exist yet, nor be one of
    `inputs`); on success it is moved to `path`."""
    path = Path(path)
    _prepare(path, inputs)
    if path.exists():
        raise FileExistsError(f"{path} exists already")
    made: list[Path] = []
    try:
        staging = _create_temporary(path, made, lambda p: p.mkdir(mode=0o700))
        yield staging / path.name
        os.rename(staging / path.name, path)
    finally:
        for leftover in made:
            shutil.rmtree(leftover, ignore_errors=True)


def _terminate(number: int, _frame) -> None:
    raise SystemExit(128 + number)  # the shell's status for a program ended by the signal


@contextmanager
def cleanup_on_sigterm() -> Iterator[None]:
    """While entered, SIGTERM ends the program through an exception, as Ctrl-C does, so outputs
    under way are removed on the way out; its default action would end the process on the spot
    and leave their temporaries behind. A handler someone else installed is left alone."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL):
        yield
        return
    signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
