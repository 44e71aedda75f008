"""Models used as their authors intend: query and passage prompts, dimensions,
pooling, token counts, and int8 and binary vectors against numpy."""
import json
import os
import shutil

import numpy as np
import pytest

import vorel

PROMPTS = {"prompts": {"query": "search_query: ", "document": "search_document: "}}


@pytest.fixture
def prompted_model(model_path, tmp_path):
    """tiny-bert with a config_sentence_transformers.json naming its prompts."""
    target = tmp_path / "prompted"
    shutil.copytree(model_path("tiny-bert"), target)
    (target / "config_sentence_transformers.json").write_text(json.dumps(PROMPTS))
    return str(target)


def test_queries_and_passages_go_behind_the_models_prompts(prompted_model):
    texts = ["where is the cat", "the cat sat on the mat"]
    with vorel.TextEmbedding(prompted_model) as model:
        assert model.prompt("query") == "search_query: "
        assert model.prompt("passage") == "search_document: "
        plain_queries = model.embed(["search_query: " + t for t in texts])
        np.testing.assert_array_equal(model.embed_query(texts), plain_queries)
        np.testing.assert_array_equal(model.embed(texts, kind="query"), plain_queries)
        np.testing.assert_array_equal(model.embed_passage(texts), model.embed(["search_document: " + t for t in texts]))
        with pytest.raises(ValueError):
            model.embed(texts, kind="document")
    # Options replace the model's prompts.
    with vorel.TextEmbedding(prompted_model, query_prompt="", passage_prompt="doc: ") as model:
        assert model.prompt("query") == ""
        np.testing.assert_array_equal(model.embed_query(texts), model.embed(texts))
        np.testing.assert_array_equal(model.embed_passage(texts), model.embed(["doc: " + t for t in texts]))


def test_dimensions_per_handle_and_per_call(prompted_model):
    texts = ["a text", "another text", "a third"]
    with vorel.TextEmbedding(prompted_model) as full, vorel.TextEmbedding(prompted_model, dimensions=8) as cut:
        assert (full.dim, cut.dim) == (32, 8)
        rows = cut.embed(texts)
        assert rows.shape == (3, 8) and rows.dtype == np.float32
        np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1, atol=1e-5)
        np.testing.assert_array_equal(full.embed(texts, dim=8), rows)
        # The first values of the full vector, renormalised.
        first = full.embed(texts)[:, :8]
        np.testing.assert_allclose(rows, first / np.linalg.norm(first, axis=1, keepdims=True), atol=1e-6)
        np.testing.assert_array_equal(cut.embed_query(texts, dim=32), full.embed_query(texts))
        with pytest.raises(vorel.InvalidArgumentError, match="Output dimensions 33"):
            full.embed(texts, dim=33)
    with pytest.raises(vorel.InvalidArgumentError):
        vorel.TextEmbedding(prompted_model, dimensions=33)


def test_pooling_and_normalisation_options(prompted_model):
    texts = ["the cat sat on the mat", "a dog"]
    with vorel.TextEmbedding(prompted_model) as mean, vorel.TextEmbedding(prompted_model, pooling="max") as mx:
        assert mx._desc.pooling == 2
        assert not np.allclose(mean.embed(texts), mx.embed(texts))
    with vorel.TextEmbedding(prompted_model, normalize=False) as raw:
        norms = np.linalg.norm(raw.embed(texts), axis=1)
        assert not np.allclose(norms, 1)
    with pytest.raises(ValueError):
        vorel.TextEmbedding(prompted_model, pooling="sum")
    with pytest.raises(TypeError):
        vorel.TextEmbedding(prompted_model, normalize=1)


def test_token_counts(prompted_model):
    with vorel.TextEmbedding(prompted_model) as model:
        assert model.count_tokens("the the the") == 5          # [CLS] + 3 + [SEP]
        assert model.count_tokens("the the the", add_special_tokens=False) == 3
        assert model.count_tokens(" ".join(["the"] * 300)) == 302  # not cut at the model's 128


def test_int8_and_binary_vectors_match_numpy():
    rng = np.random.default_rng(29)
    embeddings = rng.normal(0, 0.3, (6, 33)).astype(np.float32)
    calibration = rng.normal(0, 0.3, (5, 33)).astype(np.float32)

    def reference(rows, source):
        starts = source.min(axis=0)
        steps = (source.max(axis=0) - starts) / 255
        return np.clip(np.trunc((rows - starts) / steps - 128), -128, 127).astype(np.int8)

    codes = vorel.quantize_int8(embeddings)
    assert codes.dtype == np.int8 and codes.shape == (6, 33)
    np.testing.assert_array_equal(codes, reference(embeddings, embeddings))
    np.testing.assert_array_equal(vorel.quantize_int8(embeddings, calibration=calibration),
                                  reference(embeddings, calibration))
    np.testing.assert_array_equal(vorel.quantize_int8(embeddings, ranges=vorel.int8_ranges(calibration)),
                                  reference(embeddings, calibration))
    bits = vorel.quantize_binary(embeddings)
    assert bits.dtype == np.uint8 and bits.shape == (6, 5)
    np.testing.assert_array_equal(bits, np.packbits(embeddings > 0, axis=-1))
    assert vorel.hamming_distance(bits[0], bits[1]) == int(np.unpackbits(bits[0] ^ bits[1]).sum())
    assert vorel.int8_dot_product(codes[0], codes[1]) == int(codes[0].astype(np.int64) @ codes[1].astype(np.int64))
    with pytest.raises(ValueError):
        vorel.quantize_int8(embeddings[0])
    with pytest.raises(vorel.InvalidArgumentError, match="Non-finite"):
        vorel.quantize_int8(np.full((2, 3), np.nan, dtype=np.float32))
