"""TextEmbedding: the vectors of the C interface, input checks and the handle's life."""
import gc
import pickle
import threading
import weakref

import numpy as np
import pytest

import vorel

TEXTS = ["A man is playing a guitar.", "Shares dropped on Wall Street.", "x", "",
         "caf\u00e9 na\u00efve \u65e5\u672c", "a much longer text " * 20]


@pytest.fixture
def tiny_bert(model_path):
    with vorel.TextEmbedding(model_path("tiny-bert"), num_threads=1) as model:
        yield model


def test_vectors_equal_the_c_interface(tiny_bert, model_path, cli_vectors):
    got = tiny_bert.embed(TEXTS)
    assert got.shape == (len(TEXTS), tiny_bert.dim) and got.dtype == np.float32
    assert got.flags.c_contiguous and got.flags.owndata
    np.testing.assert_allclose(got, np.array(cli_vectors(model_path("tiny-bert"), TEXTS)), atol=1e-6)


@pytest.mark.parametrize("batch_size", [1, 2, 5, 64])
def test_batch_size_does_not_change_the_vectors(tiny_bert, batch_size):
    np.testing.assert_allclose(tiny_bert.embed(TEXTS, batch_size=batch_size), tiny_bert.embed(TEXTS), atol=1e-6)


def test_texts_as_bytes_tuple_or_generator(tiny_bert):
    want = tiny_bert.embed(TEXTS[:3])
    for texts in (tuple(TEXTS[:3]), (t for t in TEXTS[:3]), [t.encode() for t in TEXTS[:3]]):
        np.testing.assert_array_equal(tiny_bert.embed(texts), want)


def test_no_texts_give_an_empty_matrix(tiny_bert):
    assert tiny_bert.embed([]).shape == (0, tiny_bert.dim)


@pytest.mark.parametrize("texts, error", [
    ("one string", TypeError),          # would otherwise embed each character
    (b"one string", TypeError),
    (["ok", 3], TypeError),
    (["ok", None], TypeError),
    (["cut\0here"], ValueError),        # C strings would drop "here" silently
    (["\ud800"], UnicodeEncodeError),   # a lone surrogate has no UTF-8 form
])
def test_bad_texts_are_refused(tiny_bert, texts, error):
    with pytest.raises(error):
        tiny_bert.embed(texts)


def test_batch_size_zero_takes_the_handles(tiny_bert):
    np.testing.assert_allclose(tiny_bert.embed(TEXTS, batch_size=0), tiny_bert.embed(TEXTS, batch_size=256), atol=1e-6)


def test_description_and_options(model_path):
    with vorel.TextEmbedding(model_path("tiny-bert"), batch_size=7, mean_pooling=False) as model:
        assert (model.model_name, model.dim, model.batch_size) == ("tiny-bert", 32, 7)
        cls = model.embed(TEXTS[:2])
    with vorel.TextEmbedding(model_path("tiny-bert")) as model:
        assert not np.allclose(model.embed(TEXTS[:2]), cls)  # mean_pooling reached the library


@pytest.mark.parametrize("options, error", [
    ({"no_such_option": 1}, TypeError),
    ({"reserved0": 1}, TypeError),
    ({"num_threads": "four"}, TypeError),
])
def test_bad_options_are_refused(model_path, options, error):
    with pytest.raises(error):
        vorel.TextEmbedding(model_path("tiny-bert"), **options)


def test_gguf_file_gives_the_onnx_twins_vectors(model_path, tiny_bert):
    full = model_path("tiny-bert-full-vocab")
    with vorel.TextEmbedding(full + "/model-f32.gguf", num_threads=1) as gguf, \
            vorel.TextEmbedding(full, num_threads=1) as onnx:
        texts = TEXTS[:3]
        np.testing.assert_allclose(gguf.embed(texts), onnx.embed(texts), atol=5e-4)


def test_closed_handle_refuses_calls(model_path):
    model = vorel.TextEmbedding(model_path("tiny-bert"))
    with model:
        model.embed(["x"])
    model.close()  # twice is harmless
    with pytest.raises(ValueError, match="closed"):
        model.embed(["x"])
    with pytest.raises(ValueError, match="closed"):
        model.model_name


def test_garbage_collection_releases_the_handle(model_path):
    model = vorel.TextEmbedding(model_path("tiny-bert"))
    ref = weakref.ref(model)
    del model
    gc.collect()
    assert ref() is None


def test_handles_do_not_pickle(tiny_bert):
    # A pickled handle would carry a pointer into another process.
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(tiny_bert)


def test_threads_sharing_a_handle_get_the_serial_vectors(tiny_bert):
    want = tiny_bert.embed(TEXTS)
    results, errors = [], []

    def work():
        try:
            for _ in range(20):
                results.append(tiny_bert.embed(TEXTS))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 80
    for got in results:
        np.testing.assert_array_equal(got, want)
