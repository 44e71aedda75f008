// Loading tokenizer.json: key rules, override order and bad files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/error.h"
#include "support/model_fixtures.h"
#include "tokenizer/tokenizer.h"

namespace vorel::detail {
namespace {

using vorel::test::fixture_path;

struct LoadedFields {
    bool is_bpe;
    bool lowercase;
    bool add_special_tokens;
    int32_t pad_id, unk_id, cls_id, sep_id;
};

struct VariantCase {
    const char* variant;
    LoadedFields expected;
};

class GeneratedVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(GeneratedVariants, FieldsFollowTheKeyRules) {
    const VariantCase& c = GetParam();
    TokenizerWrapper tok;
    tok.load_from_file(fixture_path(std::string("tokenizers/") + c.variant + "/tokenizer.json"), 64);
    EXPECT_EQ(tok.max_length, 64);
    EXPECT_EQ(tok.is_bpe, c.expected.is_bpe);
    EXPECT_EQ(tok.lowercase, c.expected.lowercase);
    EXPECT_EQ(tok.add_special_tokens, c.expected.add_special_tokens);
    EXPECT_EQ(tok.pad_id, c.expected.pad_id);
    EXPECT_EQ(tok.unk_id, c.expected.unk_id);
    EXPECT_EQ(tok.cls_id, c.expected.cls_id);
    EXPECT_EQ(tok.sep_id, c.expected.sep_id);
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, GeneratedVariants,
    ::testing::Values(
        VariantCase{"bert", {false, true, true, 0, 100, 101, 102}},
        // <s> 0, <pad> 1, </s> 2, <unk> 3; a Sequence of only Replace turns lowercase off.
        VariantCase{"roberta-specials", {true, false, true, 1, 3, 0, 2}},
        // A null normalizer has no string type: lowercase keeps its default.
        VariantCase{"bpe-merges", {true, true, true, 1, 3, 0, 2}},
        VariantCase{"no-normalizer", {false, false, true, 0, 100, 101, 102}},
        VariantCase{"null-normalizer", {false, true, true, 0, 100, 101, 102}},
        // "padding"."pad_id" wins over the [PAD] added token.
        VariantCase{"padding-pad-id", {false, true, true, 7, 100, 101, 102}}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return vorel::test::case_name(info.param.variant); });

TEST(TokenizerLoading, BertFileKeepsTheRealVocabularyAndPrefix) {
    TokenizerWrapper tok;
    tok.load_from_file(fixture_path("tokenizers/bert/tokenizer.json"), 512);
    EXPECT_EQ(tok.continuing_subword_prefix, "##");
    EXPECT_EQ(tok.vocabulary.size(), 30522u);
    ASSERT_EQ(tok.id_to_token.size(), 30522u);
    EXPECT_EQ(tok.id_to_token[101], "[CLS]");
    EXPECT_EQ(tok.vocabulary.at("the"), 1996);
    EXPECT_TRUE(tok.merges.empty());
}

TEST(TokenizerLoading, MergesAsStringsOrPairsRankAlike) {
    TokenizerWrapper bpe;
    bpe.load_from_file(fixture_path("tokenizers/bpe-merges/tokenizer.json"), 512);
    EXPECT_EQ(bpe.merge_ranks.at("a b"), 0);
    EXPECT_EQ(bpe.merge_ranks.at("lo w"), 5);
    EXPECT_EQ(bpe.merges.size(), 6u);

    TokenizerWrapper pairs;
    pairs.load_from_file(fixture_path("tokenizers/bpe-merge-pairs/tokenizer.json"), 512);
    EXPECT_EQ(pairs.merge_ranks.at("ab ab"), 1);
    EXPECT_EQ(pairs.encode_single("abab"), (std::vector<int32_t>{0, 8, 2}));
}

struct BlobCase {
    const char* name;
    const char* json;
    bool lowercase;
    int32_t unk_id;
    const char* prefix;
};

class BlobRules : public ::testing::TestWithParam<BlobCase> {};

// A file without a post-processor needs [CLS] and [SEP] of its own: these
// cases are about other members, so they name one that adds nothing.
std::string with_post_processor(const char* json) {
    return std::string(R"({"post_processor":{"type":"ByteLevel"},)") + (json + 1);
}

TEST_P(BlobRules, NormalizerUnknownAndPrefix) {
    const BlobCase& c = GetParam();
    TokenizerWrapper tok;
    tok.load_from_blob(with_post_processor(c.json), 512);
    EXPECT_EQ(tok.lowercase, c.lowercase);
    EXPECT_EQ(tok.unk_id, c.unk_id);
    EXPECT_EQ(tok.continuing_subword_prefix, c.prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, BlobRules,
    ::testing::Values(
        BlobCase{"bert_lowercase_false", R"({"normalizer":{"type":"BertNormalizer","lowercase":false}})", false, 100,
                 ""},
        BlobCase{"bert_lowercase_missing", R"({"normalizer":{"type":"BertNormalizer"}})", true, 100, ""},
        BlobCase{"lowercase_type", R"({"normalizer":{"type":"Lowercase"}})", true, 100, ""},
        BlobCase{"sequence_with_lowercase",
                 R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"Lowercase"}]}})", true,
                 100, ""},
        BlobCase{"sequence_without_list", R"({"normalizer":{"type":"Sequence"}})", false, 100, ""},
        BlobCase{"other_type", R"({"normalizer":{"type":"NFKC"}})", false, 100, ""},
        // Key lookup ignores case, as cJSON's object lookup does.
        BlobCase{"keys_ignore_case", R"({"Normalizer":{"TYPE":"nfkc"},"MODEL":{"Vocab":{"<oov>":9},"unk_token":"<oov>"}})",
                 false, 9, "##"},
        BlobCase{"added_unk_beats_unk_token",
                 R"({"model":{"vocab":{"<oov>":9},"unk_token":"<oov>"},"added_tokens":[{"content":"[UNK]","id":4,)"
                 R"("single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}]})",
                 false, 4, "##"},
        BlobCase{"custom_prefix", R"({"model":{"continuing_subword_prefix":"@@","vocab":{"[UNK]":100}}})", false, 100,
                 "@@"},
        BlobCase{"prefix_not_string", R"({"model":{"continuing_subword_prefix":null,"vocab":{"[UNK]":100}}})", false,
                 100, "##"}),
    [](const ::testing::TestParamInfo<BlobCase>& info) { return std::string(info.param.name); });

