// Our WordPiece ids against independent tokenizers on the same vocabulary:
// llama.cpp's own tokenizer, and the Hugging Face ids stored beside llama.cpp's
// vocabulary file. On ASCII text they must agree exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "llama.h"
#include "support/model_fixtures.h"
#include "tokenizer/tokenizer.h"

namespace vorel::detail {
namespace {

using Ids = std::vector<int32_t>;

// Path of the GGUF vocabulary inside the llama.cpp source tree. The second test also reads the
// ".inp" and ".out" files that sit beside it under this name.
const std::string kVocabGguf = std::string(VOREL_LLAMA_SRC_DIR) + "/models/ggml-vocab-bert-bge.gguf";

// Builds our tokenizer from the BERT tokenizer.json fixture. The flag is cleared both before and
// after loading, so the ids come out without special tokens whatever loading does to the flag.
TokenizerWrapper load_bert() {
    TokenizerWrapper tok;
    tok.add_special_tokens = false;
    tok.load_from_file(vorel::test::fixture_path("tokenizers/bert/tokenizer.json"), 1 << 20);
    tok.add_special_tokens = false;  // ids without [CLS]/[SEP], as both references give them
    return tok;
}

// Reads bytes as unsigned char, so a UTF-8 lead or continuation byte counts as 0x80 or more
// instead of going negative. An empty string counts as ASCII.
bool is_ascii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Varied ASCII sentences: casing, punctuation, digits, contractions, long and
// made-up words, runs of whitespace. Seeded, so every run checks the same text.
std::vector<std::string> ascii_sentences(size_t count) {
    const std::vector<std::string> words = {
        "The", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "don't", "won't", "it's", "I'm",
        "they're", "we'll", "Hello", "WORLD", "naive", "cafe", "e-mail", "user@example.com", "3.14159",
        "1,000,000", "2024-01-15", "$42.50", "100%", "C++", "snake_case", "camelCaseWord", "ALLCAPS",
        "antidisestablishmentarianism", "pneumonoultramicroscopicsilicovolcanoconiosis", "supercalifragilistic",
        "internationalization", "unbelievably", "tokenization", "embeddings", "reranking", "qwertzuiop",
        "xkcd", "zzzzzzzz", "a", "I", "of", "and", "(parenthesis)", "[brackets]", "{braces}", "<angle>",
        "\"quoted\"", "'single'", "semi;colon", "colon:", "question?", "exclaim!", "ellipsis...", "dash--dash",
        "slash/path", "back\\slash", "tilde~", "caret^", "pipe|", "hash#tag", "under_score", "plus+minus-",
        "equals=", "star*", "amp&", "back`tick", "O'Neil", "rock'n'roll", "mid-90s", "7th", "42nd", "0x1F",
        "v1.2.3", "HTTP/1.1", "https://example.org/a?b=c", "Mr.", "Dr.", "etc.", "U.S.A.", "e.g.", "i.e.",
    };
    // A fixed seed makes the 400 sentences identical on every run, so a failure can be reproduced.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    // Of the ten gap values, 0 gives two spaces, 1 a tab, 2 a newline, and 3 to 9 a single space.
    // Multiple spaces, tabs and newlines are therefore all exercised against the reference.
    std::uniform_int_distribution<int> gap(0, 9);
    std::vector<std::string> sentences;
    for (size_t i = 0; i < count; ++i) {
        std::string sentence;
        const int n = length(rng);
        for (int w = 0; w < n; ++w) {
            if (w > 0) {
                const int g = gap(rng);
                sentence += g == 0 ? "  " : g == 1 ? "\t" : g == 2 ? "\n" : " ";
            }
            sentence += words[pick(rng)];
        }
        // Ends sentence i with '.', '!' or '?' in turn. For example, sentence 4 gets '!' because 4
        // % 3 is 1.
        sentence += ".!?"[i % 3];
        sentences.push_back(sentence);
    }
    return sentences;
}

// Owns a vocabulary-only llama.cpp model and frees it in the destructor. Copying is deleted so the
// model is freed exactly once.
class LlamaVocab {
public:
    LlamaVocab() {
        // Installs a callback that does nothing, so llama.cpp's loading messages do not clutter
        // the test output.
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        llama_model_params params = llama_model_default_params();
        params.vocab_only = true;
        model_ = llama_model_load_from_file(kVocabGguf.c_str(), params);
    }
    ~LlamaVocab() {
        if (model_ != nullptr) llama_model_free(model_);
    }
    LlamaVocab(const LlamaVocab&) = delete;
    LlamaVocab& operator=(const LlamaVocab&) = delete;
    bool loaded() const { return model_ != nullptr; }

