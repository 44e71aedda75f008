// Command-line options of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorel_serve {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    // The text embedding model: a directory, a catalogue name or row, or a GGUF reference.
    std::string model_dir, model, gguf;
    // Optional reranker and sparse model, by directory (or .gguf path) or catalogue name or row.
    std::string reranker_dir, reranker, sparse_dir, sparse;
    std::string cache_dir;
    bool offline = false;
    bool llama_pool = false;  // GGUF models: spread each call's texts over a pool of llama.cpp contexts
    int threads = 0;  // inference threads per model; 0: the runtime's default
    int64_t max_batch_tokens = 16384;
    int max_batch_requests = 0;  // 0: no limit
    int max_client_batch_size = 32;
    size_t max_body_bytes = size_t{2} << 20;
    int max_concurrent_requests = 512;
    int read_timeout_s = 10;
    int idle_timeout_s = 5;
    int drain_timeout_s = 30;
    std::string api_key;
    bool quiet = false;
};

// Fills options from argv; false with a message in *error for a bad option,
// true with *help set when --help was asked.
bool parse_serve_options(int argc, char** argv, ServeOptions& options, std::string* error, bool* help);

const char* serve_usage();

}  // namespace vorel_serve
