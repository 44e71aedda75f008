"""Type and range checks of the values handed to the library, done before ctypes sees them.

ctypes would raise its own errors for a wrong type and silently wrap an int
outside 32 bits; the library would treat a negative batch size as "the
handle's". Here a wrong type raises TypeError and a value out of range
ValueError, naming the argument and its range.
"""
import math
import numbers
import operator

INT32_MAX = 2**31 - 1
INT32_MIN = -2**31

# Whole-number option fields and call arguments, with their ranges.
RANGES = {
    "model": (0, INT32_MAX),          # catalogue row; the library refuses rows past the end
    "max_length": (0, INT32_MAX),     # 0: the model's
    "num_threads": (0, 1024),         # 0: the runtime's default
    "batch_size": (0, 65536),         # 0: the handle's
    "cache_capacity": (0, INT32_MAX),
    "top_k": (0, 1_000_000),          # 0: every term
    "dim": (0, 65536),                # 0: from config.json
    "llama_n_ctx": (0, INT32_MAX),
    "llama_n_batch": (0, INT32_MAX),
    "backend": (0, 2),                # 0 ONNX, 1 llama.cpp, 2 auto
    "batch_mode": (0, 2),
    "chunk_size": (1, 1 << 20),
}
# Fields that are switches: a bool or 0/1.
SWITCHES = {"show_progress", "offline", "mean_pooling", "llama_pool", "llama_flag"}
# Float fields: finite and at least 0.
FLOATS = {"min_weight"}


def whole(name, value, low=None, high=None):
    """value as an int within [low, high] (RANGES[name] by default); TypeError or ValueError otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    value = operator.index(value)
    default_low, default_high = RANGES.get(name, (INT32_MIN, INT32_MAX))
    low = default_low if low is None else low
    high = default_high if high is None else high
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return value


def switch(name, value):
    """A bool or 0/1 as 0 or 1."""
    if isinstance(value, bool):
        return int(value)
    return whole(name, value, 0, 1)


def number(name, value, low=0.0):
    """value as a finite float of at least low."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value) or value < low:
        raise ValueError(f"{name} must be a finite number of at least {low:g}, not {value!r}")
    return value


def option(name, value):
    """An option record field's value, checked by its kind."""
    if name in SWITCHES:
        return switch(name, value)
    if name in FLOATS:
        return number(name, value)
    return whole(name, value)