    // Tokenizes without adding special tokens and without parsing special-token text, matching how
    // our tokenizer is called. If the buffer is too small, llama_tokenize returns the negative of
    // the count it needs, so the buffer is resized to that count and the call is made once more.
    Ids tokenize(const std::string& text) const {
        const llama_vocab* vocab = llama_model_get_vocab(model_);
        // The first guess is the byte count plus 8. For example, a 10-byte text gets 18 slots.
        Ids ids(text.size() + 8);
        int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), ids.data(),
                                   static_cast<int32_t>(ids.size()), false, false);
        if (n < 0) {
            ids.resize(static_cast<size_t>(-n));
            n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), ids.data(),
                               static_cast<int32_t>(ids.size()), false, false);
        }
        // A count of zero or below, including a second failure, yields an empty id list rather
        // than a negative resize.
        ids.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return ids;
    }

private:
    // Stays null when loading fails, which is what loaded() reports.
    llama_model* model_ = nullptr;
};

TEST(TokenizerReference, MatchesLlamaCppOnAsciiSentences) {
    LlamaVocab reference;
    // Stops the test with the file path in the message if the vocabulary could not be loaded.
    ASSERT_TRUE(reference.loaded()) << kVocabGguf;
    TokenizerWrapper ours = load_bert();
    const std::vector<std::string> sentences = ascii_sentences(400);
    size_t compared_ids = 0;
    for (const std::string& sentence : sentences) {
        const Ids expected = reference.tokenize(sentence);
        EXPECT_EQ(ours.encode_single(sentence), expected) << "sentence: " << sentence;
        compared_ids += expected.size();
    }
    // Guards against a comparison that passes trivially, for example if both tokenizers returned
    // nothing: 400 sentences must give more than 4000 reference ids in total.
    EXPECT_GT(compared_ids, 4000u);
}

// The .inp/.out pair: texts separated by "__ggml_vocab_test__" lines and the
// Hugging Face ids of each text, one line per text.
TEST(TokenizerReference, MatchesHuggingFaceIdsOnTheAsciiReferenceTexts) {
    const std::string inp = vorel::test::read_file(kVocabGguf + ".inp");
    const std::string out = vorel::test::read_file(kVocabGguf + ".out");
    const std::string separator = "\n__ggml_vocab_test__\n";
    std::vector<std::string> texts;
    // Each text ends with a separator line. Anything after the last separator is not collected as
    // a text.
    for (size_t pos = 0;;) {
        size_t next = inp.find(separator, pos);
        if (next == std::string::npos) break;
        texts.push_back(inp.substr(pos, next - pos));
        pos = next + separator.size();
    }
    std::vector<Ids> expected;
    // Each line of the .out file holds the space-separated ids of one text. An empty line gives an
    // empty list. A final newline ends the loop without adding an extra entry.
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        Ids ids;
        for (size_t p = pos; p < end;) {
            size_t used = 0;
            const std::string rest = out.substr(p, end - p);
            // Stops once only spaces remain, because std::stoi would throw on a string with no
            // digits.
            if (rest.find_first_not_of(' ') == std::string::npos) break;
            ids.push_back(std::stoi(rest, &used));
            p += used;
        }
        expected.push_back(ids);
        pos = end + 1;
    }
    // The counts must match so that texts[i] pairs with expected[i] below.
    ASSERT_EQ(texts.size(), expected.size());

    TokenizerWrapper ours = load_bert();
    size_t checked = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!is_ascii(texts[i])) continue;  // we do no Unicode normalisation
        EXPECT_EQ(ours.encode_single(texts[i]), expected[i]) << "text " << i << ": " << texts[i];
        ++checked;
    }
    // At least 21 texts must survive the ASCII filter, so skipping cannot empty the test.
    EXPECT_GT(checked, 20u);
}

}  // namespace
}  // namespace vorel::detail
