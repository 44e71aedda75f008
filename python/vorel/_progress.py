"""Chunked calls that Ctrl-C can interrupt, and the optional progress bar.

A library call cannot be interrupted: Python raises KeyboardInterrupt only
when it returns. Large inputs therefore go to the library in chunks sized so
that each call takes about a quarter of a second, measured as it goes.
"""
import sys
import time

TARGET_SECONDS = 0.25
FIRST_CHUNK = 32
LARGEST_CHUNK = 65536


def spans(count, first=FIRST_CHUNK):
    """Yields (start, stop) ranges covering range(count), each sized from the time the last one took."""
    size = max(1, min(first, count))
    start = 0
    while start < count:
        stop = min(count, start + size)
        began = time.perf_counter()
        yield start, stop
        seconds = time.perf_counter() - began
        if seconds > 0:
            wanted = TARGET_SECONDS * (stop - start) / seconds
            # grow at most fourfold per step, so one fast chunk does not give an hour-long call
            size = int(max(1, min(wanted, 4 * size, LARGEST_CHUNK)))
        start = stop


class _NoBar:
    def update(self, n):
        pass

    def close(self):
        pass


class _TextBar:
    """A one-line progress display on stderr for when tqdm is not installed."""

    def __init__(self, total, desc):
        self.total, self.desc, self.done = total, desc, 0
        self.start = self.last = time.monotonic()

    def update(self, n):
        self.done += n
        now = time.monotonic()
        if now - self.last >= 0.5 or self.done == self.total:
            self.last = now
            rate = self.done / max(now - self.start, 1e-9)
            total = f"/{self.total}" if self.total is not None else ""
            sys.stderr.write(f"\r{self.desc}: {self.done}{total} texts, {rate:.0f} texts/s")
            sys.stderr.flush()

    def close(self):
        sys.stderr.write("\n")
        sys.stderr.flush()


def bar(enabled, total, desc):
    """A tqdm bar when enabled and tqdm is installed, a plain stderr line without tqdm, else nothing."""
    if not enabled:
        return _NoBar()
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _TextBar(total, desc)
    return tqdm(total=total, desc=desc, unit="text")