TEST(TokenizerLoading, UnsupportedComponentsAreNamed) {
    struct Case {
        const char* json;
        const char* message;
    };
    const std::vector<Case> cases = {
        {R"({"normalizer":{"type":5}})", "tokenizer.json: unsupported normalizer \"\""},
        {R"({"normalizer":{"type":"NMT"}})", "tokenizer.json: unsupported normalizer \"NMT\""},
        {R"({"pre_tokenizer":{"type":"UnicodeScripts"}})", "tokenizer.json: unsupported pre_tokenizer \"UnicodeScripts\""},
        {R"({"model":{"type":"Chars"}})", "tokenizer.json: unsupported model \"Chars\""},
        {R"({"post_processor":{"type":"Other"}})", "tokenizer.json: unsupported post_processor \"Other\""},
        {R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated"}})",
         "tokenizer.json: unsupported regular expression \"(a\""},
        {R"({"model":{"type":"Unigram","vocab":[["a",-1.0],["b"]]}})",
         "tokenizer.json: Unigram vocabulary entry 1 is not a [piece, score] pair"},
        // Every word would be an unknown token with an id the file never gave.
        {R"({"model":{"vocab":{"a":1},"unk_token":"<oov>"}})",
         "tokenizer.json: the WordPiece unknown token \"<oov>\" is not in the vocabulary"},
    };
    for (const Case& c : cases) {
        TokenizerWrapper tok;
        try {
            tok.load_from_blob(c.json, 512);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), VOREL_ERR_ONNX_RUNTIME);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TokenizerLoading, MissingPostProcessorStillAddsSpecials) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"a":5}}})", 512);
    EXPECT_TRUE(tok.add_special_tokens);
    EXPECT_EQ(tok.encode_single("a"), (std::vector<int32_t>{1, 5, 2}));
}

