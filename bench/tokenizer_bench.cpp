// Tokenizer throughput: TokenizerWrapper::encode_batch over 10,000 mixed
// English sentences (16 to 128 words) in batches of 256 (the handles' default
// batch size) on the real BERT vocabulary, against
// llama.cpp's tokenizer on the same vocabulary and the Hugging Face tokenizers
// library (npm "tokenizers", driven by hf_tokenizers_peer.js), one thread each;
// then the same corpus through the Unigram (Precompiled, Metaspace) and
// byte-level BPE reference files the test build generates, against Hugging
// Face tokenizers. A second figure gives all 10,000 texts as one batch: its
// padded tables (rows x longest row x 3 int64) are hundreds of MB of fresh
// memory, whose page faults can outweigh the tokenizing itself.
//
// usage: tokenizer_bench [REPETITIONS]
// The Hugging Face peer needs node and the package of bench/package.json:
//   mkdir -p DIR && cp bench/package.json DIR && npm install --prefix DIR
//   VOREL_BENCH_NODE_MODULES=DIR/node_modules tokenizer_bench
// (default DIR: <build>/bench-node). Without it that peer is skipped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "llama.h"
#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorel::detail::TokenizerWrapper;

// Times single-threaded tokenizing of one generated corpus with the library's TokenizerWrapper,
// llama.cpp's vocabulary-only tokenizer and a Node script running Hugging Face tokenizers, then
// with two more tokenizer families against that same script. make_corpus builds the sentences from
// the wrapper's own vocabulary, and main writes them to a file so the Node peer reads the same
// texts. Each run_* function returns a Figure holding the best wall time over the repetitions plus
// the token count and id sum of the first repetition. report compares those counts and sums
// against the library's own figure.
const std::string kTokenizerJson = std::string(VOREL_BINARY_DIR) + "/fixtures/tokenizers/bert/tokenizer.json";
const std::string kVocabGguf = std::string(VOREL_LLAMA_SRC_DIR) + "/models/ggml-vocab-bert-bge.gguf";

// One measurement: tokens and checksum come from a single pass, and seconds is the best pass.
// rate() gives 0 for a figure with no time, which is how a skipped or failed peer looks.
struct Figure {
    long long tokens = 0;
    double seconds = 0;
    long long checksum = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(tokens) / seconds : 0; }
};

// Seeded corpus: vocabulary words, frequent ones more often, with capitals,
// commas, numbers, contractions and sentence punctuation.
std::vector<std::string> make_corpus(const TokenizerWrapper& tok, size_t count) {
    std::vector<std::string> words;
    // Scans ids from 1996 up and keeps only tokens made entirely of ASCII a–z, so every word can
    // later be capitalised by one subtraction.
    for (size_t id = 1996; id < tok.id_to_token.size(); ++id) {
        const std::string& token = tok.id_to_token[id];
        if (token.empty() || token[0] == '#' || token[0] == '[') continue;
        if (std::all_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
            words.push_back(token);
        }
    }
    const std::vector<std::string> contractions = {"don't", "it's", "we're", "can't", "I'm", "they'll", "wouldn't"};
    // The fixed seed makes every run produce the same corpus and so the same token counts and
    // checksums.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> length(16, 128);
    std::vector<std::string> corpus;
    corpus.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string sentence;
        const int n = length(rng);
        for (int w = 0; w < n; ++w) {
            // About 4% of words are numbers, 3% are contractions and the rest are vocabulary
            // words.
            const double u = unit(rng);
            std::string word;
            if (u < 0.04) {
                // A number is an integer in 0..9999, and 30% of them get a fractional part in
                // 0..99, such as "4817.56".
                word = std::to_string(static_cast<int>(unit(rng) * 10000));
                if (unit(rng) < 0.3) word += "." + std::to_string(static_cast<int>(unit(rng) * 100));
            } else if (u < 0.07) {
                // unit() stays below 1.0, so the index is at most 6.
                word = contractions[static_cast<size_t>(unit(rng) * contractions.size())];
            } else {
                const double r = unit(rng);
                // Cubing biases the pick toward the front of the list: r = 0.5 lands at 12.5% of
                // words.size(), and half of all picks fall in its first eighth.
                word = words[static_cast<size_t>(r * r * r * static_cast<double>(words.size()))];
                // Every kept word is lowercase ASCII, so subtracting 32 upper-cases its first
                // letter; the first word of a sentence is always capitalised.
                if (w == 0 || unit(rng) < 0.08) word[0] = static_cast<char>(word[0] - 32);
            }
            if (w > 0) sentence += ' ';
            sentence += word;
            if (w + 1 < n && unit(rng) < 0.07) sentence += ',';
        }
        // Sentence endings rotate through '.', '?' and '!' by index.
        sentence += ".?!"[i % 3];
        corpus.push_back(sentence);
    }
    return corpus;
}

