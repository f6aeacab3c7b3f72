"""Output files that appear only when complete.

Each is written under a hidden temporary name in its own directory and renamed into place
when it is finished, so a failure, Ctrl-C or a full disk never leaves half a file behind
(the temporary is removed) and readers never see a file being written.
"""

from __future__ import annotations

import os
import secrets
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator, Optional


def numbered(path: Path, number: int) -> Path:
    """`out.ply` for frame 12 becomes `out_000012.ply`."""
    return path.with_name(f"{path.stem}_{number:06d}{path.suffix}")


def frame_output(output: Optional[Path], default: Path, number: int, single: bool) -> Path:
    """Where frame `number` goes: the output as given when it is the single frame chosen,
    otherwise the output (or the default name) with the frame's number added."""
    return output if output is not None and single else numbered(output or default, number)


def _create_temporary(target: Path) -> Path:
    while True:
        temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            # Created like any new file (0666 less the umask), so the renamed file is too.
            os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return temporary
        except FileExistsError:
            continue
        except OSError as error:  # named after the file asked for, not the temporary
            raise OSError(f"cannot write {target}: {error.strerror}") from None


@contextmanager
def atomic_file(path: Path) -> Iterator[Path]:
    """Yields a temporary path to write; on success it replaces `path`."""
    temporary = _create_temporary(Path(path))
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException as error:
        temporary.unlink(missing_ok=True)
        if isinstance(error, OSError) and error.filename == str(temporary):
            raise OSError(f"cannot write {path}: {error.strerror}") from error
        raise


@contextmanager
def atomic_directory(path: Path) -> Iterator[Path]:
    """Yields where to create the directory `path` (which must not exist yet); on success it
    is moved to `path`."""
    path = Path(path)
    if path.exists():
        raise FileExistsError(f"{path} exists already")
    try:
        staging = Path(tempfile.mkdtemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent))
    except OSError as error:
        raise OSError(f"cannot write {path}: {error.strerror}") from None
    try:
        yield staging / path.name
        os.rename(staging / path.name, path)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
