#!/usr/bin/env python3
"""The Python package against the C interface on the same texts, and the Dask
example against one process.

  calls: per-call time of TextEmbedding.embed against vorel_text_embedding_embed
         (build/bench/embed_calls_bench) on N texts in calls of BATCH, rounds
         interleaved: C pass, Python pass, ...; then, in one process, the bare
         call through ctypes and the package's call paired batch by batch
         (steadier on a loaded machine).
  dask:  examples/embed_corpus_dask.py with 2 worker processes of 1 thread against
         one process embedding the same lines with 2 inference threads.

usage: PYTHONPATH=python VOREL_LIBRARY=build/libvorel.so.1 /usr/bin/python3 bench/python_package_bench.py \\
         MODEL_DIR [calls|dask|both] [N=2000] [BATCH=32] [ROUNDS=5]
MODEL_DIR: the realistic-shape encoder (tools/fixtures/make_fixtures.py encoder --preset realistic).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import vorel

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("VOREL_BUILD_DIR", os.path.join(ROOT, "build"))


def write_corpus(path, n):
    subprocess.run([os.path.join(BUILD, "bench", "text_embed_bench"), "--write-corpus", path, str(n)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")[:n]


def python_pass(model, texts, batch):
    start = time.perf_counter()
    calls = 0
    for i in range(0, len(texts), batch):
        model.embed(texts[i:i + batch])
        calls += 1
    return time.perf_counter() - start, calls


def bench_paired_calls(model, texts, batch, rounds):
    """Per batch, the bare C call (through ctypes, arrays built beforehand) and the
    package's embed on the same handle back to back: the pair sees the same load."""
    import ctypes
    from vorel import _native
    lib = _native.lib
    batches = [texts[i:i + batch] for i in range(0, len(texts), batch)]
    prepared = [((ctypes.c_char_p * len(b))(*[t.encode() for t in b]), len(b)) for b in batches]
    bare, package = [], []
    for _ in range(rounds):
        for b, (array, n) in zip(batches, prepared):
            out = _native.Embeddings()
            start = time.perf_counter()
            lib.vorel_text_embedding_embed(model._handle, array, n, 0, ctypes.byref(out))
            lib.vorel_embeddings_free(ctypes.byref(out))
            bare.append(time.perf_counter() - start)
            start = time.perf_counter()
            model.embed(b)
            package.append(time.perf_counter() - start)
    ratios = sorted(p / c for p, c in zip(package, bare))
    c, py = statistics.median(bare), statistics.median(package)
    print(f"  paired in one process ({len(bare)} pairs): bare C call {c * 1e3:.3f} ms, package {py * 1e3:.3f} ms, "
          f"overhead {(py - c) * 1e6:+.0f} us/call; median per-pair ratio python/C {statistics.median(ratios):.4f}")


def bench_calls(model_dir, corpus, texts, batch, rounds):
    c_times, py_times = [], []
    with vorel.TextEmbedding(model_dir, num_threads=1, offline=True) as model:
        python_pass(model, texts, batch)  # warm-up, as the C program does
        for _ in range(rounds):
            out = subprocess.run([os.path.join(BUILD, "bench", "embed_calls_bench"), model_dir, corpus, str(batch),
                                  "1", "1"], check=True, capture_output=True, text=True).stdout
            _, seconds, calls = out.split()
            c_times.append(float(seconds) / int(calls))
            seconds, calls = python_pass(model, texts, batch)
            py_times.append(seconds / calls)
    c, py = statistics.median(c_times), statistics.median(py_times)
    print(f"calls of {batch} texts, {len(texts)} texts, 1 thread, median of {rounds} interleaved passes:")
    print(f"  C interface     {c * 1e3:9.3f} ms/call")
    print(f"  Python package  {py * 1e3:9.3f} ms/call   overhead {(py - c) * 1e6:+.0f} us/call, "
          f"ratio python/C {py / c:.4f}")
    with vorel.TextEmbedding(model_dir, num_threads=1, offline=True) as model:
        bench_paired_calls(model, texts, batch, rounds)


def bench_dask(model_dir, corpus, texts):
    example = os.path.join(ROOT, "python", "examples", "embed_corpus_dask.py")
    partition_lines = str(max(1, len(texts) // 8))  # several partitions per worker
    with tempfile.TemporaryDirectory() as out:
        start = time.perf_counter()
        run = subprocess.run([sys.executable, example, corpus, out, "--model-dir", model_dir, "--workers", "2",
                              "--threads-per-worker", "1", "--num-threads", "1", "--partition-lines", partition_lines,
                              "--no-progress"], check=True, capture_output=True, text=True)
        dask_seconds = time.perf_counter() - start
    from dask.distributed import Client, LocalCluster
    start = time.perf_counter()
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster):
        pass
    cluster_seconds = time.perf_counter() - start
    start = time.perf_counter()
    with vorel.TextEmbedding(model_dir, num_threads=2, offline=True) as model:
        model.embed(texts)
    one_seconds = time.perf_counter() - start
    print(f"{len(texts)} lines: {run.stdout.strip().splitlines()[-1]}")
    print(f"  Dask, 2 workers x 1 thread   {dask_seconds:8.2f} s (whole script; a bare cluster start and stop "
          f"takes {cluster_seconds:.2f} s)")
    print(f"  one process, 2 threads       {one_seconds:8.2f} s (handle creation included)")
    print(f"  ratio dask/one-process {dask_seconds / one_seconds:.3f}; without the cluster's start and stop "
          f"{(dask_seconds - cluster_seconds) / one_seconds:.3f}")


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    model_dir = argv[0]
    what = argv[1] if len(argv) > 1 else "both"
    n = int(argv[2]) if len(argv) > 2 else 2000
    batch = int(argv[3]) if len(argv) > 3 else 32
    rounds = int(argv[4]) if len(argv) > 4 else 5
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "texts.txt")
        texts = write_corpus(corpus, n)
        if what in ("calls", "both"):
            bench_calls(model_dir, corpus, texts, batch, rounds)
        if what in ("dask", "both"):
            bench_dask(model_dir, corpus, texts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
