#!/usr/bin/python3
"""A static lexical embedding model built from the WordNet database.

One vector per WordPiece token of the uncased BERT vocabulary; a text's vector
is the mean of its tokens' rows (the library's mean pooling), L2-normalised.
Rows come from a word x synset matrix (a word's own synsets, their hypernym
chain with decaying weight, linked synsets, and the synsets whose glosses use
the word), PPMI-weighted and reduced with a seeded randomised SVD. Frequent
words (by WordNet's sense-tag counts) get short rows so that they count
little; continuation pieces ("##...") are fitted so that the pieces of a word
missing from the vocabulary sum to that word's row.

Run with /usr/bin/python3 (Debian's numpy, scipy, onnx) and PYTHONPATH
pointing at llama.cpp's gguf-py (for the vocabulary) and tools/fixtures.
"""

import argparse
import json
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

import wordnet_db

DEFAULT_SEED = 20240611
DEFAULT_DIM = 128
HYPERNYM_DEPTH = 4
HYPERNYM_DECAY = 0.5
LINK_WEIGHT = 0.4
GLOSS_WEIGHT = 0.3
MULTIWORD_WEIGHT = 0.5
CONTEXT_SMOOTHING = 0.75
SIF_A = 1e-3
SPECIAL_NORM = 1e-3
RIDGE = 0.1

# Pointers that do not carry a word's meaning to another synset: hypernyms are
# walked separately, hyponyms would spread general words over everything.
SKIPPED_LINKS = {"@", "@i", "~", "~i", "!"}

# Function words: WordNet lists some of them under rare senses ("a" the
# vitamin, "in" the inch), which would only add noise.
STOPWORDS = set("""
a about above after again against all am an and any are as at be been before being below between
both but by can could did do does doing down during each few for from further had has have having
he her here hers herself him himself his how i if in into is it its itself just me more most my
myself no nor not now of off on once only or other our ours ourselves out over own same she should
so some such than that the their theirs them themselves then there these they this those through
to too under until up very was we were what when where which while who whom why will with would
you your yours yourself yourselves s t d ll m o re ve y
""".split())


class Matrix:
    """Word x synset co-occurrence weights, accumulated as coordinates."""

    def __init__(self):
        self.rows = {}
        self.cols = {}
        self.r, self.c, self.v = [], [], []

    def add(self, word, key, value):
        r = self.rows.setdefault(word, len(self.rows))
        c = self.cols.setdefault(key, len(self.cols))
        self.r.append(r)
        self.c.append(c)
        self.v.append(value)

    def csr(self):
        m = sp.coo_matrix((np.asarray(self.v, np.float64), (np.asarray(self.r), np.asarray(self.c))),
                          shape=(len(self.rows), len(self.cols)))
        return m.tocsr()


def first_base(wn, word, cache):
    if word not in cache:
        forms = wn.base_forms(word)
        cache[word] = forms[0] if forms else None
    return cache[word]


def cooccurrence(wn):
    m = Matrix()
    chains = {}
    for lemma, senses in wn.senses.items():
        parts = [p for p in lemma.split("_") if p and p not in STOPWORDS]
        if not parts:
            continue
        part_weight = 1.0 if len(parts) == 1 and "_" not in lemma else MULTIWORD_WEIGHT
        for key, rank in senses:
            if key not in wn.synsets:
                continue
            a = part_weight / np.sqrt(1.0 + rank)
            if key not in chains:
                chains[key] = wn.hypernym_chain(key, HYPERNYM_DEPTH)
            links = [t for s, t in wn.synsets[key].pointers if s not in SKIPPED_LINKS and t in wn.synsets]
            for part in parts:
                m.add(part, key, a)
                for h, d in chains[key]:
                    m.add(part, h, a * HYPERNYM_DECAY ** d)
                for t in links:
                    m.add(part, t, a * LINK_WEIGHT)
    cache = {}
    for key, synset in wn.synsets.items():
        for g in wordnet_db.gloss_words(synset.gloss):
            if g in STOPWORDS:
                continue
            base = first_base(wn, g, cache)
            if base is not None and "_" not in base:
                m.add(base, key, GLOSS_WEIGHT)
    return m