// Runs body repetitions times and returns the shortest duration. Body receives the repetition
// number so it can record results on pass 0 only. With zero repetitions it would return 1e300, but
// main always passes at least 1.
template <typename Body>
double best_of(int repetitions, Body&& body) {
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        body(r);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

constexpr size_t kBatch = 256;

// Feeds the corpus to encode_batch in slices of batch_size. With 10,000 texts and 256 per batch,
// that is 39 full batches and one of 16.
Figure run_ours(TokenizerWrapper& tok, const std::vector<std::string>& corpus, size_t batch_size, int repetitions) {
    Figure figure;
    // Declared outside the timed lambda so assign() can reuse its capacity across batches and
    // passes.
    std::vector<std::string> texts;
    figure.seconds = best_of(repetitions, [&](int r) {
        for (size_t at = 0; at < corpus.size(); at += batch_size) {
            const size_t stop = std::min(corpus.size(), at + batch_size);
            texts.assign(corpus.begin() + static_cast<std::ptrdiff_t>(at), corpus.begin() + static_cast<std::ptrdiff_t>(stop));
            vorel::detail::EncodingBatch batch = tok.encode_batch(texts);
            if (r != 0) continue;
            // Counting stops at the first zero in the attention mask, so padding up to max_len is
            // neither counted nor summed.
            for (size_t i = 0; i < batch.input_ids.size(); ++i) {
                for (int j = 0; j < batch.max_len; ++j) {
                    if (batch.attention_mask[i][j] == 0) break;
                    ++figure.tokens;
                    figure.checksum += batch.input_ids[i][j];
                }
            }
        }
    });
    return figure;
}

void report_one_batch(TokenizerWrapper& tok, const std::vector<std::string>& corpus, int repetitions,
                      const Figure& peer) {
    // A batch size equal to the corpus size makes this a single encode_batch call.
    const Figure whole = run_ours(tok, corpus, corpus.size(), repetitions);
    std::printf("%-26s %9lld tokens  %8.4f s  %12.0f tokens/s", "  as one 10,000-text batch", whole.tokens,
                whole.seconds, whole.rate());
    if (peer.seconds > 0) std::printf("  ours/peer %.2fx", whole.rate() / peer.rate());
    std::printf("\n");
}

Figure run_llama(const std::vector<std::string>& corpus, int repetitions) {
    Figure figure;
    // Silences llama.cpp's logging so only the table is printed.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model* model = llama_model_load_from_file(kVocabGguf.c_str(), params);
    if (model == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", kVocabGguf.c_str());
        return figure;
    }
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> ids(4096);
    figure.seconds = best_of(repetitions, [&](int r) {
        for (const std::string& text : corpus) {
            // Adds special tokens and does not parse special-token text. A negative result (buffer
            // too small) adds nothing: the loop does not run, and max clamps the count to 0.
            const int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), ids.data(),
                                             static_cast<int32_t>(ids.size()), true, false);
            if (r != 0) continue;
            for (int32_t k = 0; k < n; ++k) figure.checksum += ids[static_cast<size_t>(k)];
            figure.tokens += std::max(n, 0);
        }
    });
    llama_model_free(model);
    return figure;
}

