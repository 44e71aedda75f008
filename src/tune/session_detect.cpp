/*
 * Finds how many embedding sessions of one GGUF model serve the most documents per second.
 * measure_pool_throughput loads a LlamaSessionPool once per path, session count and thread count,
 * into a cache that is never freed. It warms the pool with one document per session, then times
 * the whole document list spread over as many threads as sessions, using run_shared_queue.
 * detect_optimal_sessions tries larger session counts in turn through a replaceable measuring
 * function, and stops after the second drop below 95% of the best.
 */
#include "tune/session_detect.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/llama_session.h"
#include "tune/measure.h"

namespace vorel::detail {

namespace {

// Pools measured so far, by "<path>_<sessions>_<threads>". Never destroyed:
// freeing llama.cpp contexts during static destruction could outlive the
// backend they belong to.
std::map<std::string, std::unique_ptr<LlamaSessionPool>>& pool_cache() {
    static auto* cache = new std::map<std::string, std::unique_ptr<LlamaSessionPool>>();
    return *cache;
}

std::mutex& pool_cache_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The cached pool, loaded under the cache mutex on first use; null when it
// cannot be loaded.
LlamaSessionPool* cached_pool(const std::string& path, int sessions, int threads) {
    // Example key: "m.gguf_4_1" for 4 sessions of one thread each.
    const std::string key = path + "_" + std::to_string(sessions) + "_" + std::to_string(threads);
    // The lock is held during load_from_file, so callers that arrive at the same time wait for a
    // single load. A failed load caches nothing and is tried again on the next call.
    std::lock_guard<std::mutex> lock(pool_cache_mutex());
    auto& cache = pool_cache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto pool = std::make_unique<LlamaSessionPool>();
        try {
            pool->load_from_file(path.c_str(), sessions, threads, 0, 0, 0, false);
        } catch (...) {
            return nullptr;
        }
        it = cache.emplace(key, std::move(pool)).first;
    }
    return it->second.get();
}

// 0 when any embedding fails or a thread cannot be started.
float timed_pool_run(LlamaSessionPool& pool, int sessions, const std::vector<std::string>& documents) {
    if (sessions < 1) return 0;
    const auto start = std::chrono::steady_clock::now();
    try {
        // Each thread takes document indices from a shared counter until all 64 are handed out.
        // The embeddings themselves are discarded.
        run_shared_queue(sessions, documents.size(), [&](std::size_t i) { (void)pool.embed(documents[i].c_str()); });
    } catch (...) {
        return 0;
    }
    const std::chrono::duration<float, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    // Example: 64 documents in 200 ms gives 320 per second. The 1e-6 floor avoids dividing by
    // zero.
    return static_cast<float>(documents.size()) * 1000.0f / std::max(elapsed.count(), 1e-6f);
}

}  // namespace

std::vector<std::string> session_detection_corpus() {
    std::vector<std::string> corpus;
    corpus.reserve(64);
    for (int i = 0; i < 64; ++i)
        corpus.push_back("Document " + std::to_string(i) + " about topic " + std::to_string(i % 8));
    return corpus;
}

float measure_pool_throughput(const std::string& gguf_path, int sessions, int threads,
                              const std::vector<std::string>& documents) {
    if (sessions < 1 || documents.empty()) return 0;
    try {
        LlamaSessionPool* pool = cached_pool(gguf_path, sessions, threads);
        if (pool == nullptr) return 0;
        // Warm-up embeds one document per session, but never more than there are documents.
        const std::size_t warm_up = std::min(static_cast<std::size_t>(sessions), documents.size());
        for (std::size_t i = 0; i < warm_up; ++i) (void)pool->embed(documents[i].c_str());
        return timed_pool_run(*pool, sessions, documents);
    } catch (...) {
        return 0;
    }
}

int detect_optimal_sessions(const std::string& gguf_path, int max_sessions, float* throughput_out,
                            const PoolMeasure& measure) {
    const std::vector<std::string> documents = session_detection_corpus();
    int best_count = 1;
    float best = 0;
    int strikes = 0;
    for (int s = 1; s <= max_sessions; ++s) {
        float throughput = 0;
        try {
            // Each count is measured with one thread per session.
            throughput = measure(gguf_path, s, 1, documents);
        } catch (...) {
            throughput = 0;
        }
        if (throughput > best) {
            best = throughput;
            best_count = s;
            strikes = 0;
        } else if (throughput < 0.95f * best) {
            if (strikes == 1) break;
            strikes = 1;
        }
    }
    if (throughput_out != nullptr) *throughput_out = best;
    return best_count;
}

}  // namespace vorel::detail