def ppmi(counts):
    counts = counts.tocoo()
    total = counts.sum()
    row = np.asarray(counts.sum(axis=1)).ravel() / total
    col = np.asarray(counts.sum(axis=0)).ravel() ** CONTEXT_SMOOTHING
    col /= col.sum()
    pmi = np.log(counts.data / total / (row[counts.row] * col[counts.col]))
    keep = pmi > 0
    return sp.csr_matrix((pmi[keep], (counts.row[keep], counts.col[keep])), shape=counts.shape)


def randomized_svd(a, k, seed, oversample=16, power_iterations=3):
    """Leading k singular triplets of a sparse matrix (Halko, Martinsson, Tropp)."""
    rng = np.random.default_rng(seed)
    width = min(k + oversample, min(a.shape))
    q, _ = np.linalg.qr(a @ rng.standard_normal((a.shape[1], width)))
    for _ in range(power_iterations):
        q, _ = np.linalg.qr(a.T @ q)
        q, _ = np.linalg.qr(a @ q)
    u_small, s, _ = np.linalg.svd((a.T @ q).T, full_matrices=False)
    u = q @ u_small
    # Fix each vector's sign so that the result does not depend on LAPACK's choice.
    signs = np.sign(u[np.argmax(np.abs(u), axis=0), np.arange(u.shape[1])])
    signs[signs == 0] = 1
    return (u * signs)[:, :k], s[:k]


def word_vectors(wn, dim, seed):
    """{word: unit vector} for every word with a row in the co-occurrence matrix."""
    m = cooccurrence(wn)
    u, s = randomized_svd(ppmi(m.csr()), dim, seed)
    vectors = u * np.sqrt(s)
    norms = np.linalg.norm(vectors, axis=1, keepdims=True)
    vectors = np.where(norms > 0, vectors / np.maximum(norms, 1e-30), 0.0)
    if vectors.shape[1] < dim:
        vectors = np.pad(vectors, ((0, 0), (0, dim - vectors.shape[1])))
    return {w: vectors[i] for w, i in m.rows.items()}


def frequency_weight(wn, lemmas):
    """Smooth inverse frequency: near 1 for rare words, small for very common ones."""
    count = sum(wn.tag_counts.get(w, 0) for w in lemmas)
    p = (count + 1.0) / (wn.total_tags + 1.0)
    return SIF_A / (SIF_A + p)


def is_continuation(token):
    return token.startswith("##")


def is_special(token):
    return len(token) > 2 and token.startswith("[") and token.endswith("]")


def wordpiece(word, vocab_ids):
    """Greedy longest-match pieces of one word; None when a part has no piece."""
    pieces, start = [], 0
    while start < len(word):
        end = len(word)
        while end > start:
            piece = word[start:end] if start == 0 else "##" + word[start:end]
            if piece in vocab_ids:
                break
            end -= 1
        if end == start:
            return None
        pieces.append(vocab_ids[piece])
        start = end
    return pieces


def fit_continuations(table, targets, cont_ids, iterations=200):
    """Continuation rows X minimising sum ||first + sum(cont) - target||^2 + RIDGE ||X||^2.

    targets: [(piece ids, target vector)]; conjugate gradients on the normal
    equations, one independent solve per column, vectorised.
    """
    column = {t: i for i, t in enumerate(cont_ids)}
    r, c, residuals = [], [], []
    for n, (pieces, target) in enumerate(targets):
        for p in pieces[1:]:
            r.append(n)
            c.append(column[p])
        residuals.append(target - table[pieces[0]])
    if not residuals:
        return
    a = sp.csr_matrix((np.ones(len(r)), (r, c)), shape=(len(targets), len(cont_ids)))
    rhs = a.T @ np.asarray(residuals)

    def apply(x):
        return a.T @ (a @ x) + RIDGE * x

    x = np.zeros_like(rhs)
    res = rhs - apply(x)
    d = res.copy()
    rr = np.sum(res * res, axis=0)
    for _ in range(iterations):
        ad = apply(d)
        alpha = rr / np.maximum(np.sum(d * ad, axis=0), 1e-30)
        x += d * alpha
        res -= ad * alpha
        rr_new = np.sum(res * res, axis=0)
        if np.all(rr_new < 1e-12):
            break
        d = res + d * (rr_new / np.maximum(rr, 1e-30))
        rr = rr_new
    table[cont_ids] = x


