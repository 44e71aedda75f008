"""Large inputs: argument checks before the library, chunked calls that Ctrl-C interrupts,
embed_iter, and the progress bar with and without tqdm."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vorel
from vorel import _progress

TEXTS = [f"text number {i} about {['cats', 'stocks', 'rain'][i % 3]}" for i in range(300)]


@pytest.fixture(scope="module")
def tiny_bert(model_path):
    with vorel.TextEmbedding(model_path("tiny-bert"), num_threads=1) as model:
        yield model


@pytest.fixture(scope="module")
def splade(model_path):
    with vorel.SparseTextEmbedding(model_path("tiny-splade")) as model:
        yield model


# (what to call, exception); each fails before the library sees the value.
BAD_CALLS = [
    (lambda m, s, path: m.embed(["x"], batch_size="x"), TypeError),
    (lambda m, s, path: m.embed(["x"], batch_size=1.5), TypeError),
    (lambda m, s, path: m.embed(["x"], batch_size=True), TypeError),
    (lambda m, s, path: m.embed(["x"], batch_size=-1), ValueError),
    (lambda m, s, path: m.embed(["x"], batch_size=2**31), ValueError),
    (lambda m, s, path: m.embed(["x"], batch_size=65537), ValueError),
    (lambda m, s, path: list(m.embed_iter(["x"], chunk_size=0)), ValueError),
    (lambda m, s, path: list(m.embed_iter("one string")), TypeError),
    (lambda m, s, path: s.embed(["x"], top_k=-1), ValueError),
    (lambda m, s, path: s.embed(["x"], top_k="3"), TypeError),
    (lambda m, s, path: s.embed(["x"], min_weight=float("nan")), ValueError),
    (lambda m, s, path: s.embed(["x"], min_weight=-0.1), ValueError),
    (lambda m, s, path: s.embed(["x"], min_weight="0.1"), TypeError),
    (lambda m, s, path: vorel.TextEmbedding(path, num_threads=-1), ValueError),
    (lambda m, s, path: vorel.TextEmbedding(path, num_threads=2**40), ValueError),
    (lambda m, s, path: vorel.TextEmbedding(path, batch_size=2**31), ValueError),
    (lambda m, s, path: vorel.TextEmbedding(path, cache_capacity=-5), ValueError),
    (lambda m, s, path: vorel.TextEmbedding(path, offline=2), ValueError),
    (lambda m, s, path: vorel.TextEmbedding(path, cache_dir=3), TypeError),
    (lambda m, s, path: vorel.TextEmbedding(-1), ValueError),
    (lambda m, s, path: vorel.SparseTextEmbedding(None, min_weight=float("inf")), ValueError),
    (lambda m, s, path: vorel.SparseTextEmbedding(None, top_k=1.0), TypeError),
]


@pytest.mark.parametrize("bad, error", BAD_CALLS, ids=[str(i) for i in range(len(BAD_CALLS))])
def test_wrong_types_and_ranges_are_refused_before_the_call(tiny_bert, splade, model_path, bad, error):
    with pytest.raises(error) as caught:
        bad(tiny_bert, splade, model_path("tiny-bert"))
    assert not isinstance(caught.value, vorel.VorelError)  # the library never saw it


def test_switches_take_bools(model_path):
    with vorel.TextEmbedding(model_path("tiny-bert"), offline=True, show_progress=False, mean_pooling=1) as model:
        assert model.embed(["x"]).shape == (1, 32)


def test_chunked_calls_give_the_vectors_of_one_call(tiny_bert, monkeypatch):
    whole = tiny_bert.embed(TEXTS)
    monkeypatch.setattr(_progress, "LARGEST_CHUNK", 7)
    monkeypatch.setattr(_progress, "FIRST_CHUNK", 3)
    np.testing.assert_allclose(tiny_bert.embed(TEXTS), whole, atol=1e-6)


def test_spans_cover_the_input_in_order():
    covered = [span for span in _progress.spans(1000, first=5)]
    assert covered[0] == (0, 5) and covered[-1][1] == 1000
    assert all(a[1] == b[0] for a, b in zip(covered, covered[1:]))
    assert list(_progress.spans(0)) == []


def test_embed_iter_yields_the_rows_chunk_by_chunk(tiny_bert):
    want = tiny_bert.embed(TEXTS)
    chunks = list(tiny_bert.embed_iter(iter(TEXTS), chunk_size=128))
    assert [len(c) for c in chunks] == [128, 128, 44]
    np.testing.assert_allclose(np.concatenate(chunks), want, atol=1e-6)
    assert list(tiny_bert.embed_iter([])) == []


def test_progress_bar_with_tqdm(tiny_bert, capsys):
    pytest.importorskip("tqdm")
    tiny_bert.embed(TEXTS, progress=True)
    err = capsys.readouterr().err
    assert "TextEmbedding texts" in err and "300/300" in err


def test_progress_line_without_tqdm(tiny_bert, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # import fails as if tqdm were absent
    for _ in tiny_bert.embed_iter(TEXTS, chunk_size=100, progress=True):
        pass
    err = capsys.readouterr().err
    assert "TextEmbedding texts: 300/300 texts" in err and err.endswith("\n")


def test_sparse_chunks_and_progress(splade, capsys, monkeypatch):
    whole = splade.embed(TEXTS[:40])
    monkeypatch.setattr(_progress, "LARGEST_CHUNK", 6)
    chunked = splade.embed(TEXTS[:40], progress=True)
    assert len(chunked) == 40
    for (wi, wv), (ci, cv) in zip(whole, chunked):
        np.testing.assert_array_equal(wi, ci)
        np.testing.assert_allclose(wv, cv, rtol=1e-5)
    assert "SparseTextEmbedding texts" in capsys.readouterr().err


INTERRUPTED = r"""
import sys, time, vorel
model = vorel.TextEmbedding(sys.argv[1], num_threads=1)
texts = ["the quick brown fox jumps over the lazy dog and runs far away " * 6] * 100000
print("ready", flush=True)
try:
    model.embed(texts)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_interrupts_a_large_embed_within_two_seconds(model_path):
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED, model_path("tiny-bert")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "ready", process.stderr.read()
        time.sleep(1.0)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        answer = process.stdout.readline().strip()
        waited = time.monotonic() - sent
        process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert answer == "interrupted", (answer, process.stderr.read())
    assert waited < 2.0, waited