Figure run_hf(const std::string& tokenizer_json, const std::string& corpus_path, int repetitions) {
    Figure figure;
    const char* env = std::getenv("VOREL_BENCH_NODE_MODULES");
    const std::string modules = env != nullptr ? env : std::string(VOREL_BINARY_DIR) + "/bench-node/node_modules";
    std::ifstream probe(modules + "/tokenizers/package.json");
    if (!probe) {
        std::printf("Hugging Face tokenizers: skipped (no %s/tokenizers; see the usage at the top of this file)\n",
                    modules.c_str());
        return figure;
    }
    // Forces the peer to use one thread, matching the other measurements. Paths are single-quoted
    // for the shell.
    const std::string command = "RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false NODE_PATH='" + modules +
                                "' node '" + std::string(VOREL_SOURCE_DIR) + "/bench/hf_tokenizers_peer.js' '" +
                                tokenizer_json + "' '" + corpus_path + "' " + std::to_string(repetitions);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return figure;
    // The peer must print one line in this exact form. Anything else resets the figure to zero
    // seconds, which makes report print nothing for it.
    if (std::fscanf(pipe, "tokens %lld seconds %lf checksum %lld", &figure.tokens, &figure.seconds,
                    &figure.checksum) != 3) {
        figure = Figure{};
    }
    pclose(pipe);
    return figure;
}

void report(const char* name, const Figure& figure, const Figure& ours) {
    if (figure.seconds <= 0) return;
    // A ratio above 1 means the library was faster. "identical" requires both the token count and
    // the plain sum of ids to match.
    std::printf("%-26s %9lld tokens  %8.4f s  %12.0f tokens/s  ours/this %.2fx  ids %s\n", name, figure.tokens,
                figure.seconds, figure.rate(), ours.rate() / figure.rate(),
                figure.checksum == ours.checksum && figure.tokens == ours.tokens ? "identical" : "DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to 5 repetitions; a non-numeric or non-positive argument becomes 1.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TokenizerWrapper tok;
    // The 512 limit cuts long rows, whereas the families below pass 1 << 20.
    tok.load_from_file(kTokenizerJson, 512);
    const std::vector<std::string> corpus = make_corpus(tok, 10000);
    const std::string corpus_path = std::string(VOREL_BINARY_DIR) + "/tokenizer_bench_corpus.txt";
    {
        // The stream lives in its own block so the file is closed and flushed before the Node peer
        // opens it.
        std::ofstream out(corpus_path);
        for (const std::string& sentence : corpus) out << sentence << '\n';
    }
    size_t words = 0;
    // Words are joined by single spaces and no generated word contains one, so spaces plus one
    // gives the word count.
    for (const std::string& sentence : corpus) words += static_cast<size_t>(std::count(sentence.begin(), sentence.end(), ' ')) + 1;
    std::printf("corpus: %zu sentences, %zu words (%s); best of %d runs, one thread\n", corpus.size(), words,
                corpus_path.c_str(), repetitions);

    const Figure ours = run_ours(tok, corpus, kBatch, repetitions);
    std::printf("%-26s %9lld tokens  %8.4f s  %12.0f tokens/s\n", "libvorel encode_batch", ours.tokens, ours.seconds,
                ours.rate());
    const Figure hf = run_hf(kTokenizerJson, corpus_path, repetitions);
    report("Hugging Face tokenizers", hf, ours);
    report("llama.cpp llama_tokenize", run_llama(corpus, repetitions), ours);
    report_one_batch(tok, corpus, repetitions, hf);

    // These tokenizer files come from the test build. If one cannot be loaded, that family is
    // reported as skipped and the loop moves on.
    for (const char* family : {"unigram", "bytelevel"}) {
        const std::string path = std::string(VOREL_BINARY_DIR) + "/fixtures/tokenizer-parity/" + family + "/tokenizer.json";
        TokenizerWrapper other;
        try {
            other.load_from_file(path, 1 << 20);  // the peer does not truncate
        } catch (const std::exception& e) {
            std::printf("%s: skipped (%s; build the tests first)\n", family, e.what());
            continue;
        }
        const Figure mine = run_ours(other, corpus, kBatch, repetitions);
        std::printf("\n%s family\n%-26s %9lld tokens  %8.4f s  %12.0f tokens/s\n", family, "libvorel encode_batch",
                    mine.tokens, mine.seconds, mine.rate());
        const Figure peer = run_hf(path, corpus_path, repetitions);
        report("Hugging Face tokenizers", peer, mine);
        report_one_batch(other, corpus, repetitions, peer);
    }
    return 0;
}