def build_table(wn, vocab, dim, seed):
    """[len(vocab), dim] float32 rows for every token."""
    vectors = word_vectors(wn, dim, seed)
    table = np.zeros((len(vocab), dim), np.float64)
    vocab_ids = {t: i for i, t in enumerate(vocab)}
    for i, token in enumerate(vocab):
        if is_special(token) or is_continuation(token) or token in STOPWORDS:
            continue
        lemmas = [w for w in wn.base_forms(token) if w in vectors]
        if not lemmas:
            continue
        v = np.sum([vectors[w] for w in lemmas], axis=0)
        n = np.linalg.norm(v)
        if n > 0:
            table[i] = v / n * frequency_weight(wn, lemmas)
    targets = []
    for word in sorted(vectors):
        if word in vocab_ids or not word.isalpha() or word in STOPWORDS:
            continue
        pieces = wordpiece(word, vocab_ids)
        if pieces is None or len(pieces) < 2:
            continue
        targets.append((pieces, vectors[word] * frequency_weight(wn, [word])))
    cont_ids = sorted({p for pieces, _ in targets for p in pieces[1:]})
    fit_continuations(table, targets, cont_ids)
    # Specials keep a tiny row so that a text of only unknown words still has a direction.
    rng = np.random.default_rng(seed + 1)
    special = rng.standard_normal(dim)
    special *= SPECIAL_NORM / np.linalg.norm(special)
    for i, token in enumerate(vocab):
        if is_special(token) and token != "[PAD]":
            table[i] = special
    return table.astype(np.float32)


def onnx_model(table):
    """input_ids, attention_mask, token_type_ids -> last_hidden_state = table rows, padding zeroed."""
    from onnx import TensorProto, helper, numpy_helper
    dims = ["batch", "sequence"]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, dims)
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, dims + [table.shape[1]])
    nodes = [
        helper.make_node("Gather", ["embeddings", "input_ids"], ["rows"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", ["rows", "mask_3d"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(table, "embeddings"),
             numpy_helper.from_array(np.array([-1], np.int64), "last_axis")]
    graph = helper.make_graph(nodes, "wordnet_static", inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="vorel-wordnet-model")
    model.ir_version = 8
    return model


def config(vocab_size, dim):
    return {
        "model_type": "bert",
        "architectures": ["StaticWordNetEmbedding"],
        "hidden_size": dim,
        "max_position_embeddings": 512,
        "num_hidden_layers": 0,
        "vocab_size": vocab_size,
        "type_vocab_size": 2,
        "description": "static lexical embedding table derived from WordNet 3.0; "
                       "text vector = mean of token rows, L2-normalised",
    }


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_model_dir(out_dir, table, vocab):
    import tokenizer_files
    os.makedirs(out_dir, exist_ok=True)
    write_atomic(os.path.join(out_dir, "tokenizer.json"),
                 json.dumps(tokenizer_files.bert(vocab), ensure_ascii=False).encode("utf-8"))
    write_atomic(os.path.join(out_dir, "config.json"),
                 json.dumps(config(len(vocab), table.shape[1]), indent=1).encode("utf-8"))
    # model.onnx last: its presence marks a complete directory.
    write_atomic(os.path.join(out_dir, "model.onnx"), onnx_model(table).SerializeToString())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wordnet", default="/usr/share/wordnet", help="WordNet database directory")
    parser.add_argument("--vocab-gguf", required=True, help="llama.cpp's ggml-vocab-bert-bge.gguf")
    parser.add_argument("--out", required=True, help="model directory to write")
    parser.add_argument("--dim", type=int, default=DEFAULT_DIM)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args(argv)
    if args.dim < 1:
        parser.error("--dim must be positive")
    if not os.path.exists(os.path.join(args.wordnet, "data.noun")):
        raise SystemExit(f"no WordNet database in {args.wordnet} (Debian package wordnet-base)")
    import gguf_vocab
    started = time.monotonic()
    vocab = gguf_vocab.read_wordpiece_vocab(args.vocab_gguf)
    table = build_table(wordnet_db.WordNet(args.wordnet), vocab, args.dim, args.seed)
    write_model_dir(args.out, table, vocab)
    print(f"wordnet model: {len(vocab)} x {args.dim} table in {args.out} "
          f"({time.monotonic() - started:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
