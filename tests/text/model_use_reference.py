#!/usr/bin/python3
"""numpy reference of a text handle's vectors on the tiny-bert fixture: reads
{"seed", "cases": [{"ids", "pooling", "dims", "layer_norm", "normalize"}]} as
JSON on standard input and writes {"vectors": [[...], ...]}.

Each case's token ids run through the fixture's encoder in float64 (the
generator's own forward pass), then sentence-transformers' pooling (cls, mean,
max, lasttoken), then, as nomic-embed-text-v1.5's card does for a smaller
dimension, layer_norm over the whole vector, the first `dims` values and L2
normalisation; without a cut, L2 normalisation alone. "normalize": false skips
the L2 normalisation."""

import json
import sys

import numpy as np

import bert_encoder


def pool(tokens, mode):
    if mode == "cls":
        return tokens[0]
    if mode == "mean":
        return tokens.mean(axis=0)
    if mode == "max":
        return tokens.max(axis=0)
    if mode == "last":
        return tokens[-1]
    raise SystemExit(f"unknown pooling {mode!r}")


def layer_norm(v, eps=1e-5):
    # torch.nn.functional.layer_norm without weights, as the card calls it.
    return (v - v.mean()) / np.sqrt(v.var() + eps)


def main():
    request = json.load(sys.stdin)
    shape = bert_encoder.TINY
    weights = bert_encoder.make_weights(shape, request["seed"])
    vectors = []
    for case in request["cases"]:
        ids = np.array([case["ids"]], np.int64)
        hidden = bert_encoder.forward(weights, shape, ids, np.ones_like(ids))["last_hidden_state"][0]
        v = pool(hidden, case["pooling"])
        dims = case["dims"]
        if dims and dims < v.shape[0]:
            if case["layer_norm"]:
                v = layer_norm(v)
            v = v[:dims]
        if case["normalize"]:
            v = v / np.linalg.norm(v)
        vectors.append([float(x) for x in v])
    json.dump({"vectors": vectors}, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
