"""python/examples/faiss_search.py at a small size: exact and inverted-file indexes over vectors
saved by `vorel embed --format npy`, queried with the package, against `vorel search --vectors`."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

faiss = pytest.importorskip("faiss")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import faiss_search  # noqa: E402

TEXTS = [f"document {i} on {['music', 'finance', 'sport', 'cooking'][i % 4]} and {['rain', 'sun'][i % 2]} {i % 9}"
         for i in range(400)]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, model_path):
    work = tmp_path_factory.mktemp("faiss")
    texts = work / "corpus.txt"
    texts.write_text("".join(t + "\n" for t in TEXTS))
    vectors = work / "corpus.npy"
    subprocess.run([os.environ["VOREL_CLI"], "embed", "--model-dir", model_path("tiny-bert"), "--input", str(texts),
                    "--format", "npy", "--output", str(vectors)], check=True)
    return work, texts, vectors


@pytest.mark.parametrize("nlist", [0, 4])
def test_index_from_saved_vectors_finds_what_vorel_search_finds(corpus, model_path, capsys, nlist):
    work, texts, vectors = corpus
    index = work / f"corpus-{nlist}.faiss"
    assert faiss_search.main(["build", str(vectors), str(index), "--nlist", str(nlist)]) == 0
    queries = [TEXTS[17], "finance in the rain"]
    capsys.readouterr()
    argv = ["query", str(index), "--model-dir", model_path("tiny-bert"), "--texts", str(texts), "--top", "5",
            "--nprobe", "4"]  # every list: the inverted file searches exhaustively here
    for q in queries:
        argv += ["--query", q]
    assert faiss_search.main(argv) == 0
    got = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert got[0]["results"][0]["index"] == 17 and got[0]["results"][0]["text"] == TEXTS[17]
    assert got[0]["results"][0]["score"] == pytest.approx(1.0, abs=1e-5)

    search = [os.environ["VOREL_CLI"], "search", "--model-dir", model_path("tiny-bert"), "--vectors", str(vectors),
              "--texts", str(texts), "--top", "5", "--format", "json"]
    for q in queries:
        search += ["--query", q]
    want = [json.loads(line) for line in subprocess.run(search, check=True, capture_output=True).stdout.splitlines()]
    for g, w in zip(got, want):
        assert [r["index"] for r in g["results"]] == [r["index"] for r in w["results"]]
        np.testing.assert_allclose([r["score"] for r in g["results"]], [r["score"] for r in w["results"]], atol=1e-5)


def test_build_refuses_vectors_that_are_not_float32(tmp_path):
    doubles = tmp_path / "doubles.npy"
    np.save(doubles, np.zeros((10, 4)))
    with pytest.raises(SystemExit):
        faiss_search.main(["build", str(doubles), str(tmp_path / "x.faiss")])
