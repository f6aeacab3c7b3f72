"""Sending frames from a thread of its own, so that whoever hands them over never waits.

A publisher takes a frame only while it is idle: a frame that comes while the previous one is
still being encoded or sent is dropped and counted. The caller's loop (a live client's frame
loop, a paced recording) therefore never slows down for a slow network or peer.
"""

from __future__ import annotations

import threading
import time
from typing import Callable, Optional


class FrameSender:
    """Runs `send(frame)` on a thread of its own, one frame at a time."""

    def __init__(self, send: Callable[[object], None], name: str) -> None:
        self._send = send
        self._lock = threading.Condition()
        self._pending: Optional[object] = None
        self._busy = False  # a frame is being sent
        self._closing = False
        self.frames_sent = 0
        self.frames_dropped = 0
        self.failure: Optional[str] = None  # why the last frame that failed was not sent
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def offer(self, frame) -> bool:
        """Takes the frame for sending; False (counted as dropped) while another is under way."""
        with self._lock:
            if self._closing:
                raise RuntimeError("the publisher is closed")
            if self._busy or self._pending is not None:
                self.frames_dropped += 1
                return False
            self._pending = frame
            self._lock.notify_all()
            return True

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits until the frame taken last is out; False when `timeout` seconds passed first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            while self._busy or self._pending is not None:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._lock.wait(left)
        return True

    def close(self) -> None:
        """Sends the frame taken last, then ends the thread; later offers raise RuntimeError."""
        with self._lock:
            self._closing = True
            self._lock.notify_all()
        self._thread.join()

    def _run(self) -> None:
        while True:
            with self._lock:
                while self._pending is None and not self._closing:
                    self._lock.wait()
                frame, self._pending = self._pending, None
                if frame is None:
                    return
                self._busy = True
            try:
                self._send(frame)
                sent = True
            except Exception as error:  # the engine refused this frame: count it, keep going
                self.failure = str(error)
                sent = False
            with self._lock:
                if sent:
                    self.frames_sent += 1
                else:
                    self.frames_dropped += 1
                self._busy = False
                self._lock.notify_all()
