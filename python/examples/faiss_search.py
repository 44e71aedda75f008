"""Semantic search over millions of saved vectors with FAISS (Debian: python3-faiss).

Two steps: build an index once from vectors saved by `vorel embed --format npy`
(or by np.save of TextEmbedding.embed), then query it with texts embedded by
the same model:

    vorel embed --model-dir DIR --input corpus.txt --format npy --output corpus.npy
    python3 faiss_search.py build corpus.npy corpus.faiss [--nlist 4096]
    python3 faiss_search.py query corpus.faiss --model-dir DIR --texts corpus.txt --query "..." [--top 5]

The vectors are L2-normalised, so inner product is cosine similarity. Without
--nlist the index is exact (IndexFlatIP: every vector compared, fine up to a
few million rows); with --nlist it is an inverted-file index (IndexIVFFlat)
trained on a sample, and --nprobe lists are searched per query (more is
slower and closer to exact). The .npy file is memory-mapped and added in
chunks, so building needs memory for the index, not twice the corpus.
"""
import argparse
import json
import sys

import faiss
import numpy as np

import vorel

ADD_CHUNK = 100_000
TRAIN_POINTS_PER_LIST = 64


def build_index(vectors, nlist=0, seed=1234):
    """An inner-product index over the rows of vectors (a float32 array or memmap)."""
    rows, dim = vectors.shape
    if nlist <= 0:
        index = faiss.IndexFlatIP(dim)
    else:
        quantizer = faiss.IndexFlatIP(dim)
        index = faiss.IndexIVFFlat(quantizer, dim, nlist, faiss.METRIC_INNER_PRODUCT)
        sample = min(rows, nlist * TRAIN_POINTS_PER_LIST)
        chosen = np.sort(np.random.default_rng(seed).choice(rows, size=sample, replace=False))
        index.train(np.ascontiguousarray(vectors[chosen], dtype=np.float32))
    for start in range(0, rows, ADD_CHUNK):
        index.add(np.ascontiguousarray(vectors[start:start + ADD_CHUNK], dtype=np.float32))
    return index


def search(index, query_vectors, top, nprobe=None):
    """(scores, row numbers), each of shape (queries, top); row -1 where fewer than top were found."""
    if nprobe is not None and hasattr(index, "nprobe"):
        index.nprobe = nprobe
    return index.search(np.ascontiguousarray(query_vectors, dtype=np.float32), top)


def read_lines(path, wanted):
    """The texts of the wanted line numbers of a file, read in one pass."""
    wanted = set(int(i) for i in wanted if i >= 0)
    found = {}
    with open(path, encoding="utf-8", newline="\n") as f:
        for number, line in enumerate(f):
            if number in wanted:
                found[number] = line.rstrip("\n")
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    build = commands.add_parser("build", help="build an index from saved vectors")
    build.add_argument("vectors", help=".npy file of float32 rows")
    build.add_argument("index", help="index file to write")
    build.add_argument("--nlist", type=int, default=0, help="inverted lists (0: exact flat index)")
    query = commands.add_parser("query", help="query an index")
    query.add_argument("index")
    query.add_argument("--model-dir", required=True, help="the model that embedded the corpus")
    query.add_argument("--texts", help="the corpus texts, one per line, to print with the hits")
    query.add_argument("--query", action="append", required=True)
    query.add_argument("--top", type=int, default=5)
    query.add_argument("--nprobe", type=int, default=16)
    args = parser.parse_args(argv)

    if args.command == "build":
        vectors = np.load(args.vectors, mmap_mode="r")
        if vectors.ndim != 2 or vectors.dtype != np.float32:
            parser.error(f"{args.vectors} must hold a float32 matrix, not {vectors.dtype} {vectors.shape}")
        index = build_index(vectors, args.nlist)
        faiss.write_index(index, args.index)
        print(f"{index.ntotal} vectors of width {index.d} indexed in {args.index}", file=sys.stderr)
        return 0

    index = faiss.read_index(args.index)
    with vorel.TextEmbedding(args.model_dir) as model:
        if model.dim != index.d:
            parser.error(f"the model gives width {model.dim}, the index holds width {index.d}")
        scores, rows = search(index, model.embed(args.query), args.top, args.nprobe)
    texts = read_lines(args.texts, rows.ravel()) if args.texts else {}
    for q, text in enumerate(args.query):
        hits = [{"index": int(r), "score": float(s), **({"text": texts[int(r)]} if int(r) in texts else {})}
                for s, r in zip(scores[q], rows[q]) if r >= 0]
        print(json.dumps({"query": text, "results": hits}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
