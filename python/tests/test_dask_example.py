"""examples/embed_corpus_dask.py on a local cluster of two worker processes against one process."""
import json
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import vorel

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")
sys.path.insert(0, EXAMPLES)
import embed_corpus_dask  # noqa: E402

LINES = 20000
PARTITION = 3000  # the last partition is a partial one


def write_corpus(path):
    random.seed(17)
    words = "the cat sat on a mat stock market fell sharply how do I bake bread caf\u00e9 \u65e5\u672c".split()
    with open(path, "w", encoding="utf-8", newline="") as f:
        for i in range(LINES):
            ending = "\r\n" if i % 97 == 0 else "\n"
            f.write(" ".join(random.choices(words, k=random.randint(0, 16))) + f" {i}{ending}")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "lines.txt"
    write_corpus(path)
    return path


def test_shards_equal_one_process_row_for_row(corpus, tmp_path, model_path):
    out_dir = tmp_path / "out"
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "embed_corpus_dask.py"), str(corpus), str(out_dir),
                          "--model-dir", model_path("tiny-bert"), "--partition-lines", str(PARTITION)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "100% Completed" in run.stdout

    index = json.loads((out_dir / "index.json").read_text())
    shards = index["shards"]
    assert index["rows"] == LINES and len(shards) == -(-LINES // PARTITION)
    # Every line in exactly one shard, in order.
    assert [s["first_line"] for s in shards] == [sum(t["rows"] for t in shards[:k]) for k in range(len(shards))]
    assert sorted(os.listdir(out_dir)) == sorted([s["file"] for s in shards] + ["index.json"])

    texts = embed_corpus_dask.split_lines(corpus.read_bytes())
    assert len(texts) == LINES and texts[0].endswith(" 0") and texts[-1].endswith(f" {LINES - 1}")
    with vorel.TextEmbedding(model_path("tiny-bert"), num_threads=1) as model:
        single = model.embed(texts)
    sharded = embed_corpus_dask.load_shards(out_dir)
    assert sharded.shape == single.shape == (LINES, index["dim"])
    np.testing.assert_allclose(sharded, single, atol=1e-6, rtol=0)


@pytest.mark.parametrize("data, texts", [
    (b"a\nb\n", ["a", "b"]),
    (b"a\r\nb", ["a", "b"]),
    (b"\n\n", ["", ""]),
    (b"caf\xc3\xa9\n\xff\n", ["caf\u00e9", "\ufffd"]),
])
def test_line_splitting(data, texts):
    assert embed_corpus_dask.split_lines(data) == texts


@pytest.mark.parametrize("content, per_partition, want", [
    (b"", 2, []),
    (b"a\nb\nc\n", 2, [(0, 0, 0, 4), (1, 2, 4, 6)]),
    (b"a\nb\nc", 3, [(0, 0, 0, 5)]),
    (b"aa\nb\n", 1, [(0, 0, 0, 3), (1, 1, 3, 5)]),
])
def test_partitions_cut_at_line_ends(tmp_path, content, per_partition, want):
    path = tmp_path / "f.txt"
    path.write_bytes(content)
    assert embed_corpus_dask.plan(path, per_partition) == want
