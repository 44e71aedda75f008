// The built-in corpora and the retrieval test set, and the per-thread array of
// vorel_benchmark_get_corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "vorel.h"

namespace {

using vorel::detail::corpus_by_type;

// The strings are copied out at once because the next call on this thread overwrites the array
// (see CorpusArray below).
std::vector<std::string> corpus_texts(vorel_corpus_type_t type) {
    const char** texts = nullptr;
    // Starting at -1 shows whether the call actually wrote the count.
    int count = -1;
    EXPECT_EQ(vorel_benchmark_get_corpus(type, &texts, &count), VOREL_OK);
    return std::vector<std::string>(texts, texts + count);
}

// Splits on any whitespace through >>, so "   " counts 0 words and "" counts 0.
int word_count(const std::string& text) {
    std::istringstream in(text);
    int words = 0;
    for (std::string word; in >> word;) ++words;
    return words;
}

bool is_ascii(const std::string& text) {
    // The unsigned char type keeps bytes of 0x80 and above from turning negative, so they fail the
    // test.
    for (unsigned char ch : text) {
        if (ch >= 0x80) return false;
    }
    return true;
}

TEST(Corpus, SizesOfEveryType) {
    const struct {
        vorel_corpus_type_t type;
        int count;
    } kCases[] = {{VOREL_CORPUS_SHORT, 13}, {VOREL_CORPUS_MEDIUM, 10},       {VOREL_CORPUS_LONG, 6},
                  {VOREL_CORPUS_VERY_LONG, 3}, {VOREL_CORPUS_ALL, 32},        {VOREL_CORPUS_MULTILINGUAL, 10},
                  {VOREL_CORPUS_EDGE, 19},     {42, 0},                        {-1, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        const char** texts = nullptr;
        int count = -1;
        ASSERT_EQ(vorel_benchmark_get_corpus(c.type, &texts, &count), VOREL_OK);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(corpus_by_type(c.type).size(), static_cast<size_t>(c.count));
    }
}

TEST(Corpus, NullOutputsAreRefused) {
    const char** texts = nullptr;
    int count = 0;
    EXPECT_EQ(vorel_benchmark_get_corpus(VOREL_CORPUS_SHORT, nullptr, &count), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_benchmark_get_corpus(VOREL_CORPUS_SHORT, &texts, nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

TEST(Corpus, TextsGivenWordForWord) {
    const std::vector<std::string> kShort = {
        "Hello world.", "Bonjour le monde.", "Hallo Welt.", "Hola mundo.", "Ciao mondo.", "Ola mundo.",
        "Konnichiwa sekai ni yoroshiku.", "Xin chao the gioi.", "Zdravstvuyte mir.", "Assalamu alaikum.",
        "Hello world.", "Machine learning transforms data into insights.",
        "L'intelligence artificielle transforme les donnees."};
    const std::vector<std::string> kMultilingual = {
        "Hello world.", "Bonjour le monde.", "Hallo Welt.", "Hola mundo.", "Ola mundo.",
        "Konnichiwa sekai ni yoroshiku.", "Xin chao the gioi.", "Zdravstvuyte mir.", "Assalamu alaikum.",
        "Le traitement automatique du langage naturel est un domaine de l'IA."};
    EXPECT_EQ(corpus_texts(VOREL_CORPUS_SHORT), kShort);
    EXPECT_EQ(corpus_texts(VOREL_CORPUS_MULTILINGUAL), kMultilingual);
    // The repeated greeting is the same string, not a copy.
    EXPECT_EQ(corpus_by_type(VOREL_CORPUS_SHORT)[0], corpus_by_type(VOREL_CORPUS_SHORT)[10]);
}

TEST(Corpus, EdgeCases) {
    std::string word141, word180;
    // Each word adds "word " with its trailing space: 141 words give 705 bytes and 180 give 900.
    for (int i = 0; i < 141; ++i) word141 += "word ";
    for (int i = 0; i < 180; ++i) word180 += "word ";
    const std::vector<std::string> edge = corpus_texts(VOREL_CORPUS_EDGE);
    ASSERT_EQ(edge.size(), 19u);
    const std::vector<std::string> kFixed = {"", "a", "   ", "12345 67890", "!@#$%^&*()", "Hello world world world",
                                             "Hello world CJK mixed", "Hello RTL world"};
    EXPECT_EQ(std::vector<std::string>(edge.begin(), edge.begin() + 8), kFixed);
    // Sixteen "test" words joined by single spaces: 16 * 4 + 15 = 79 bytes, with no trailing
    // space.
    EXPECT_EQ(edge[8].size(), 79u);
    EXPECT_EQ(edge[8], "test test test test test test test test test test test test test test test test");
    EXPECT_EQ(edge[9], "def foo(): return 42");
    EXPECT_EQ(edge[10], "{\"key\": \"value\"}");
    // An e-mail-like address: 16 ASCII characters, a user part, "@" and a domain.
    EXPECT_EQ(edge[11].size(), 16u);
    const size_t at = edge[11].find('@');
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u);
    EXPECT_NE(edge[11].find('.', at), std::string::npos);
    EXPECT_TRUE(is_ascii(edge[11]));
    EXPECT_EQ(edge[12], "<div>Hello</div>");
    // Sixteen words, a mid-length text between the short fixed ones and the 141- and 180-word
    // ones.
    EXPECT_EQ(edge[13], "word word word word word word word word word word word word word word word word");
    EXPECT_EQ(edge[14], word141);
    EXPECT_EQ(edge[14].size(), 705u);
    EXPECT_EQ(edge[15], word180);
    EXPECT_EQ(edge[15].size(), 900u);
    EXPECT_EQ(edge[16], "cafe resume naive");
    EXPECT_EQ(edge[17], "+++++");
    EXPECT_EQ(edge[18], "$$$");
}

// Byte length and word count of every written text, as the corpus tables give them.
TEST(Corpus, WrittenTextsMatchTheirTables) {
    const struct {
        vorel_corpus_type_t type;
        std::vector<std::pair<size_t, int>> rows;  // bytes, words
    } kTables[] = {
        {VOREL_CORPUS_MEDIUM,
         {{103, 19}, {109, 19}, {129, 21}, {124, 14}, {126, 17}, {124, 22}, {135, 15}, {110, 14}, {108, 15}, {104, 16}}},
        {VOREL_CORPUS_LONG, {{272, 38}, {231, 34}, {251, 35}, {188, 26}, {151, 20}, {186, 28}}},
        {VOREL_CORPUS_VERY_LONG, {{495, 68}, {448, 69}, {370, 50}}},
    };
    for (const auto& table : kTables) {
        const std::vector<std::string> texts = corpus_texts(table.type);
        ASSERT_EQ(texts.size(), table.rows.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(texts[i]);
            // Byte lengths are compared, so any multibyte character counts each of its bytes.
            EXPECT_EQ(texts[i].size(), table.rows[i].first);
            EXPECT_EQ(word_count(texts[i]), table.rows[i].second);
            // Only the French very long paragraph carries accented letters.
            const bool accented = table.type == VOREL_CORPUS_VERY_LONG && i == 2;
            EXPECT_EQ(is_ascii(texts[i]), !accented);
        }
    }
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(corpus_texts(VOREL_CORPUS_MEDIUM)[0].rfind("The quick brown fox jumps over the lazy dog", 0), 0u);
    EXPECT_NE(corpus_texts(VOREL_CORPUS_VERY_LONG)[2].find("\xC3\xA9"), std::string::npos);  // e acute
}

TEST(Corpus, UnionHoldsThePartsInOrder) {
    std::vector<const char*> expected;
    for (vorel_corpus_type_t part : {VOREL_CORPUS_SHORT, VOREL_CORPUS_MEDIUM, VOREL_CORPUS_LONG, VOREL_CORPUS_VERY_LONG}) {
        const auto& texts = corpus_by_type(part);
        expected.insert(expected.end(), texts.begin(), texts.end());
    }
    // The union is compared pointer by pointer, so ALL must reuse the part strings in the order
    // SHORT, MEDIUM, LONG, VERY_LONG.
    EXPECT_EQ(corpus_by_type(VOREL_CORPUS_ALL), expected);
    const std::vector<std::string> all = corpus_texts(VOREL_CORPUS_ALL);
    EXPECT_EQ(all.front(), "Hello world.");
    // The last text of ALL is the accented French very long paragraph.
    EXPECT_EQ(all.back(), corpus_texts(VOREL_CORPUS_VERY_LONG)[2]);
}

TEST(Corpus, RetrievalSet) {
    using vorel::detail::q_corpus;
    using vorel::detail::q_tests;
    EXPECT_STREQ(q_corpus.front(), "Machine learning algorithms learn patterns from data without explicit programming");
    EXPECT_STREQ(q_corpus[6], "Climate change is causing rising sea levels and extreme weather events");
    EXPECT_STREQ(q_corpus.back(), "Cryptographic protocols secure communications using mathematical primitives");
    const struct {
        const char* query;
        std::vector<int> relevant;
    } kQueries[] = {{"AI and machine learning", {0, 1}},       {"neural network training", {1, 0}},
                    {"financial markets and investing", {2, 3}}, {"sports competition", {4, 5}},
                    {"environmental science", {6, 7}},           {"history and culture", {8, 9}},
                    {"computer science advances", {10, 11}}};
    // relevant is compared as an ordered vector, so "neural network training" must list 1 before
    // 0.
    ASSERT_EQ(q_tests.size(), std::size(kQueries));
    for (size_t i = 0; i < q_tests.size(); ++i) {
        EXPECT_STREQ(q_tests[i].query, kQueries[i].query);
        EXPECT_EQ(q_tests[i].relevant, kQueries[i].relevant);
    }
}

TEST(CorpusArray, NextCallOnTheSameThreadOverwritesIt) {
    const char** first = nullptr;
    const char** second = nullptr;
    int count = 0;
    ASSERT_EQ(vorel_benchmark_get_corpus(VOREL_CORPUS_SHORT, &first, &count), VOREL_OK);
    ASSERT_EQ(vorel_benchmark_get_corpus(VOREL_CORPUS_VERY_LONG, &second, &count), VOREL_OK);
    ASSERT_EQ(count, 3);
    // Both calls hand back the same per-thread array.
    ASSERT_EQ(first, second);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i], corpus_by_type(VOREL_CORPUS_VERY_LONG)[i]);
    // Stale entries of the longer corpus stay readable behind the new ones.
    EXPECT_EQ(first[3], corpus_by_type(VOREL_CORPUS_SHORT)[3]);

    // An unknown corpus still succeeds, with a count of 0.
    ASSERT_EQ(vorel_benchmark_get_corpus(42, &second, &count), VOREL_OK);
    EXPECT_EQ(count, 0);
}

// Each thread reads its own array while another thread asks for a different corpus.
TEST(CorpusArray, ThreadsDoNotOverwriteEachOther) {
    // Each reader repeats the call up to 2000 times and stops at the first mismatch.
    const auto reader = [](vorel_corpus_type_t type, bool* intact) {
        const auto& expected = corpus_by_type(type);
        for (int round = 0; round < 2000 && *intact; ++round) {
            const char** texts = nullptr;
            int count = 0;
            vorel_benchmark_get_corpus(type, &texts, &count);
            *intact = count == static_cast<int>(expected.size()) &&
                      std::equal(expected.begin(), expected.end(), texts);
        }
    };
    bool short_intact = true, edge_intact = true;
    // Each thread writes only its own flag, and the flags are read after both joins.
    std::thread a(reader, VOREL_CORPUS_SHORT, &short_intact);
    std::thread b(reader, VOREL_CORPUS_EDGE, &edge_intact);
    a.join();
    b.join();
    EXPECT_TRUE(short_intact);
    EXPECT_TRUE(edge_intact);
}

}  // namespace
