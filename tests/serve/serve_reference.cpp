// The library's own answers for the server tests to compare with: texts come
// one per line on stdin, results go one line per text (or per document).
//   serve_reference dense DIR_OR_GGUF [DIMS]   floats of each vector (the first DIMS)
//   serve_reference sparse DIR            index:value pairs of each vector
//   serve_reference rerank DIR QUERY      "index score" lines, best first
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "vorel.h"

namespace {

// Writes the stage name, the status's message and the library's last error text to stderr, and
// returns 1, the exit code every library failure in main gives.
int failed(const char* what, vorel_status_t status) {
    std::fprintf(stderr, "%s: %s: %s\n", what, vorel_status_message(status), vorel_last_error());
    return 1;
}

}  // namespace

// Fewer than three arguments, or an unknown mode, exit with 2, so a caller can tell a usage error
// from a library failure, which exits with 1.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: serve_reference dense|sparse|rerank PATH [QUERY]\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<std::string> lines;
    // All of stdin is read before any model is created; each line, without its newline, is one
    // text, and empty input gives n of 0.
    for (std::string line; std::getline(std::cin, line);) lines.push_back(line);
    std::vector<const char*> texts;
    // These pointers stay valid only because lines is not changed after this point; adding to it
    // could reallocate and leave them dangling.
    for (const std::string& line : lines) texts.push_back(line.c_str());
    const int n = static_cast<int>(texts.size());
    if (mode == "dense") {
        vorel_text_options_t options = vorel_text_options_default();
        vorel_text_embedding* h = nullptr;
        vorel_status_t status = vorel_text_embedding_create_from_path(argv[2], &options, &h);
        if (status != VOREL_OK) return failed("create", status);
        vorel_text_embed_params_t params = vorel_text_embed_params_default();
        // The optional fourth argument sets the dimensions parameter; atoi gives 0 for text that
        // is not a number.
        if (argc > 3) params.dimensions = std::atoi(argv[3]);
        vorel_embeddings_t out{};
        status = vorel_text_embedding_embed_v2(h, texts.data(), n, &params, &out, nullptr);
        if (status != VOREL_OK) return failed("embed", status);
        for (int i = 0; i < out.count; ++i) {
            // The floats are contiguous, so vector i's j-th value is at i * dim + j; %.9g prints
            // enough digits to read a float back exactly, and the first value of each line has no
            // leading space.
            for (int j = 0; j < out.dim; ++j) std::printf(j ? " %.9g" : "%.9g", out.data[i * out.dim + j]);
            std::printf("\n");
        }
        vorel_embeddings_free(&out);
        vorel_text_embedding_free(h);
    } else if (mode == "sparse") {
        vorel_sparse_options_t options = vorel_sparse_options_default();
        vorel_sparse_text_embedding* h = nullptr;
        vorel_status_t status = vorel_sparse_text_embedding_create_from_path(argv[2], &options, &h);
        if (status != VOREL_OK) return failed("create", status);
        vorel_sparse_embeddings_t out{};
        // Batch size 0 and null options leave the handle's own batch size and pruning in force, as
        // the sparse handle tests show.
        status = vorel_sparse_text_embedding_embed(h, texts.data(), n, 0, nullptr, &out);
        if (status != VOREL_OK) return failed("embed", status);
        for (int i = 0; i < out.count; ++i) {
            const vorel_sparse_vector_t& v = out.vectors[i];
            for (int k = 0; k < v.nnz; ++k) std::printf(k ? " %d:%.9g" : "%d:%.9g", v.indices[k], v.values[k]);
            std::printf("\n");
        }
        vorel_sparse_embeddings_free(&out);
        vorel_sparse_text_embedding_free(h);
    } else if (mode == "rerank" && argc == 4) {
        vorel_reranker_options_t options = vorel_reranker_options_default();
        vorel_reranker* h = nullptr;
        vorel_status_t status = vorel_reranker_create_from_path(argv[2], &options, &h);
        if (status != VOREL_OK) return failed("create", status);
        vorel_rerank_results_t out{};
        status = vorel_reranker_rerank(h, argv[3], texts.data(), n, 0, &out);
        if (status != VOREL_OK) return failed("rerank", status);
        // Each line gives a text's input index and its score, in the order the library returns the
        // results.
        for (int i = 0; i < out.count; ++i) std::printf("%d %.9g\n", out.results[i].index, out.results[i].score);
        vorel_rerank_results_free(&out);
        vorel_reranker_free(h);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
