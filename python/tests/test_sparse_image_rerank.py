"""SparseTextEmbedding, ImageEmbedding and Reranker over the generated models."""
import json
import os
import subprocess

import numpy as np
import pytest

import vorel


@pytest.fixture(scope="module")
def splade(model_path):
    with vorel.SparseTextEmbedding(model_path("tiny-splade"), top_k=8) as model:
        yield model


def test_sparse_vectors(splade):
    texts = ["the cat sat", "stock markets fell", "x"]
    vectors = splade.embed(texts)
    assert len(vectors) == 3
    for indices, values in vectors:
        assert indices.dtype == np.int32 and values.dtype == np.float32
        assert 0 < len(indices) == len(values) <= 8 and (values > 0).all()
        assert (np.diff(values) <= 0).all()  # cut by top_k: descending weights


@pytest.mark.parametrize("top_k, min_weight, check", [
    (0, 0.0, lambda i, v: (np.diff(i) > 0).all()),       # uncut: ascending indices
    (3, None, lambda i, v: len(i) == 3),
    (None, 1e9, lambda i, v: len(i) == 0),                # everything pruned: empty arrays
    (0, 1.0, lambda i, v: (v >= 1.0).all()),
])
def test_sparse_pruning_per_call(splade, top_k, min_weight, check):
    for indices, values in splade.embed(["the cat sat on the mat"], top_k=top_k, min_weight=min_weight):
        assert len(indices) == len(values) and check(indices, values)


def test_sparse_matches_the_cli(splade, model_path):
    cli = os.environ["VOREL_CLI"]
    out = subprocess.run([cli, "sparse", "--model-dir", model_path("tiny-splade"), "--top-k", "8", "the cat sat"],
                         check=True, capture_output=True, text=True).stdout
    want = json.loads(out)
    (indices, values), = splade.embed(["the cat sat"])
    assert indices.tolist() == want["indices"]
    np.testing.assert_allclose(values, want["values"], rtol=1e-5)


@pytest.fixture(scope="module")
def vision(model_path):
    with vorel.ImageEmbedding(model_path("tiny-vision")) as model:
        yield model


def test_images_from_paths_and_bytes_agree(vision, fixtures_dir):
    paths = [os.path.join(fixtures_dir, "images", name) for name in ("gradient.png", "gradient.bmp")]
    from_files = vision.embed(paths)
    buffers = [open(p, "rb").read() for p in paths]
    from_bytes = vision.embed([buffers[0], bytearray(buffers[1])])
    assert from_files.shape == (2, vision.dim) == (2, 16)
    np.testing.assert_allclose(from_files, from_bytes, atol=1e-6)
    np.testing.assert_allclose(np.linalg.norm(from_files, axis=1), 1, atol=1e-5)


@pytest.mark.parametrize("images, error", [
    ("one.png", TypeError),
    ([b"x", "path.png"], TypeError),
    ([b"not an image"], vorel.VorelError),
    (["/no/such/image.png"], vorel.VorelError),
    (["bad\0path"], ValueError),
])
def test_bad_images_are_refused(vision, images, error):
    with pytest.raises(error):
        vision.embed(images)


def test_no_images_give_an_empty_matrix(vision):
    assert vision.embed([]).shape == (0, 16)


DOCUMENTS = ["a cat on a mat", "stock prices", "the cat sat", "", "weather today"]


@pytest.mark.parametrize("model", ["tiny-cross-encoder", "tiny-cross-encoder/model-rank-f32.gguf"])
def test_rerank_orders_every_document(model_path, model):
    with vorel.Reranker(model_path(model)) as reranker:
        ranked = reranker.rerank("where is the cat", DOCUMENTS)
        assert sorted(i for i, _ in ranked) == list(range(len(DOCUMENTS)))
        scores = [s for _, s in ranked]
        assert scores == sorted(scores, reverse=True)
        assert reranker.rerank("q", []) == []
        with pytest.raises(TypeError):
            reranker.rerank("q", "a single document")


def test_rerank_matches_the_cli(model_path):
    cli = os.environ["VOREL_CLI"]
    out = subprocess.run([cli, "rerank", "--model-dir", model_path("tiny-cross-encoder"), "where is the cat",
                          *DOCUMENTS[:3]], check=True, capture_output=True, text=True).stdout
    want = [json.loads(line) for line in out.splitlines()]
    with vorel.Reranker(model_path("tiny-cross-encoder")) as reranker:
        got = reranker.rerank("where is the cat", DOCUMENTS[:3])
    assert [i for i, _ in got] == [w["index"] for w in want]
    np.testing.assert_allclose([s for _, s in got], [w["score"] for w in want], rtol=1e-5)
