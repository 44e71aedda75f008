/*
 * Parses the server's command line into ServeOptions and supplies the usage text. Numeric flags
 * come from one table of inclusive ranges and store functions, and string flags from a table of
 * member pointers. Bare switches are matched directly. After the loop, the choices of model source
 * are checked. The API key from the environment is read first, so --api-key given on the command
 * line replaces it.
 */
#include "serve_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorel_serve {

namespace {

// strtoll leaves errno set on overflow and end short of the terminator on trailing text, so
// "8080x" and an over-long number are both refused; "70000" parses but fails the port's high
// bound.
bool parse_whole(const char* text, long long low, long long high, long long* out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace

const char* serve_usage() {
    return "usage: vorel-serve (--model-dir DIR | --model NAME|ROW | --gguf REF) [options]\n"
           "  --reranker-dir DIR | --reranker NAME|ROW   also serve /rerank\n"
           "  --sparse-dir DIR | --sparse NAME|ROW       also serve /embed_sparse\n"
           "  --host ADDR (127.0.0.1)  --port N (8080; 0 picks a free port)\n"
           "  --threads N              inference threads per model (every processor the process may use)\n"
           "  --max-batch-tokens N (16384)  --max-batch-requests N (no limit)\n"
           "  --max-client-batch-size N (32)  --max-body-bytes N (2097152)\n"
           "  --max-concurrent-requests N (512)\n"
           "  --read-timeout S (10)  --idle-timeout S (5)  --drain-timeout S (30)\n"
           "  --api-key KEY            or $VOREL_API_KEY: require Authorization: Bearer KEY\n"
           "  --llama-pool             GGUF models: a pool of llama.cpp contexts, one thread each\n"
           "  --cache-dir DIR  --offline  --quiet\n";
}

bool parse_serve_options(int argc, char** argv, ServeOptions& o, std::string* error, bool* help) {
    *help = false;
    // Read before the flags so that a later --api-key overrides it.
    if (const char* key = std::getenv("VOREL_API_KEY")) o.api_key = key;
    struct Whole {
        const char* flag;
        long long low, high;
        void (*store)(ServeOptions&, long long);
    };
    // Bounds are inclusive; --max-batch-requests alone allows 0, which the worker treats as no
    // limit.
    static const Whole wholes[] = {
        {"--port", 0, 65535, [](ServeOptions& s, long long v) { s.port = static_cast<int>(v); }},
        {"--threads", 1, 1024, [](ServeOptions& s, long long v) { s.threads = static_cast<int>(v); }},
        {"--max-batch-tokens", 1, 1LL << 30, [](ServeOptions& s, long long v) { s.max_batch_tokens = v; }},
        {"--max-batch-requests", 0, 1 << 20,
         [](ServeOptions& s, long long v) { s.max_batch_requests = static_cast<int>(v); }},
        {"--max-client-batch-size", 1, 1 << 20,
         [](ServeOptions& s, long long v) { s.max_client_batch_size = static_cast<int>(v); }},
        {"--max-body-bytes", 1, 1LL << 32, [](ServeOptions& s, long long v) { s.max_body_bytes = static_cast<size_t>(v); }},
        {"--max-concurrent-requests", 1, 65536,
         [](ServeOptions& s, long long v) { s.max_concurrent_requests = static_cast<int>(v); }},
        {"--read-timeout", 1, 3600, [](ServeOptions& s, long long v) { s.read_timeout_s = static_cast<int>(v); }},
        {"--idle-timeout", 1, 3600, [](ServeOptions& s, long long v) { s.idle_timeout_s = static_cast<int>(v); }},
        {"--drain-timeout", 1, 86400, [](ServeOptions& s, long long v) { s.drain_timeout_s = static_cast<int>(v); }},
    };
    struct Text {
        const char* flag;
        std::string ServeOptions::*field;
    };
    static const Text texts[] = {
        {"--host", &ServeOptions::host},         {"--model-dir", &ServeOptions::model_dir},
        {"--model", &ServeOptions::model},       {"--gguf", &ServeOptions::gguf},
        {"--reranker-dir", &ServeOptions::reranker_dir}, {"--reranker", &ServeOptions::reranker},
        {"--sparse-dir", &ServeOptions::sparse_dir},     {"--sparse", &ServeOptions::sparse},
        {"--cache-dir", &ServeOptions::cache_dir},       {"--api-key", &ServeOptions::api_key},
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Returns at once, so options after --help are not parsed and no model source is required.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            *help = true;
            return true;
        }
        if (std::strcmp(arg, "--quiet") == 0) {
            o.quiet = true;
            continue;
        }
        if (std::strcmp(arg, "--offline") == 0) {
            o.offline = true;
            continue;
        }
        if (std::strcmp(arg, "--llama-pool") == 0) {
            o.llama_pool = true;
            continue;
        }
        bool known = false;
        for (const Whole& w : wholes) {
            if (std::strcmp(arg, w.flag) != 0) continue;
            long long value = 0;
            // The value must be the next argument; a missing or out-of-range value gives, for
            // example, "--port takes a whole number from 0 to 65535".
            if (i + 1 >= argc || !parse_whole(argv[i + 1], w.low, w.high, &value)) {
                *error = std::string(w.flag) + " takes a whole number from " + std::to_string(w.low) + " to " +
                         std::to_string(w.high);
                return false;
            }
            w.store(o, value);
            // Skips the value just consumed.
            ++i;
            known = true;
        }
        for (const Text& t : texts) {
            // known stops the text table from running once a numeric flag has matched.
            if (known || std::strcmp(arg, t.flag) != 0) continue;
            // Only an empty value is refused, so "--host --port" stores "--port" as the host.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *error = std::string(t.flag) + " takes a value";
                return false;
            }
            // A repeated flag keeps its last value.
            o.*t.field = argv[++i];
            known = true;
        }
        if (!known) {
            *error = std::string("unknown option: ") + arg;
            return false;
        }
    }
    // Each non-empty source adds 1: --model with --gguf gives 2, and none gives 0; both are
    // errors.
    const int chosen = !o.model_dir.empty() + !o.model.empty() + !o.gguf.empty();
    if (chosen != 1) {
        *error = "give exactly one of --model-dir, --model and --gguf";
        return false;
    }
    // The reranker and sparse model are optional, but each takes at most one source.
    if (!o.reranker_dir.empty() && !o.reranker.empty()) {
        *error = "give at most one of --reranker-dir and --reranker";
        return false;
    }
    if (!o.sparse_dir.empty() && !o.sparse.empty()) {
        *error = "give at most one of --sparse-dir and --sparse";
        return false;
    }
    return true;
}

}  // namespace vorel_serve
