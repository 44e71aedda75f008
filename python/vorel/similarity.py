"""Vector similarity through the library's kernels."""
import ctypes

import numpy as np

from ._native import lib

_FLOAT_P = ctypes.POINTER(ctypes.c_float)


def _pair(a, b):
    a = np.ascontiguousarray(a, dtype=np.float32)
    b = np.ascontiguousarray(b, dtype=np.float32)
    if a.ndim != 1 or a.shape != b.shape:
        raise ValueError(f"two vectors of one length are needed, got shapes {a.shape} and {b.shape}")
    if a.size > 0x7FFFFFFF:
        raise ValueError("vectors longer than 2^31 - 1 are not supported")
    return a, b


def _apply(function, a, b):
    a, b = _pair(a, b)
    return float(function(a.ctypes.data_as(_FLOAT_P), b.ctypes.data_as(_FLOAT_P), a.size))


def cosine_similarity(a, b):
    """Cosine of the angle between two vectors (0 for empty vectors)."""
    return _apply(lib.vorel_cosine_similarity, a, b)


def dot_product(a, b):
    return _apply(lib.vorel_dot_product, a, b)


def euclidean_distance(a, b):
    return _apply(lib.vorel_euclidean_distance, a, b)
