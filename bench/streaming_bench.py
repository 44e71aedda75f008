"""Streaming cost: `vorel embed` in chunks against the whole input in one library call, and the
Python package's interruptible chunked embed against one call, on the same texts in one run.

    /usr/bin/python3 bench/streaming_bench.py build/tools/vorel build/fixtures/models/bge-small-shaped \
        [--lines 20000] [--rounds 5] [--library build/libvorel.so.1]

Rounds are interleaved (chunked, whole, chunked, whole, ...) and the medians
compared; peak memory comes from GNU time. Prints the load (uptime) first,
since the machine may be shared.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

WORDS = ("the a cat dog market shares fell rose rain sun music guitar bread oven river bank money "
         "doctor patient heart game goal team city road snow ice fire water").split()


def corpus(lines):
    """Deterministic sentences of 6 to 40 words."""
    out, state = [], 12345
    for i in range(lines):
        state = (state * 1103515245 + 12345) % 2**31
        length = 6 + state % 35
        out.append(" ".join(WORDS[(state // 7 + j * 13 + i) % len(WORDS)] for j in range(length)))
    return out


def run_cli(vorel, model, path, chunk):
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", vorel, "embed", "--model-dir", model, "--input", path,
                             "--format", "f32", "--output", os.devnull, "--chunk-size", str(chunk),
                             "--no-progress"], capture_output=True, text=True, check=True)
    seconds, kb = result.stderr.split()[-2:]
    return float(seconds), int(kb)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("vorel")
    parser.add_argument("model_dir")
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--library", help="libvorel.so.1 for the Python comparison (skipped without it)")
    args = parser.parse_args()
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    texts = corpus(args.lines)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("".join(t + "\n" for t in texts))
        path = f.name
    try:
        chunked, whole = [], []
        for _ in range(args.rounds):
            chunked.append(run_cli(args.vorel, args.model_dir, path, 1024))
            whole.append(run_cli(args.vorel, args.model_dir, path, args.lines))
        c_time, w_time = statistics.median(t for t, _ in chunked), statistics.median(t for t, _ in whole)
        c_mem, w_mem = statistics.median(m for _, m in chunked), statistics.median(m for _, m in whole)
        print(f"vorel embed, {args.lines} lines, median of {args.rounds}:")
        print(f"  chunks of 1024:  {c_time:7.2f} s  {c_mem / 1024:7.1f} MiB peak")
        print(f"  one call:        {w_time:7.2f} s  {w_mem / 1024:7.1f} MiB peak")
        print(f"  time ratio chunked/one call {c_time / w_time:.3f}, memory ratio {c_mem / w_mem:.3f}")
    finally:
        os.unlink(path)

    if not args.library:
        return 0
    os.environ["VOREL_LIBRARY"] = args.library
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import numpy as np
    import vorel
    from vorel import _progress

    with vorel.TextEmbedding(args.model_dir) as model:
        model.embed(texts[:64])  # warm up
        adaptive, single = [], []
        for _ in range(args.rounds):
            began = time.perf_counter()
            a = model.embed(texts)
            adaptive.append(time.perf_counter() - began)
            largest = _progress.LARGEST_CHUNK
            _progress.LARGEST_CHUNK = _progress.FIRST_CHUNK = len(texts)  # one call, as before chunking
            began = time.perf_counter()
            b = model.embed(texts)
            single.append(time.perf_counter() - began)
            _progress.LARGEST_CHUNK, _progress.FIRST_CHUNK = largest, 32
        assert np.allclose(a, b, atol=1e-5)
    a_time, s_time = statistics.median(adaptive), statistics.median(single)
    print(f"Python TextEmbedding.embed, {args.lines} texts, median of {args.rounds}:")
    print(f"  quarter-second chunks {a_time:.2f} s, one call {s_time:.2f} s, ratio {a_time / s_time:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