TEST(TokenizerLoading, MissingFileNamesThePath) {
    TokenizerWrapper tok;
    const std::string path = fixture_path("tokenizers/does-not-exist/tokenizer.json");
    try {
        tok.load_from_file(path, 512);
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), VOREL_ERR_ONNX_RUNTIME);
        EXPECT_EQ(std::string(e.what()), "Cannot open file: " + path);
    }
    EXPECT_THROW(tok.load_from_file(fixture_path("tokenizers"), 512), Error) << "a directory is not a file";
}

TEST(TokenizerLoading, InvalidJsonFailsAndKeepsTheDefaults) {
    for (const char* text : {"", "{", "{\"model\": {\"vocab\": {\"a\": 1}", "not json", "{\"a\":1}}"}) {
        TokenizerWrapper tok;
        try {
            tok.load_from_blob(text, 77);
            FAIL() << "accepted: " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), VOREL_ERR_ONNX_RUNTIME);
            EXPECT_STREQ(e.what(), "Failed to parse tokenizer.json");
        }
        EXPECT_EQ(tok.max_length, 77);
        EXPECT_TRUE(tok.vocabulary.empty());
        EXPECT_TRUE(tok.lowercase);
        EXPECT_EQ(tok.unk_id, 100);
    }
}

TEST(TokenizerLoading, IllFormedVocabularyEntriesAreSkipped) {
    // A Unigram vocabulary is an array of [piece, score]: ids are positions.
    TokenizerWrapper array_vocab;
    array_vocab.load_from_blob(R"({"model":{"type":"Unigram","unk_id":0,
                                            "vocab":[["<unk>",0],["a",-1.5],["b",-2.0],["<s>",0],["</s>",0]]},
                                   "pre_tokenizer":{"type":"WhitespaceSplit"}})",
                               512);
    EXPECT_EQ(array_vocab.vocabulary.size(), 5u);
    EXPECT_EQ(array_vocab.encode_single("a b ab c"), (std::vector<int32_t>{3, 1, 2, 1, 2, 0, 4}));

    // Non-numeric, negative and huge ids never reach the vocabulary: a negative
    // id would index the embedding table from its end, a huge one would make
    // the reverse table allocate gigabytes.
    TokenizerWrapper tok;
    // (Added tokens without a valid id refuse the file: TokenizerRefusals.)
    tok.load_from_blob(R"({"model":{"unk_token":"ok","vocab":{"ok":3,"str":"4","null":null,"neg":-1,
                                                              "huge":3000000000,"inf":1e300,"obj":{}}},
                          "post_processor":{"type":"ByteLevel"},
                          "added_tokens":[{"content":"[PAD]","id":4,"single_word":false,"lstrip":false,
                                           "rstrip":false,"normalized":false,"special":true}],
                          "padding":{"pad_id":-3}})",
                       512);
    EXPECT_EQ(tok.vocabulary.size(), 2u);
    EXPECT_EQ(tok.vocabulary.at("ok"), 3);
    EXPECT_EQ(tok.vocabulary.at("[PAD]"), 4);
    EXPECT_EQ(tok.id_to_token.size(), 5u);
    EXPECT_EQ(tok.pad_id, 4);
}

TEST(TokenizerLoading, WithoutModelEveryWordIsUnknown) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"added_tokens":[{"content":"[UNK]","id":1,"single_word":false,"lstrip":false,
                                            "rstrip":false,"normalized":false,"special":true}],
                          "post_processor":{"type":"ByteLevel"}})",
                       512);
    EXPECT_EQ(tok.continuing_subword_prefix, "");
    // Without a pre-tokenizer the text is one word.
    EXPECT_EQ(tok.encode_single("hello world"), (std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace vorel::detail
