"""The structure of a recording file, read without decoding frames, and the one rule for a
damaged recording.

A recording file is an 8-byte prefix ("PLEO", file header size), a 28-byte file header, so 36
bytes in all, then frame records until the end of the file: a 26-byte record header
(timestamp, packed message version, recording-wide frame index, payload size, message type) and
the encoded frame. Walking the record headers is cheap, counts the records and finds a damaged
end: a file cut inside a record header or a payload, or a record header announcing an
impossible size.

A damaged recording is read up to the damage: every command uses the frames before it, then
names the damage in one line on standard error and ends with EXIT_DAMAGED.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from typing import Callable, Optional

MAGIC = b"PLEO"
PREFIX_SIZE = 8  # magic and the file header's size
FILE_START = struct.Struct("<4sIQIIIQ")  # prefix and file header, 36 bytes
RECORD_HEADER = struct.Struct("<qiIIIH")  # 26 bytes
FIRST_RECORD = FILE_START.size
# The reader refuses larger payloads; the recorder cannot write them.
MAX_RECORD_PAYLOAD = 64 * 1024 * 1024
FRAME_MESSAGE_TYPE = 2

_RELEASE_SUFFIXES = ["", "-dev", "-alpha", "-beta", "-rc", "", "-deprecated", "-legacy"]


def version_text(word: int) -> str:
    """A packed version word (major, minor, patch, release << 4 | kind) as text: 0.17.1."""
    release = (word >> 4) & 0xF
    suffix = _RELEASE_SUFFIXES[release] if release < 8 else ""
    return f"{word >> 24 & 0xFF}.{word >> 16 & 0xFF}.{word >> 8 & 0xFF}{suffix}"


EXIT_DAMAGED = 3  # the status of every command that met a damaged recording


class NotARecording(ValueError):
    """The file does not start with a recording's prefix and header."""


class DamagedRecording(Exception):
    """Reading stopped at damage in a recording; the frames before it were read. The text is
    the one line that names it."""


@dataclass
class FileHeader:
    file_header_size: int
    created_seconds: int
    created_nanoseconds: int
    api_version: int
    frame_header_size: int
    total_frames: int

    @property
    def created_ns(self) -> int:
        return self.created_seconds * 1_000_000_000 + self.created_nanoseconds


@dataclass
class Scan:
    """What walking the record headers found."""

    size: int
    header: FileHeader
    records: int = 0
    frame_records: int = 0  # records whose header says "frame"
    first_timestamp_ns: Optional[int] = None
    last_timestamp_ns: Optional[int] = None
    min_payload: Optional[int] = None
    max_payload: Optional[int] = None
    first_index: Optional[int] = None  # recording-wide frame index of the first record
    last_index: Optional[int] = None
    index_gaps: int = 0  # places where the frame index does not go up by one
    damage: Optional[str] = None  # what is wrong with the end of the file
    damage_offset: Optional[int] = None
    versions: set[int] = field(default_factory=set)

    @property
    def intact(self) -> bool:
        return self.damage is None

    def damaged_end(self, path: str | os.PathLike) -> DamagedRecording:
        """What every command reports for a damaged end (the scan must have found one)."""
        records = f"{self.records} complete record{'' if self.records == 1 else 's'}"
        return DamagedRecording(f"{path}: damaged end at byte {self.damage_offset}, after "
                                f"{records}: {self.damage}")


def read_header(stream) -> FileHeader:
    data = stream.read(FILE_START.size)
    if len(data) < PREFIX_SIZE or data[:4] != MAGIC:
        raise NotARecording("Invalid file signature, not a valid Pelion data log.")
    if len(data) < FILE_START.size:
        raise NotARecording(f"file ends inside the file header: {len(data) - PREFIX_SIZE} of "
                            f"{FILE_START.size - PREFIX_SIZE} bytes")
    magic, *fields = FILE_START.unpack(data)
    return FileHeader(*fields)


def scan(path: str | os.PathLike, on_record: Callable[[], None] | None = None) -> Scan:
    """Walks the record headers of `path`. Raises OSError or NotARecording."""
    with open(path, "rb") as stream:
        size = os.fstat(stream.fileno()).st_size
        result = Scan(size=size, header=read_header(stream))
        offset = FIRST_RECORD
        while offset < size:
            raw = stream.read(RECORD_HEADER.size)
            if len(raw) < RECORD_HEADER.size:
                result.damage = (f"cut inside a record header: {len(raw)} stray bytes after "
                                 f"record {result.records}")
                result.damage_offset = offset
                break
            seconds, nanoseconds, version, index, data_size, message_type = RECORD_HEADER.unpack(raw)
            if data_size > MAX_RECORD_PAYLOAD:
                result.damage = (f"record {result.records} announces {data_size} bytes, over the "
                                 f"{MAX_RECORD_PAYLOAD} byte limit; the rest of the file is unreadable")
                result.damage_offset = offset
                break
            end = offset + RECORD_HEADER.size + data_size
            if end > size:
                result.damage = (f"cut inside the payload of record {result.records}: "
                                 f"{size - offset - RECORD_HEADER.size} of {data_size} bytes")
                result.damage_offset = offset
                break
            _count(result, seconds * 1_000_000_000 + nanoseconds, version, index, data_size,
                   message_type)
            if on_record is not None:
                on_record()
            stream.seek(end)
            offset = end
    return result


def _count(result: Scan, timestamp_ns: int, version: int, index: int, data_size: int,
           message_type: int) -> None:
    if result.last_index is not None and index != result.last_index + 1:
        result.index_gaps += 1
    if result.first_index is None:
        result.first_index = index
    result.last_index = index
    result.records += 1
    result.versions.add(version)
    if message_type == FRAME_MESSAGE_TYPE:
        result.frame_records += 1
    if result.first_timestamp_ns is None:
        result.first_timestamp_ns = timestamp_ns
    result.last_timestamp_ns = timestamp_ns
    result.min_payload = data_size if result.min_payload is None else min(result.min_payload, data_size)
    result.max_payload = data_size if result.max_payload is None else max(result.max_payload, data_size)
