// Encoding text into ids and padded batches, on the real BERT vocabulary and
// on small hand-made vocabularies where a rule needs a controlled one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "tokenizer/tokenizer.h"

namespace vorel::detail {
namespace {

using Ids = std::vector<int32_t>;

class BertEncoding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bert_ = new TokenizerWrapper();
        bert_->load_from_file(vorel::test::fixture_path("tokenizers/bert/tokenizer.json"), 512);
    }
    static void TearDownTestSuite() {
        delete bert_;
        bert_ = nullptr;
    }
    static int32_t id(const std::string& token) { return bert_->vocabulary.at(token); }
    static TokenizerWrapper* bert_;
};
TokenizerWrapper* BertEncoding::bert_ = nullptr;

struct SplitCase {
    const char* text;
    std::vector<const char*> tokens;  // vocabulary entries between [CLS] and [SEP]
};

TEST_F(BertEncoding, SplittingAndLookup) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"Hello, World!", {"hello", ",", "world", "!"}},
        {"don't", {"don", "'", "t"}},
        {"a\tb\nc  d\r\n", {"a", "b", "c", "d"}},
        {"   ", {}},
        {"UPPER lower MiXeD", {"upper", "lower", "mixed"}},
        {"(1+2)=3", {"(", "1", "+", "2", ")", "=", "3"}},
        {"3.14159", {"3", ".", "141", "##59"}},
        {"unaffable", {"una", "##ffa", "##ble"}},
        {"e-mail: me@x.org", {"e", "-", "mail", ":", "me", "@", "x", ".", "org"}},
    };
    for (const SplitCase& c : cases) {
        Ids expected = {101};
        for (const char* token : c.tokens) expected.push_back(id(token));
        expected.push_back(102);
        EXPECT_EQ(bert_->encode_single(c.text), expected) << "text: " << c.text;
    }
}

TEST_F(BertEncoding, NonAsciiCharactersAreWordsOfTheirOwn) {
    // "naïve": "na", the two-byte "ï" (not in the vocabulary: no accent stripping), "ve".
    EXPECT_EQ(bert_->encode_single("na\xC3\xAFve"), (Ids{101, id("na"), 100, id("ve"), 102}));
    // No Unicode case folding: Greek capital alpha stays unknown, the small one is a vocabulary entry.
    EXPECT_EQ(bert_->encode_single("\xCE\x91t\xCE\xB1"), (Ids{101, 100, id("t"), id("\xCE\xB1"), 102}));
    // Three CJK characters, each its own word.
    EXPECT_EQ(bert_->encode_single("\xE4\xB8\xAD\xE6\x96\x87!"),
              (Ids{101, id("\xE4\xB8\xAD"), id("\xE6\x96\x87"), id("!"), 102}));
}

TEST_F(BertEncoding, InvalidUtf8NeverReadsPastTheText) {
    struct Case {
        std::string text;
        size_t words;
    };
    const std::vector<Case> cases = {
        {"abc\xE4", 2},                 // lead byte at the very end
        {"\xF0\x9F", 1},                // four-byte lead cut after two
        {"\xC3", 1},                    // two-byte lead alone
        {"\x80\x80x", 3},               // stray continuation bytes are one-byte words
        {"\xFF\xFEz", 3},               // bytes that lead nothing
        {std::string("\xE4 ab", 4), 2}, // a lead byte swallows what it announces, spaces included
        {std::string("a\0b", 3), 2},    // NUL separates like any control byte
    };
    for (const Case& c : cases) {
        Ids ids = bert_->encode_single(c.text);
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids.front(), 101);
        EXPECT_EQ(ids.back(), 102);
        EXPECT_EQ(ids.size(), c.words + 2) << "text of " << c.text.size() << " bytes";
    }
}

TEST_F(BertEncoding, UnknownPiecesFollowTheGreedyRule) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":100,"ab":5,"##c":6,"x":7}}})", 512);
    // First piece unknown: one unk for the word.
    EXPECT_EQ(tok.encode_single("zab"), (Ids{101, 100, 102}));
    // First piece known, rest unmatched: the known piece stays, no unk.
    EXPECT_EQ(tok.encode_single("abq"), (Ids{101, 5, 102}));
    EXPECT_EQ(tok.encode_single("abcq"), (Ids{101, 5, 6, 102}));
    EXPECT_EQ(tok.encode_single("abc x"), (Ids{101, 5, 6, 7, 102}));
}

TEST_F(BertEncoding, VeryLongWordsStayCheap) {
    // 100,000 bytes of one word: greedy pieces all the way, no cap on word length.
    const std::string word(100000, 'a');
    Ids ids = bert_->encode_single(word);
    ASSERT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids.back(), 102);

    TokenizerWrapper wide = *bert_;
    wide.max_length = 1 << 20;
    Ids all = wide.encode_single(word);
    // Every piece is the longest run of a's the vocabulary holds, so the count
    // is exact and nothing of the word is lost.
    EXPECT_GT(all.size(), 3u);
    size_t covered = 0;
    for (size_t i = 1; i + 1 < all.size(); ++i) {
        const std::string& piece = wide.id_to_token.at(static_cast<size_t>(all[i]));
        covered += i == 1 ? piece.size() : piece.size() - 2;
    }
    EXPECT_EQ(covered, word.size());

    // A long word the vocabulary cannot start: one unk, found quickly.
    EXPECT_EQ(wide.encode_single(std::string(100000, '\x7F')), (Ids{101, 100, 102}));
}

