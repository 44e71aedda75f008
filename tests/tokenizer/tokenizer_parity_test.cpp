// Parity with Hugging Face tokenizers: for each tokenizer.json family the
// build generates a reference file and the reference ids of 10,000 varied
// texts (tools/fixtures/tokenizer_parity.js); ours must match them exactly:
// ids, segment ids and attention masks, single texts and pairs, with and
// without truncation.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <random>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "tokenizer/tokenizer.h"

namespace vorel::detail {
namespace {

const std::string kParityDir = std::string(VOREL_FIXTURES_DIR) + "/tokenizer-parity";

struct Expected {
    std::vector<int32_t> ids;
    std::vector<int32_t> type_ids;
};

std::vector<int32_t> numbers(const std::string& text) {
    std::vector<int32_t> out;
    const char* p = text.c_str();
    char* end = nullptr;
    for (long value = std::strtol(p, &end, 10); end != p; value = std::strtol(p, &end, 10)) {
        out.push_back(static_cast<int32_t>(value));
        p = end;
    }
    return out;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Corpus {
    int32_t max_length = 0;
    std::vector<std::string> texts;
};

const Corpus& corpus() {
    static const Corpus loaded = [] {
        Corpus c;
        std::ifstream in(kParityDir + "/texts.txt");
        std::string line;
        std::getline(in, line);
        c.max_length = std::atoi(line.c_str());
        while (std::getline(in, line)) c.texts.push_back(unhex(line));
        return c;
    }();
    return loaded;
}

// Four blocks of one line per text: single, pair, single cut, pair cut.
std::vector<Expected> expected_of(const std::string& family) {
    std::vector<Expected> out;
    std::ifstream in(kParityDir + "/" + family + "/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        const size_t split = line.find(';');
        out.push_back(Expected{numbers(line.substr(0, split)), numbers(line.substr(split + 1))});
    }
    return out;
}

std::string show(const std::vector<int32_t>& ids) {
    std::ostringstream out;
    for (size_t i = 0; i < ids.size() && i < 40; ++i) out << (i ? " " : "") << ids[i];
    if (ids.size() > 40) out << " ...(" << ids.size() << ")";
    return out.str();
}

class TokenizerParity : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenizerParity, MatchesTheReferenceEncodings) {
    const std::string family = GetParam();
    const Corpus& c = corpus();
    ASSERT_GE(c.texts.size(), 1000u) << "no reference texts in " << kParityDir;
    const std::vector<Expected> expected = expected_of(family);
    const size_t n = c.texts.size();
    ASSERT_EQ(expected.size(), 4 * n) << family;

    size_t mismatches = 0;
    auto check = [&](size_t block, size_t i, const std::vector<int32_t>& ids, const std::vector<int32_t>& types,
                     const char* what) {
        const Expected& want = expected[block * n + i];
        if (ids == want.ids && types == want.type_ids) return;
        if (++mismatches <= 8) {
            ADD_FAILURE() << family << " " << what << " text " << i << " [" << c.texts[i] << "]"
                          << (block % 2 ? " + [" + c.texts[(i + 1) % n] + "]" : std::string()) << "\n  ours: " << show(ids)
                          << " / " << show(types) << "\n  want: " << show(want.ids) << " / " << show(want.type_ids);
        }
    };

    for (const bool cut : {false, true}) {
        TokenizerWrapper tok;
        tok.load_from_file(kParityDir + "/" + family + "/tokenizer.json", cut ? c.max_length : 1 << 30);
        const size_t base = cut ? 2 : 0;
        // Singles through padded batches: the mask marks exactly the real ids.
        const size_t chunk = 32;
        for (size_t start = 0; start < n; start += chunk) {
            const std::vector<std::string> texts(c.texts.begin() + static_cast<ptrdiff_t>(start),
                                                 c.texts.begin() + static_cast<ptrdiff_t>(std::min(n, start + chunk)));
            const EncodingBatch batch = tok.encode_batch(texts);
            for (size_t r = 0; r < texts.size(); ++r) {
                const size_t length = expected[base * n + start + r].ids.size();
                std::vector<int32_t> ids, types;
                for (int32_t j = 0; j < batch.max_len; ++j) {
                    const bool real = static_cast<size_t>(j) < length;
                    if (batch.attention_mask[r][static_cast<size_t>(j)] != (real ? 1 : 0)) ++mismatches;
                    if (!real) continue;
                    ids.push_back(static_cast<int32_t>(batch.input_ids[r][static_cast<size_t>(j)]));
                    types.push_back(static_cast<int32_t>(batch.token_type_ids[r][static_cast<size_t>(j)]));
                }
                check(base, start + r, ids, types, cut ? "single cut" : "single");
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const TokenizerWrapper::Encoded pair = tok.encode_pair(c.texts[i], c.texts[(i + 1) % n]);
            check(base + 1, i, pair.ids, pair.type_ids, cut ? "pair cut" : "pair");
        }
    }
    EXPECT_EQ(mismatches, 0u) << family << ": " << mismatches << " of " << 4 * n << " encodings differ";
}

INSTANTIATE_TEST_SUITE_P(Tokenizer, TokenizerParity,
                         ::testing::Values("bert", "unigram", "bytelevel", "bytefallback", "mixed", "whitespace"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The reranker's batch of (query, document) rows is the pair encoding of each.
TEST(TokenizerPairBatch, RowsAreThePairEncodings) {
    const Corpus& c = corpus();
    ASSERT_GE(c.texts.size(), 100u);
    TokenizerWrapper tok;
    tok.load_from_file(kParityDir + "/unigram/tokenizer.json", c.max_length);
    const std::vector<std::string> documents(c.texts.begin() + 1, c.texts.begin() + 100);
    const EncodingBatch batch = tok.encode_pair_batch(c.texts[20], documents);
    for (size_t r = 0; r < documents.size(); ++r) {
        const TokenizerWrapper::Encoded pair = tok.encode_pair(c.texts[20], documents[r]);
        std::vector<int64_t> ids(pair.ids.begin(), pair.ids.end()), types(pair.type_ids.begin(), pair.type_ids.end());
        ids.resize(static_cast<size_t>(batch.max_len), tok.pad_id);
        types.resize(static_cast<size_t>(batch.max_len), 0);
        EXPECT_EQ(batch.input_ids[r], ids) << r;
        EXPECT_EQ(batch.token_type_ids[r], types) << r;
    }
}

// Encoding is linear in the input length for every model: one word of 1 MB
// (a quadratic BPE merge loop needed minutes for 100 KB). The bound leaves
// room for the sanitizer build; a release build takes a fraction of a second.
TEST(TokenizerLinearity, OneMegabyteWordInEveryFamily) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word(1 << 20, 'a');
    for (char& c : word) c = static_cast<char>('a' + letter(rng));
    for (const char* family : {"bert", "unigram", "bytelevel", "bytefallback", "mixed"}) {
        TokenizerWrapper tok;
        tok.load_from_file(kParityDir + "/" + family + "/tokenizer.json", 1 << 30);
        // Processor time, so a busy machine does not count.
        const std::clock_t start = std::clock();
        const std::vector<int32_t> ids = tok.encode_single(word);
        const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_GE(ids.size(), 3u) << family;
        EXPECT_LT(seconds, 10.0) << family;
        std::printf("%-13s 1 MB word: %zu ids in %.3f s\n", family, ids.size(), seconds);
    }
}

}  // namespace
}  // namespace vorel::detail
