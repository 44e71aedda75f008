// The per-tokenizer cache of word ids: a hit gives exactly the ids the model
// gave, a word that lost its slot misses instead of taking another word's
// ids, and loading another file forgets the old ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "tokenizer/word_cache.h"

namespace vorel::detail {
namespace {

using Ids = std::vector<int32_t>;

TEST(WordCache, HitsMissesAndWhatIsLeftOut) {
    struct Case {
        std::string word;
        Ids ids;
        bool kept;
    };
    const std::string longest(WordCache::kLongestWord, 'x');
    const std::vector<Case> cases = {
        {"hello", {7, 8}, true},
        {"\xE2\x96\x81world", {9}, true},
        {"none", {}, true},  // a word the model gave no id stays a hit with no ids
        {longest, {1}, true},
        {longest + "x", {1}, false},                        // longer than a slot's word
        {"many", Ids(WordCache::kMostIds, 4), true},
        {"toomany", Ids(WordCache::kMostIds + 1, 4), false},  // more ids than a slot holds
        {"", {5}, false},
    };
    WordCache cache;
    Ids out = {42};
    EXPECT_FALSE(cache.find("hello", 5, out)) << "an empty cache";
    for (const Case& c : cases) cache.store(c.word.data(), c.word.size(), c.ids.data(), c.ids.size());
    for (const Case& c : cases) {
        Ids found = {42};  // ids are appended after what the caller has
        ASSERT_EQ(cache.find(c.word.data(), c.word.size(), found), c.kept) << c.word;
        if (!c.kept) continue;
        Ids want = {42};
        want.insert(want.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(found, want) << c.word;
    }
    // Same bytes as a stored word but shorter or longer: different words.
    EXPECT_FALSE(cache.find("hell", 4, out));
    EXPECT_FALSE(cache.find("helloo", 6, out));
    cache.clear();
    EXPECT_FALSE(cache.find("hello", 5, out));
    EXPECT_EQ(out, Ids{42});
}

TEST(WordCache, AnEvictedWordMissesInsteadOfTakingTheNewcomersIds) {
    WordCache cache;
    const int32_t first_id = 1;
    cache.store("w0", 2, &first_id, 1);
    // Store words until one lands in w0's slot.
    std::string newcomer;
    for (int32_t i = 1; i < 1 << 20 && newcomer.empty(); ++i) {
        const std::string word = "w" + std::to_string(i);
        cache.store(word.data(), word.size(), &i, 1);
        Ids probe;
        if (!cache.find("w0", 2, probe)) newcomer = word;
    }
    ASSERT_FALSE(newcomer.empty());
    Ids ids;
    EXPECT_FALSE(cache.find("w0", 2, ids));
    ASSERT_TRUE(cache.find(newcomer.data(), newcomer.size(), ids));
    EXPECT_EQ(ids, Ids{std::stoi(newcomer.substr(1))});
}

// Two Unigram files that split "ab" differently, loaded one after the other
// into the same tokenizer: the second must not see the first one's ids.
TEST(WordCache, LoadingAnotherFileForgetsTheOldIds) {
    const char* whole = R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["a",-1],["b",-1],["ab",-0.5]]},
                           "pre_tokenizer":{"type":"WhitespaceSplit"},"added_tokens":[
                             {"content":"[CLS]","id":101,"single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
                             {"content":"[SEP]","id":102,"single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}]})";
    const char* apart = R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["a",-1],["b",-1],["ab",-5]]},
                           "pre_tokenizer":{"type":"WhitespaceSplit"},"added_tokens":[
                             {"content":"[CLS]","id":101,"single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
                             {"content":"[SEP]","id":102,"single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}]})";
    TokenizerWrapper tok;
    tok.load_from_blob(whole, 512);
    EXPECT_EQ(tok.encode_single("ab ab"), (Ids{101, 3, 3, 102}));
    tok.load_from_blob(apart, 512);
    EXPECT_EQ(tok.encode_single("ab ab"), (Ids{101, 1, 2, 1, 2, 102}));

    // A copy keeps its own cache: encoding with one leaves the other's ids right.
    TokenizerWrapper copy = tok;
    copy.load_from_blob(whole, 512);
    EXPECT_EQ(copy.encode_single("ab"), (Ids{101, 3, 102}));
    EXPECT_EQ(tok.encode_single("ab"), (Ids{101, 1, 2, 102}));
}

}  // namespace
}  // namespace vorel::detail
