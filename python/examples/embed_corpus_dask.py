#!/usr/bin/env python3
"""Embeds a text file of one text per line on a Dask cluster.

Each worker process creates one text embedding handle when it starts (a worker
plugin) and embeds partitions of a few thousand lines into one .npy shard each;
index.json lists the shards in line order:

    {"input": ..., "rows": N, "dim": D,
     "shards": [{"file": "part-00000.npy", "first_line": 0, "rows": 4000}, ...]}

Without --scheduler it starts a LocalCluster of worker processes on 127.0.0.1
(no dashboard). With --scheduler tcp://host:8786 it uses that cluster; its
workers must then import vorel, load libvorel and read the input and output
paths (a shared file system).

    embed_corpus_dask.py corpus.txt out/ --model-dir /models/bge-small-en-v1.5
"""
import argparse
import json
import os
import sys
import time

import numpy as np
from dask.distributed import Client, LocalCluster, WorkerPlugin, get_worker, progress

PLUGIN_NAME = "vorel-text-embedding"


class TextEmbeddingPlugin(WorkerPlugin):
    """One TextEmbedding per worker process, made when the worker starts and closed when it stops."""

    def __init__(self, model, options):
        self.model_reference = model
        self.options = options
        self.model = None

    def setup(self, worker):
        import vorel
        self.model = vorel.TextEmbedding(self.model_reference, **self.options)

    def teardown(self, worker):
        if self.model is not None:
            self.model.close()


def split_lines(data):
    """Texts of a block of whole lines: '\\n' or '\\r\\n' endings, UTF-8 (bad bytes replaced)."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line[:-1].decode("utf-8", "replace") if line.endswith(b"\r") else line.decode("utf-8", "replace")
            for line in lines]


def plan(path, lines_per_partition):
    """Partitions of the file as (index, first_line, byte_start, byte_end), cut at line ends."""
    partitions = []
    offset = first = count = 0
    start = 0
    with open(path, "rb") as f:
        for raw in f:
            offset += len(raw)
            count += 1
            if count == lines_per_partition:
                partitions.append((len(partitions), first, start, offset))
                first += count
                start, count = offset, 0
    if count:
        partitions.append((len(partitions), first, start, offset))
    return partitions


def embed_partition(partition, path, out_dir, texts_per_run):
    index, first_line, byte_start, byte_end = partition
    with open(path, "rb") as f:
        f.seek(byte_start)
        texts = split_lines(f.read(byte_end - byte_start))
    vectors = get_worker().plugins[PLUGIN_NAME].model.embed(texts, batch_size=texts_per_run)
    name = f"part-{index:05d}.npy"
    temporary = os.path.join(out_dir, f".{name}.{os.getpid()}.tmp")
    with open(temporary, "wb") as f:
        np.save(f, vectors)
    os.replace(temporary, os.path.join(out_dir, name))  # a retried task never leaves half a shard
    return {"file": name, "first_line": first_line, "rows": int(vectors.shape[0]), "dim": int(vectors.shape[1])}


def write_index(out_dir, input_path, shards):
    dims = {shard.pop("dim") for shard in shards}
    index = {"input": os.path.abspath(input_path), "rows": sum(s["rows"] for s in shards),
             "dim": dims.pop() if dims else 0, "shards": shards}
    temporary = os.path.join(out_dir, ".index.json.tmp")
    with open(temporary, "w") as f:
        json.dump(index, f, indent=1)
    os.replace(temporary, os.path.join(out_dir, "index.json"))
    return index


def load_shards(out_dir):
    """All rows of a finished run, in line order."""
    with open(os.path.join(out_dir, "index.json")) as f:
        index = json.load(f)
    return np.concatenate([np.load(os.path.join(out_dir, s["file"])) for s in index["shards"]]) \
        if index["shards"] else np.zeros((0, index["dim"]), np.float32)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", help="text file, one text per line")
    parser.add_argument("out_dir", help="directory for the .npy shards and index.json")
    model = parser.add_mutually_exclusive_group(required=True)
    model.add_argument("--model-dir", help="ONNX model directory")
    model.add_argument("--gguf", help="GGUF file or reference")
    model.add_argument("--model", help="catalogue row, name or hub code (downloaded on each worker)")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler (tcp://host:8786)")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default 2)")
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--num-threads", type=int, default=1, help="inference threads of each handle (default 1)")
    parser.add_argument("--partition-lines", type=int, default=4000, help="lines per shard (default 4000)")
    parser.add_argument("--batch-size", type=int, default=0, help="texts per inference run (0: the handle's)")
    parser.add_argument("--no-progress", action="store_true")
    args = parser.parse_args(argv)
    if args.partition_lines < 1 or args.workers < 1 or args.threads_per_worker < 1:
        parser.error("--partition-lines, --workers and --threads-per-worker must be positive")
    return args


def main(argv=None):
    args = parse_args(argv)
    reference, options = args.model_dir, {"num_threads": args.num_threads, "offline": args.model is None}
    if args.model is not None:
        reference = int(args.model) if args.model.isdigit() else args.model
    elif args.gguf is not None:
        reference = None
        options["gguf"] = args.gguf
    os.makedirs(args.out_dir, exist_ok=True)
    started = time.perf_counter()
    partitions = plan(args.input, args.partition_lines)
    if not partitions:
        write_index(args.out_dir, args.input, [])
        print("no lines")
        return 0

    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        client.register_worker_plugin(TextEmbeddingPlugin(reference, options), name=PLUGIN_NAME)
        futures = client.map(embed_partition, partitions, path=os.path.abspath(args.input),
                             out_dir=os.path.abspath(args.out_dir), texts_per_run=args.batch_size, pure=False)
        if not args.no_progress:
            progress(futures)
            print(file=sys.stdout)
        shards = client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    index = write_index(args.out_dir, args.input, shards)
    print(f"{index['rows']} lines in {len(shards)} shards of dimension {index['dim']} "
          f"in {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
