#!/usr/bin/python3
"""numpy reference of the quantized vector forms, following sentence-transformers'
quantize_embeddings: reads {"cases": [{"dim", "data", "calibration"?}]} as JSON on
standard input, writes per case the int8 codes (ranges from the calibration rows
when given, else from the data), the packed sign bits, every pair's int8 dot
product and Hamming distance, as JSON on standard output."""

import json
import sys

import numpy as np


def int8_codes(embeddings, calibration):
    source = calibration if calibration is not None else embeddings
    ranges = np.vstack((np.min(source, axis=0), np.max(source, axis=0)))
    starts = ranges[0, :]
    steps = (ranges[1, :] - ranges[0, :]) / 255
    codes = (embeddings - starts) / steps - 128
    # quantize_embeddings casts with astype(np.int8), which wraps values outside
    # the calibration range; the library clamps them.
    return np.clip(np.trunc(codes), -128, 127).astype(np.int8)


def main():
    cases = json.load(sys.stdin)["cases"]
    out = []
    for case in cases:
        dim = case["dim"]
        data = np.array(case["data"], dtype=np.float32).reshape(-1, dim)
        calibration = case.get("calibration")
        if calibration is not None:
            calibration = np.array(calibration, dtype=np.float32).reshape(-1, dim)
        codes = int8_codes(data, calibration)
        bits = np.packbits(data > 0, axis=-1)
        wide = codes.astype(np.int64)
        dots = (wide @ wide.T).ravel().tolist()
        hamming = [int(np.unpackbits(np.bitwise_xor(a, b)).sum()) for a in bits for b in bits]
        out.append({"int8": codes.ravel().tolist(), "binary": bits.ravel().tolist(), "dot": dots,
                    "hamming": hamming})
    json.dump({"cases": out}, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
