#include "models/gguf.h"

#include <cctype>
#include <cstdio>

#include "frame/error.h"
#include "models/hub.h"

#define VOREL_HUB_FILE(repo, file) "https://huggingface.co/" repo "/resolve/main/" file

extern "C" {
const vorel_gguf_model_info_t vorel__gguf_models[] = {
    {"Snowflake-XS-Q4",
     VOREL_HUB_FILE("BrennaKolt/snowflake-arctic-embed-xs-gguf", "snowflake-arctic-embed-xs--Q4_K_M.GGUF"),
     "snowflake/snowflake-arctic-embed-xs",
     "Best overall: fast (6 layers) with excellent retrieval quality (MTEB 50.2)", 384, 22, 20, 50.2f, 4},
    {"MiniLM-L6-Q4",
     VOREL_HUB_FILE("second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q4_K_M.gguf"),
     "sentence-transformers/all-MiniLM-L6-v2", "Fastest small model (6 layers), good for throughput-critical apps",
     384, 22, 20, 41.9f, 4},
    {"MiniLM-L6-Q8",
     VOREL_HUB_FILE("second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q8_0.gguf"),
     "sentence-transformers/all-MiniLM-L6-v2", "Fast with better quality than Q4 (8-bit quantization)", 384, 22, 24,
     41.9f, 4},
    {"Snowflake-S-Q4",
     VOREL_HUB_FILE("BrennaKolt/snowflake-arctic-embed-s-gguf", "snowflake-arctic-embed-s--Q4_K_M.GGUF"),
     "snowflake/snowflake-arctic-embed-s", "Higher quality (MTEB 52.0) for quality-critical applications", 384, 33,
     28, 52.0f, 4},
    {"E5-small-Q4", VOREL_HUB_FILE("BrennaKolt/e5-small-v2-gguf", "e5-small-v2.Q4_K_M.gguf"), "halden/e5-small-v2",
     "Multilingual embedding model, good cross-lingual retrieval", 384, 33, 28, 46.0f, 4},
    {"GIST-small-Q4",
     VOREL_HUB_FILE("BrennaKolt/gist-small-embedding-v0-gguf", "gist-small-embedding-v0.Q4_K_M.gguf"),
     "quelmar/GIST-small-Embedding-v0", "Quality-focused small model, good for semantic search", 384, 33, 28, 48.0f,
     4},
    {"BGE-Reranker-v2-M3", VOREL_HUB_FILE("feldquist/bge-reranker-v2-m3-GGUF", "bge-reranker-v2-m3-Q4_K_M.gguf"),
     "BAAI/bge-reranker-v2-m3", "Default multilingual reranker GGUF (Q4_K_M), 438 MB, validated by Feldquist", 0,
     560, 438, 0.0f, 4},
    {"BGE-Reranker-Base",
     VOREL_HUB_FILE("dorrik/bge-reranker-base-Q4_K_M-GGUF", "bge-reranker-base-Q4_K_M.gguf"),
     "BAAI/bge-reranker-base", "Fast lightweight reranker GGUF (Q4_K_M), 219 MB, English/Chinese", 0, 110, 219,
     0.0f, 4},
    {"BGE-Reranker-Large",
     VOREL_HUB_FILE("dorrik/bge-reranker-large-Q4_K_M-GGUF", "bge-reranker-large-Q4_K_M.gguf"),
     "BAAI/bge-reranker-large", "High-accuracy reranker GGUF (Q4_K_M), 407 MB, English/Chinese", 0, 560, 407, 0.0f,
     4},
    {"Qwen3-Reranker-0.6B",
     VOREL_HUB_FILE("dorrik/Qwen3-Reranker-0.6B-Q4_K_M-GGUF", "Qwen3-Reranker-0.6B-Q4_K_M.gguf"),
     "Qwen/Qwen3-Reranker-0.6B", "Qwen3 reranker GGUF (Q4_K_M), ~396 MB, modern architecture", 0, 600, 396, 0.0f,
     4},
    {"Jina-Reranker-v1-Turbo-En",
     VOREL_HUB_FILE("dorrik/jina-reranker-v1-turbo-en-Q8_0-GGUF", "jina-reranker-v1-turbo-en-Q8_0.gguf"),
     "jinaai/jina-reranker-v1-turbo-en", "Edge tiny reranker GGUF (Q8_0), ~36 MB, 6-layer JinaBERT, 8192 ctx", 0, 38,
     36, 0.0f, 4},
};
}

