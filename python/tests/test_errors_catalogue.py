"""Statuses as exceptions, the catalogues and the similarity helpers."""
import numpy as np
import pytest

import vorel
from vorel import errors


@pytest.mark.parametrize("status, cls, also", [
    (1, vorel.InvalidArgumentError, ValueError),
    (2, vorel.OutOfMemoryError, MemoryError),
    (3, vorel.OnnxRuntimeError, vorel.VorelError),
    (4, vorel.TokenizerError, vorel.VorelError),
    (5, vorel.DownloadError, vorel.VorelError),
    (6, vorel.VorelIOError, OSError),
    (7, vorel.ModelNotFoundError, LookupError),
    (8, vorel.UnsupportedError, vorel.VorelError),
    (9, vorel.InvalidBatchSizeError, ValueError),
    (10, vorel.LlamaError, vorel.VorelError),
    (11, vorel.CacheMissError, vorel.VorelError),
    (42, vorel.VorelError, Exception),
])
def test_each_status_has_its_exception(status, cls, also):
    error = errors.error_for(status, "message")
    assert type(error) is cls and isinstance(error, also) and isinstance(error, vorel.VorelError)
    assert (error.status, error.message, str(error)) == (status, "message", "message")


def test_failure_carries_status_and_library_message(tmp_path):
    with pytest.raises(vorel.VorelIOError) as caught:
        vorel.TextEmbedding(str(tmp_path), offline=True)
    assert caught.value.status == 6
    assert str(caught.value).startswith("I/O error: ") and str(tmp_path) in str(caught.value)


def test_argument_refusal_does_not_repeat_an_earlier_message(tmp_path):
    # Argument checks leave the thread's error text alone: the text of the
    # failure before must not be reported as this call's reason.
    with pytest.raises(vorel.VorelIOError):
        vorel.TextEmbedding(str(tmp_path), offline=True)
    with pytest.raises(vorel.InvalidArgumentError) as caught:
        errors.call(vorel._lib.vorel_text_embedding_embed, None, None, 0, 0, None)
    assert str(tmp_path) not in str(caught.value)


def test_unknown_catalogue_model_raises(model_path):
    with pytest.raises(vorel.ModelNotFoundError, match="no-such-model"):
        vorel.TextEmbedding("no-such-model")


# A path is read as the library's create functions read it: rerankers take
# ".gguf" in any letter case, text models ".gguf" in lower case or any file.
@pytest.mark.parametrize("handle, target, name, error", [
    ("Reranker", "tiny-cross-encoder/model-rank-f32.gguf", "R.GGUF", None),
    ("TextEmbedding", "tiny-bert-full-vocab/model-f32.gguf", "M.GGUF", None),
    ("TextEmbedding", "tiny-bert-full-vocab/model-f32.gguf", "model.bin", None),
    ("TextEmbedding", None, "missing.GGUF", vorel.ModelNotFoundError),
    ("Reranker", None, "missing.gguf", vorel.InvalidArgumentError),  # no file, no table name, no hub file
])
def test_paths_are_read_as_the_library_reads_them(model_path, tmp_path, handle, target, name, error):
    path = tmp_path / name
    if target is not None:
        path.symlink_to(model_path(target))
    if error is not None:
        with pytest.raises(error):
            getattr(vorel, handle)(str(path), num_threads=1)
        return
    with getattr(vorel, handle)(path, num_threads=1) as model:  # a path object as well as a string
        if handle == "Reranker":
            assert len(model.rerank("where is the cat", ["a cat", "a dog"])) == 2
        else:
            assert model.embed(["a cat"]).shape == (1, model.dim)


def test_catalogue_names_are_found_in_any_letter_case(tmp_path):
    # Found as row 9, whose download offline from an empty cache is what fails.
    with pytest.raises(vorel.DownloadError, match="Pellor/bge-small-en-v1.5|models--Pellor"):
        vorel.TextEmbedding("baai/BGE-SMALL-en-v1.5", offline=True, cache_dir=str(tmp_path))


@pytest.mark.parametrize("kind, count", [("text", 44), ("sparse", 2), ("image", 6), ("reranker", 5)])
def test_catalogue_listing(kind, count):
    rows = vorel.list_models(kind)
    assert len(rows) == count and [r.index for r in rows] == list(range(count))
    for row in rows:
        assert vorel.find_model(kind, row.code) is not None
        assert vorel.find_model(kind, row.name.upper()) is not None


def test_catalogue_lookups():
    bge = vorel.list_models("text")[9]
    assert bge.dim == 384 and bge.max_length == 512
    assert vorel.find_model("text", "nothing/like-this") is None
    with pytest.raises(ValueError):
        vorel.list_models("audio")
    gguf = vorel.list_gguf_models()
    assert len(gguf) == 11 and gguf[0].url.startswith("https://")


@pytest.mark.parametrize("a, b, cosine, dot, distance", [
    ([1, 0], [0, 1], 0.0, 0.0, 2 ** 0.5),
    ([1, 2, 3], [1, 2, 3], 1.0, 14.0, 0.0),
    ([3, 4], [-3, -4], -1.0, -25.0, 10.0),
    ([], [], 0.0, 0.0, 0.0),
    (np.arange(10, dtype=np.float64)[::2], np.ones(5), 20 / (120 ** 0.5 * 5 ** 0.5), 20.0, 85 ** 0.5),
])
def test_similarity(a, b, cosine, dot, distance):
    assert vorel.cosine_similarity(a, b) == pytest.approx(cosine, abs=1e-6)
    assert vorel.dot_product(a, b) == pytest.approx(dot, rel=1e-6)
    assert vorel.euclidean_distance(a, b) == pytest.approx(distance, rel=1e-6)


@pytest.mark.parametrize("a, b", [([1, 2], [1, 2, 3]), ([[1, 2]], [[1, 2]])])
def test_similarity_refuses_mismatched_shapes(a, b):
    with pytest.raises(ValueError):
        vorel.cosine_similarity(a, b)
