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

TEST_F(BertEncoding, NormalisesAccentsCaseAndChineseCharacters) {
    // Ids of Hugging Face tokenizers on the same file: accents stripped,
    // Unicode lower-casing, every CJK character a word of its own.
    EXPECT_EQ(bert_->encode_single("na\xC3\xAFve"), (Ids{101, 15743, 102}));
    EXPECT_EQ(bert_->encode_single("\xCE\x91t\xCE\xB1"), (Ids{101, 1155, 2102, 14608, 102}));
    EXPECT_EQ(bert_->encode_single("\xE4\xB8\xAD\xE6\x96\x87!"), (Ids{101, 1746, 1861, 999, 102}));
}

TEST_F(BertEncoding, InvalidUtf8BecomesReplacementCharacters) {
    // Ill-formed sequences read as U+FFFD, which the BERT normaliser drops;
    // nothing past the text is ever read (checked under the sanitizer build).
    struct Case {
        std::string text;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"abc\xE4", {101, 5925, 102}},               // lead byte at the very end
        {"\xF0\x9F", {101, 102}},                    // four-byte lead cut after two
        {"\xC3", {101, 102}},                        // two-byte lead alone
        {"\x80\x80" "abc", {101, 5925, 102}},        // stray continuation bytes
        {"\xFF\xFE" "abc", {101, 5925, 102}},        // bytes that lead nothing
        {"\xED\xA0\x80" "abc", {101, 5925, 102}},    // an encoded surrogate
        {std::string("\xE4 abc", 5), {101, 5925, 102}},  // a lead byte does not swallow the space
        {std::string("a\0b", 3), {101, 11113, 102}},      // NUL is dropped by the cleaning
    };
    for (const Case& c : cases) EXPECT_EQ(bert_->encode_single(c.text), c.ids) << "text of " << c.text.size() << " bytes";
}

TEST_F(BertEncoding, UnknownPiecesFollowTheGreedyRule) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"pre_tokenizer":{"type":"WhitespaceSplit"},
                          "model":{"type":"WordPiece","vocab":{"[UNK]":100,"[CLS]":101,"[SEP]":102,"ab":5,"##c":6,"x":7},
                                   "max_input_chars_per_word":6}})",
                       512);
    struct Case {
        const char* text;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"zab", {101, 100, 102}},          // first piece unknown
        {"abq", {101, 100, 102}},          // a word whose rest matches nothing is one unknown
        {"abc x", {101, 5, 6, 7, 102}},
        {"abccc", {101, 5, 6, 6, 6, 102}},
        {"abcccc", {101, 5, 6, 6, 6, 6, 102}},  // six characters: at the limit
        {"abccccc", {101, 100, 102}},            // seven: past it, one unknown
    };
    for (const Case& c : cases) EXPECT_EQ(tok.encode_single(c.text), c.ids) << c.text;
}

TEST_F(BertEncoding, LongWordsAreOneUnknownAndStayCheap) {
    // Past 100 characters a word is the unknown token, as the reference has it.
    EXPECT_EQ(bert_->encode_single(std::string(101, 'x')), (Ids{101, 100, 102}));
    Ids ids = bert_->encode_single(std::string(100, 'x'));
    EXPECT_GT(ids.size(), 3u);
    // 50 times "ab": greedy pieces all the way.
    Ids pieces = bert_->encode_single([] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "ab";
        return s;
    }());
    ASSERT_EQ(pieces.size(), 52u);
    EXPECT_EQ(pieces[1], 19557);
    EXPECT_EQ(pieces[50], 2497);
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
    // The file names no pre-tokenizer and no normaliser: the whole text is one
    // word, unknown characters (",", " ", capitals) each one unknown id.
    EXPECT_EQ(tok.encode_single("ab, LOW"), (Ids{0, 7, 3, 3, 3, 3, 3, 2}));
}

TEST(BpeEncoding, OneMergePerPass) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"model":{"type":"bpe","vocab":{"a":1,"b":2,"ab":3},"merges":["a b"]},
                          "post_processor":{"type":"ByteLevel"}})",
                       512);
    Ids ids;
    tok.bpe_tokenize("abab", ids);
    EXPECT_EQ(ids, (Ids{3, 3}));
    ids.clear();
    tok.bpe_tokenize("aab", ids);
    EXPECT_EQ(ids, (Ids{1, 3}));
}

TEST(BpeEncoding, ARepeatedMergeRuleTakesItsLastRank) {
    // As in the reference, a pair listed twice ranks where it is listed last:
    // here after "b c", so "abc" merges b and c first.
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"model":{"type":"BPE","vocab":{"a":1,"b":2,"c":3,"ab":4,"bc":5,"abc":6},
                                     "merges":["a b","b c","a b"]},
                          "post_processor":{"type":"ByteLevel"}})",
                       512);
    Ids ids;
    tok.bpe_tokenize("abc", ids);
    EXPECT_EQ(ids, (Ids{1, 5}));
    ids.clear();
    tok.bpe_tokenize("ab", ids);
    EXPECT_EQ(ids, (Ids{4}));
}

}  // namespace
}  // namespace vorel::detail
