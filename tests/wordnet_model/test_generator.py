"""The WordNet model generator on a tiny database in WordNet's file format."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "wordnet_model"))
import build_model  # noqa: E402
import wordnet_db  # noqa: E402

HEADER = "  1 This software and database is being provided to you, the LICENSEE, by  \n"

# entity <- instrumentality <- instrument <- guitar, instrument <- piano;
# entity <- person <- man; entity <- market <- stock_market, linked to share.
DATA_NOUN = HEADER + "".join(line + "  \n" for line in [
    "00000001 03 n 01 entity 0 000 | that which exists",
    "00000002 06 n 01 instrumentality 0 001 @ 00000001 n 0000 | an artifact used for a purpose",
    "00000003 06 n 02 instrument 0 musical_instrument 0 002 @ 00000002 n 0000 ~ 00000004 n 0000 "
    "| a device that makes music",
    "00000004 06 n 01 guitar 0 001 @ 00000003 n 0000 | a stringed instrument played by plucking",
    "00000005 06 n 01 piano 0 001 @ 00000003 n 0000 | a keyboard instrument",
    "00000006 18 n 02 person 0 someone 0 001 @ 00000001 n 0000 | a human being",
    "00000007 18 n 01 man 0 001 @ 00000006 n 0000 | an adult male person",
    "00000008 04 n 01 market 0 001 @ 00000001 n 0000 | a place where shares are traded",
    "00000009 04 n 02 stock_market 0 exchange 0 002 @ 00000008 n 0000 %p 00000010 n 0000 "
    "| where stock shares are traded; \"the stock market fell\"",
    "00000010 04 n 01 share 0 001 @ 00000008 n 0000 | a unit of ownership in a company",
])
INDEX_NOUN = HEADER + "".join(line + "  \n" for line in [
    "entity n 1 0 1 1 00000001",
    "exchange n 1 1 @ 1 0 00000009",
    "guitar n 1 1 @ 1 1 00000004",
    "instrument n 1 2 @ ~ 1 1 00000003",
    "instrumentality n 1 1 @ 1 0 00000002",
    "man n 1 1 @ 1 1 00000007",
    "market n 1 1 @ 1 1 00000008",
    "musical_instrument n 1 1 @ 1 0 00000003",
    "person n 1 1 @ 1 1 00000006",
    "piano n 1 1 @ 1 0 00000005",
    "share n 1 1 @ 1 0 00000010",
    "someone n 1 1 @ 1 0 00000006",
    "stock_market n 1 2 @ %p 1 0 00000009",
])
DATA_VERB = HEADER + ("00000011 36 v 01 play 1 001 @ 00000012 v 0000 01 + 02 00 | perform music  \n"
                      "00000012 36 v 01 perform 0 000 | carry out  \n")
INDEX_VERB = HEADER + "perform v 1 0 1 0 00000012  \nplay v 1 1 @ 1 1 00000011  \n"
NOUN_EXC = "men man\n"
CNTLIST = "man%1:18:00:: 1 900\nperson%1:18:00:: 1 500\nguitar%1:06:00:: 1 2\nplay%2:36:00:: 1 40\n"


@pytest.fixture(scope="module")
def wordnet(tmp_path_factory):
    d = tmp_path_factory.mktemp("wordnet")
    files = {"data.noun": DATA_NOUN, "index.noun": INDEX_NOUN, "data.verb": DATA_VERB, "index.verb": INDEX_VERB,
             "noun.exc": NOUN_EXC, "cntlist.rev": CNTLIST}
    for name in ("adj", "adv"):
        files["data." + name] = HEADER
        files["index." + name] = HEADER
    for name, text in files.items():
        (d / name).write_text(text)
    return wordnet_db.WordNet(str(d))


@pytest.mark.parametrize("line, key, words, pointers, gloss", [
    ("00000004 06 n 01 guitar 0 001 @ 00000003 n 0000 | a stringed instrument  ",
     ("n", "00000004"), ["guitar"], [("@", ("n", "00000003"))], "a stringed instrument"),
    # Satellite adjectives live with the adjectives; position markers are dropped.
    ("00000020 00 s 02 Big(a) 0 large 1 001 & 00000021 a 0000 | above average in size",
     ("a", "00000020"), ["big", "large"], [("&", ("a", "00000021"))], "above average in size"),
    # Verb frames follow the pointers; the word count is hexadecimal.
    ("00000011 36 v 01 play 1 001 @ 00000012 v 0000 01 + 02 00 | perform music",
     ("v", "00000011"), ["play"], [("@", ("v", "00000012"))], "perform music"),
    ("00000030 03 n 0a " + " ".join(f"w{i} 0" for i in range(10)) + " 000 | ten words",
     ("n", "00000030"), [f"w{i}" for i in range(10)], [], "ten words"),
])
def test_data_line(line, key, words, pointers, gloss):
    s = wordnet_db.parse_data_line(line)
    assert (s.key, s.words, s.pointers, s.gloss) == (key, words, pointers, gloss)


def test_header_lines_are_skipped():
    assert wordnet_db.parse_data_line(HEADER) is None
    assert wordnet_db.parse_index_line(HEADER) is None


def test_index_line_with_a_wrong_offset_count_is_rejected():
    with pytest.raises(ValueError):
        wordnet_db.parse_index_line("guitar n 2 1 @ 2 1 00000004")


@pytest.mark.parametrize("word, forms", [
    ("guitar", ["guitar"]),
    ("guitars", ["guitar"]),          # detachment rule
    ("men", ["man"]),                 # exception list
    ("playing", ["play"]),
    ("played", ["play"]),
    ("shares", ["share"]),
    ("xylophone", []),
])
def test_base_forms(wordnet, word, forms):
    assert wordnet.base_forms(word) == forms


def test_hypernym_chain_distances(wordnet):
    chain = wordnet.hypernym_chain(("n", "00000004"), 4)
    assert chain == [(("n", "00000003"), 1), (("n", "00000002"), 2), (("n", "00000001"), 3)]
    assert wordnet.hypernym_chain(("n", "00000004"), 1) == [(("n", "00000003"), 1)]


def test_cooccurrence_weights(wordnet):
    m = build_model.cooccurrence(wordnet)
    dense = m.csr().toarray()

    def weight(word, offset, pos="n"):
        return dense[m.rows[word], m.cols[(pos, offset)]]

    # Own synset, then the hypernym chain with decaying weight (hyponym links are not followed).
    assert weight("guitar", "00000004") == pytest.approx(1.0)
    assert weight("guitar", "00000003") == pytest.approx(build_model.HYPERNYM_DECAY)
    assert weight("guitar", "00000001") == pytest.approx(build_model.HYPERNYM_DECAY ** 3)
    # A gloss word lands on the synset it describes, by its base form.
    assert weight("instrument", "00000004") == pytest.approx(build_model.GLOSS_WEIGHT)
    assert weight("play", "00000004") == pytest.approx(build_model.GLOSS_WEIGHT)
    # A multi-word lemma's parts share its synset at reduced weight, plus their gloss mentions.
    assert weight("market", "00000009") == pytest.approx(build_model.MULTIWORD_WEIGHT + build_model.GLOSS_WEIGHT)
    # A link other than hypernym or hyponym reaches the linked synset.
    assert weight("exchange", "00000010") == pytest.approx(build_model.LINK_WEIGHT)
    # Function words get no row.
    assert "the" not in m.rows and "a" not in m.rows


def test_frequency_weight_favours_rare_words(wordnet):
    rare, common = build_model.frequency_weight(wordnet, ["guitar"]), build_model.frequency_weight(wordnet, ["man"])
    assert 0 < common < rare < 1


def test_wordpiece_greedy_longest_match():
    vocab = {t: i for i, t in enumerate(["gui", "guit", "##ar", "##a", "##r", "x"])}
    assert build_model.wordpiece("guitar", vocab) == [1, 2]
    assert build_model.wordpiece("guia", vocab) == [0, 3]
    assert build_model.wordpiece("yes", vocab) is None


def test_continuation_pieces_sum_to_the_word():
    table = np.zeros((4, 2))
    table[0] = [1.0, 0.0]                         # a word-initial piece
    targets = [([0, 2], np.array([1.0, 1.0])),    # piece 0 + piece 2 should be (1, 1)
               ([0, 3], np.array([0.0, 1.0]))]
    build_model.fit_continuations(table, targets, [2, 3])
    ridge = 1.0 / (1.0 + build_model.RIDGE)       # ridge shrinks each solution a little
    np.testing.assert_allclose(table[2], [0.0, ridge], atol=1e-6)
    np.testing.assert_allclose(table[3], [-ridge, ridge], atol=1e-6)


VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "a", "guitar", "piano", "man", "someone", "market", "share",
         "stock", "instrument", "play", "gui", "##tar", "##s"]


def unit(v):
    return v / np.linalg.norm(v)


def test_table_rows(wordnet):
    table = build_model.build_table(wordnet, VOCAB, 4, seed=7)
    ids = {t: i for i, t in enumerate(VOCAB)}
    assert table.shape == (len(VOCAB), 4) and table.dtype == np.float32
    for zero in ("[PAD]", "the", "a"):
        assert not table[ids[zero]].any(), zero
    assert 0 < np.linalg.norm(table[ids["[CLS]"]]) < 0.01
    # Siblings under "instrument" are closer to each other than to the market.
    cos = lambda x, y: float(unit(table[ids[x]]) @ unit(table[ids[y]]))  # noqa: E731
    assert cos("guitar", "piano") > cos("guitar", "market") + 0.2
    # A frequent word has a shorter row than a rare one.
    assert np.linalg.norm(table[ids["man"]]) < np.linalg.norm(table[ids["guitar"]])


def test_two_builds_are_identical(wordnet):
    first = build_model.build_table(wordnet, VOCAB, 4, seed=7)
    second = build_model.build_table(wordnet, VOCAB, 4, seed=7)
    assert first.tobytes() == second.tobytes()
    assert build_model.onnx_model(first).SerializeToString() == build_model.onnx_model(second).SerializeToString()


def test_onnx_model_shape():
    model = build_model.onnx_model(np.zeros((5, 3), np.float32))
    assert [i.name for i in model.graph.input] == ["input_ids", "attention_mask", "token_type_ids"]
    assert [o.name for o in model.graph.output] == ["last_hidden_state"]
    dims = model.graph.output[0].type.tensor_type.shape.dim
    assert [d.dim_param or d.dim_value for d in dims] == ["batch", "sequence", 3]