TEST_F(BertEncoding, TruncationKeepsTheSeparator) {
    std::string six_hundred;
    for (int i = 0; i < 600; ++i) six_hundred += "word ";
    Ids ids = bert_->encode_single(six_hundred);
    ASSERT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids.front(), 101);
    EXPECT_EQ(ids[510], id("word"));
    EXPECT_EQ(ids.back(), 102);

    TokenizerWrapper one = *bert_;
    one.max_length = 1;
    for (const char* text : {"", "hello", "a b c d"}) EXPECT_EQ(one.encode_single(text), (Ids{102}));

    TokenizerWrapper plain = *bert_;
    plain.add_special_tokens = false;
    plain.max_length = 2;
    EXPECT_EQ(plain.encode_single("a b c"), (Ids{id("a"), id("b")}));
    EXPECT_EQ(plain.encode_single(""), Ids{});
}

TEST_F(BertEncoding, BatchIsPaddedToTheLongestText) {
    TokenizerWrapper tok = *bert_;
    tok.pad_id = 9;
    EncodingBatch batch = tok.encode_batch({"a", "a b c", ""});
    ASSERT_EQ(batch.max_len, 5);
    const int64_t a = id("a"), b = id("b"), c = id("c");
    EXPECT_EQ(batch.input_ids, (std::vector<std::vector<int64_t>>{
                                   {101, a, 102, 9, 9}, {101, a, b, c, 102}, {101, 102, 9, 9, 9}}));
    EXPECT_EQ(batch.attention_mask,
              (std::vector<std::vector<int64_t>>{{1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}, {1, 1, 0, 0, 0}}));
    EXPECT_EQ(batch.token_type_ids, (std::vector<std::vector<int64_t>>(3, std::vector<int64_t>(5, 0))));

    EncodingBatch empty = tok.encode_batch({});
    EXPECT_EQ(empty.max_len, 0);
    EXPECT_TRUE(empty.input_ids.empty());

    tok.max_length = 3;
    EncodingBatch cut = tok.encode_batch({"a b c d e", "a"});
    EXPECT_EQ(cut.max_len, 3);
    EXPECT_EQ(cut.input_ids, (std::vector<std::vector<int64_t>>{{101, a, 102}, {101, a, 102}}));
}

TEST_F(BertEncoding, ArbitraryBytesKeepTheFrame) {
    // Random bytes (control, punctuation, stray UTF-8) through both algorithms:
    // under the sanitizer build this is the check that no byte pattern reads
    // past the text; everywhere it checks the frame of every result.
    TokenizerWrapper bpe;
    bpe.load_from_file(vorel::test::fixture_path("tokenizers/bpe-merges/tokenizer.json"), 512);
    TokenizerWrapper bert = *bert_;
    bert.max_length = 48;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 200);
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<size_t>(length(rng)), '\0');
        for (char& c : text) c = static_cast<char>(byte(rng));
        for (TokenizerWrapper* tok : {&bert, &bpe}) {
            Ids ids = tok->encode_single(text);
            ASSERT_GE(ids.size(), 2u);
            ASSERT_LE(ids.size(), static_cast<size_t>(tok->max_length));
            EXPECT_EQ(ids.front(), tok->cls_id);
            EXPECT_EQ(ids.back(), tok->sep_id);
            for (int32_t id : ids) ASSERT_TRUE(id >= 0 && static_cast<size_t>(id) < tok->id_to_token.size());
        }
    }
}

TEST(BpeEncoding, MergesByRankLeftmostFirst) {
    TokenizerWrapper tok;
    tok.load_from_file(vorel::test::fixture_path("tokenizers/bpe-merges/tokenizer.json"), 512);
    // Vocabulary: a 4, b 5, c 6, ab 7, abab 8, bc 9, abc 10, l 11, o 12, w 13, lo 14, low 15;
    // merges in rank order: "a b", "ab ab", "b c", "a bc", "l o", "lo w".
    struct Case {
        const char* word;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"abab", {8}},    // ab a b -> ab ab -> abab
        {"abc", {7, 6}},  // "a b" (rank 0) beats "b c" (rank 2); "ab c" has no rule
        {"bc", {9}},
        {"lowlow", {15, 15}},
        {"cab", {6, 7}},
        {"", {}},
        {"axb", {4, 3, 5}},  // x is not in the vocabulary: unk (<unk> 3)
        {"\xC3\xA9" "a", {3, 4}},  // one symbol per UTF-8 character
        {"a\xE4", {4, 3}},         // a lead byte at the end is cut to what remains
    };
    for (const Case& c : cases) {
        Ids ids;
        tok.bpe_tokenize(c.word, ids);
        EXPECT_EQ(ids, c.ids) << "word: " << c.word;
    }
    // Words are split before BPE, and specials surround them.
    EXPECT_EQ(tok.encode_single("ab, LOW"), (Ids{0, 7, 3, 15, 2}));
}

TEST(BpeEncoding, OneMergePerPass) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"model":{"type":"bpe","vocab":{"a":1,"b":2,"ab":3},"merges":["a b"]}})", 512);
    Ids ids;
    tok.bpe_tokenize("abab", ids);
    EXPECT_EQ(ids, (Ids{3, 3}));
    ids.clear();
    tok.bpe_tokenize("aab", ids);
    EXPECT_EQ(ids, (Ids{1, 3}));
}

}  // namespace
}  // namespace vorel::detail
