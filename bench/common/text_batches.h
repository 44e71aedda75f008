// Pre-tokenised text batches for the benchmarks that run the bare runtime
// next to the library: the library's tokenizer, truncation and length-sorted
// batching, done before any timing.
#pragma once

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "bench_util.h"
#include "frame/model_files.h"
#include "tokenizer/tokenizer.h"

namespace benchutil {

// Truncates where the library does: the config's max_position_embeddings,
// else the default 512.
inline vorel::detail::TokenizerWrapper load_tokenizer(const std::string& dir) {
    int32_t hidden_size = 0, max_length = 512;
    const std::string config = dir + "/config.json";
    if (vorel::detail::is_regular_file(config)) {
        vorel::detail::parse_config_json(vorel::detail::read_file_to_string(config), &hidden_size, &max_length);
    }
    vorel::detail::TokenizerWrapper tok;
    tok.load_from_file(dir + "/tokenizer.json", max_length);
    return tok;
}

// Token count of every text (special tokens included, truncated).
inline std::vector<size_t> token_counts(vorel::detail::TokenizerWrapper& tok, const std::string* texts, size_t n) {
    std::vector<size_t> counts(n);
    for (size_t i = 0; i < n; ++i) counts[i] = tok.encode_single(texts[i]).size();
    return counts;
}

// The same length-sorted batching the library does.
inline std::vector<PaddedBatch> pre_tokenise(vorel::detail::TokenizerWrapper& tok, const std::string* texts, size_t n,
                                             int batch_size) {
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const std::vector<size_t> lengths = token_counts(tok, texts, n);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
    std::vector<PaddedBatch> batches;
    for (size_t start = 0; start < n; start += static_cast<size_t>(batch_size)) {
        const size_t end = std::min(n, start + static_cast<size_t>(batch_size));
        std::vector<std::string> slice;
        for (size_t k = start; k < end; ++k) slice.push_back(texts[order[k]]);
        batches.push_back(flatten(tok.encode_batch(slice)));
    }
    return batches;
}

}  // namespace benchutil
