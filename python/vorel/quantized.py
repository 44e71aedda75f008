"""int8 codes and packed sign bits of embeddings, and their comparisons."""
import ctypes

import numpy as np

from ._native import lib
from .errors import call

_FLOAT_P = ctypes.POINTER(ctypes.c_float)
_INT8_P = ctypes.POINTER(ctypes.c_int8)
_UINT8_P = ctypes.POINTER(ctypes.c_uint8)


def _rows(embeddings, what="embeddings"):
    rows = np.ascontiguousarray(embeddings, dtype=np.float32)
    if rows.ndim != 2 or rows.shape[0] == 0 or rows.shape[1] == 0:
        raise ValueError(f"{what} must be a non-empty 2-D array (rows, dim), got shape {rows.shape}")
    if rows.shape[0] > 0x7FFFFFFF or rows.shape[1] > 0x7FFFFFFF:
        raise ValueError(f"{what} has more than 2^31 - 1 rows or values per row")
    return rows


def int8_ranges(calibration):
    """(2, dim) float32 array: per-dimension minimum and maximum of calibration rows."""
    rows = _rows(calibration, "calibration")
    ranges = np.empty((2, rows.shape[1]), dtype=np.float32)
    call(lib.vorel_int8_ranges, rows.ctypes.data_as(_FLOAT_P), rows.shape[0], rows.shape[1],
         ranges[0].ctypes.data_as(_FLOAT_P), ranges[1].ctypes.data_as(_FLOAT_P))
    return ranges


def quantize_int8(embeddings, ranges=None, calibration=None):
    """int8 array (rows, dim) of codes, as sentence-transformers' quantize_embeddings computes them.

    ranges: a (2, dim) array of per-dimension minimums and maximums;
    calibration: rows to take them from (int8_ranges); neither: the
    embeddings' own. Codes of values outside the ranges are clamped.
    """
    rows = _rows(embeddings)
    if ranges is not None and calibration is not None:
        raise TypeError("give ranges or calibration, not both")
    if calibration is not None:
        ranges = int8_ranges(calibration)
    codes = np.empty(rows.shape, dtype=np.int8)
    lo = hi = None
    if ranges is not None:
        ranges = np.ascontiguousarray(ranges, dtype=np.float32)
        if ranges.shape != (2, rows.shape[1]):
            raise ValueError(f"ranges must have shape (2, {rows.shape[1]}), got {ranges.shape}")
        lo, hi = ranges[0].ctypes.data_as(_FLOAT_P), ranges[1].ctypes.data_as(_FLOAT_P)
    call(lib.vorel_quantize_int8, rows.ctypes.data_as(_FLOAT_P), rows.shape[0], rows.shape[1], lo, hi,
         codes.ctypes.data_as(_INT8_P))
    return codes


def quantize_binary(embeddings):
    """uint8 array (rows, ceil(dim / 8)): sign bits packed as numpy.packbits(embeddings > 0, axis=-1)."""
    rows = _rows(embeddings)
    bits = np.empty((rows.shape[0], lib.vorel_binary_row_bytes(rows.shape[1])), dtype=np.uint8)
    call(lib.vorel_quantize_binary, rows.ctypes.data_as(_FLOAT_P), rows.shape[0], rows.shape[1],
         bits.ctypes.data_as(_UINT8_P))
    return bits


def _pair(a, b, dtype):
    a = np.ascontiguousarray(a, dtype=dtype)
    b = np.ascontiguousarray(b, dtype=dtype)
    if a.ndim != 1 or a.shape != b.shape or a.size > 0x7FFFFFFF:
        raise ValueError(f"two vectors of one length are needed, got shapes {a.shape} and {b.shape}")
    return a, b


def int8_dot_product(a, b):
    """Exact integer dot product of two int8 code vectors."""
    a, b = _pair(a, b, np.int8)
    return int(lib.vorel_int8_dot_product(a.ctypes.data_as(_INT8_P), b.ctypes.data_as(_INT8_P), a.size))


def hamming_distance(a, b):
    """Number of differing bits of two packed rows (uint8)."""
    a, b = _pair(a, b, np.uint8)
    return int(lib.vorel_hamming_distance(a.ctypes.data_as(_UINT8_P), b.ctypes.data_as(_UINT8_P), a.size))
