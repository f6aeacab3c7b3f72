"""A stand-in subscriber script (ros2_subscriber.py, zenoh_subscriber.py) run as a process of
its own, its output lines gathered as they come."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest


class SubscriberProcess:
    def __init__(self, script, *arguments, command_prefix=(), env=None):
        self.proc = subprocess.Popen(
            [*command_prefix, sys.executable, str(script), *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env or os.environ.copy())
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for text in self.proc.stdout:
            self.lines.append(text.strip())

    def messages(self):
        return [json.loads(text) for text in list(self.lines) if text.startswith("{")]

    def wait(self, accept, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not accept(self):
            if time.monotonic() > deadline or (self.proc.poll() is not None and not self._reader.is_alive()):
                self.stop()
                pytest.fail(f"subscriber: no {what}; stderr: {self.proc.stderr.read()[-2000:]}")
            time.sleep(0.01)

    def wait_matched(self):
        self.wait(lambda s: "matched" in s.lines, "match")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=20)
        self._reader.join(timeout=5)