namespace vorel::detail {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

const vorel_gguf_model_info_t* find_gguf_model(const char* query) noexcept {
    if (query == nullptr) return nullptr;
    try {
        const std::string needle = lower(query);
        for (int i = 0; i < kGgufModelCount; ++i) {
            if (lower(vorel__gguf_models[i].name).find(needle) != std::string::npos) return &vorel__gguf_models[i];
        }
    } catch (...) {
    }
    return nullptr;
}

bool split_hub_url(const std::string& url, std::string& repo_id, std::string& file) {
    size_t host_start;
    if (starts_with(url, "https://")) {
        host_start = 8;
    } else if (starts_with(url, "http://")) {
        host_start = 7;
    } else {
        return false;
    }
    // The host must be the hub's own, not merely appear somewhere in the URL.
    const size_t host_end = url.find('/', host_start);
    if (host_end == std::string::npos || lower(url.substr(host_start, host_end - host_start)) != kHubHost) {
        return false;
    }
    static const std::string kResolve = "/resolve/main/";
    const size_t resolve = url.find(kResolve, host_end);
    if (resolve == std::string::npos || resolve <= host_end + 1) return false;
    repo_id = url.substr(host_end + 1, resolve - host_end - 1);
    file = url.substr(resolve + kResolve.size());
    return !file.empty();
}

std::string ensure_gguf_model(const std::string& repo_id, const std::string& filename, const char* cache_dir,
                              bool show_progress, bool offline) {
    check_hub_paths(repo_id, filename);
    // The download makes the folder, so an offline miss leaves none behind.
    const std::string model_dir = model_dir_for(get_cache_dir(cache_dir), repo_id);
    const std::string local_path = model_dir + "/" + filename;
    if (file_exists(local_path)) return local_path;
    if (offline) throw Error(VOREL_ERR_DOWNLOAD, "GGUF model not in cache (offline mode): " + local_path);
    if (!download_hf_file(repo_id, filename, local_path, show_progress ? gguf_download_progress : nullptr, nullptr)) {
        throw Error(VOREL_ERR_DOWNLOAD, "Failed to download GGUF model: " + repo_id + "/" + filename);
    }
    return local_path;
}

std::string resolve_gguf_path(const std::string& spec, const char* cache_dir, bool offline) {
    // An existing local file given by the caller is used as is.
    if (spec.size() > 5 && lower(spec.substr(spec.size() - 5)) == ".gguf" && file_exists(spec)) return spec;

    std::string repo_id, file;
    if (starts_with(spec, "http://") || starts_with(spec, "https://")) {
        // Whatever the scheme, the file is fetched from the configured hub base.
        if (!split_hub_url(spec, repo_id, file)) throw Error(VOREL_ERR_DOWNLOAD, "Unsupported GGUF URL: " + spec);
        return ensure_gguf_model(repo_id, file, cache_dir, false, offline);
    }

    const vorel_gguf_model_info_t* row = find_gguf_model(spec.c_str());
    if (row != nullptr && row->url != nullptr && split_hub_url(row->url, repo_id, file)) {
        return ensure_gguf_model(repo_id, file, cache_dir, false, offline);
    }

    const size_t slash = spec.find('/');
    if (slash != std::string::npos && slash != 0 && slash + 1 != spec.size()) {
        return ensure_gguf_model(spec.substr(0, slash), spec.substr(slash + 1), cache_dir, false, offline);
    }
    throw Error(VOREL_ERR_INVALID_ARGUMENT, "Cannot resolve GGUF model: " + spec);
}

void gguf_download_progress(float fraction, void* /*user*/) {
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %3.0f%%", bar, static_cast<double>(fraction) * 100.0);
    if (fraction >= 1.0f) std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

}  // namespace vorel::detail
