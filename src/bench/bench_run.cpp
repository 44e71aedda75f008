/*
 * Measures one embedding model over a built-in corpus and fills a metrics record with load time,
 * throughput and single-text latency. benchmark_run clears the record, loads either an ONNX handle
 * or a llama.cpp session pool, and passes an embed callback to measure_in_calls or
 * measure_in_threads. Each of those runs an untimed warm-up, times the whole corpus, then times
 * single texts, and latency_statistics reduces those samples. benchmark_autotune repeats a run
 * callback over a grid of settings and keeps the fastest, while benchmark_compare runs two fixed
 * configurations. The clock is passed down through every step, so tests can supply the times.
 */
#include "bench/bench_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "frame/cache_root.h"
#include "frame/fixed_text.h"
#include "runtime/llama_session.h"
#include "tune/autotune_files.h"
#include "tune/measure.h"

namespace vorel::detail {

namespace {

float docs_per_second(int n, double elapsed_ms) {
    // The negated comparison sends zero, negative and NaN elapsed times to 0 rather than to an
    // infinite rate; otherwise 100 docs in 250 ms give 100 * 1000 / 250 = 400 docs/s.
    if (n == 0 || !(elapsed_ms > 0)) return 0.0f;
    return static_cast<float>(n) * 1000.0f / static_cast<float>(elapsed_ms);
}

// Times each of the first min(n, 20) texts alone.
std::vector<double> single_text_latencies(const Corpus& texts, const SingleEmbed& embed, const BenchClock& clock) {
    // A corpus of 7 texts yields 7 samples, and one of 500 yields 20.
    const size_t k = std::min<size_t>(texts.size(), kLatencyTexts);
    std::vector<double> samples;
    samples.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        const double start = clock();
        embed(texts[i]);
        samples.push_back(clock() - start);
    }
    return samples;
}

vorel_backend_config_t make_config(const char* backend, int threads, int batch_size, int sessions) {
    // Value-initialising with {} leaves every field not assigned below at zero.
    vorel_backend_config_t config{};
    copy_fixed_text(config.backend, backend);
    config.threads = threads;
    config.batch_size = batch_size;
    config.sessions = sessions;
    return config;
}

}  // namespace

double steady_clock_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The samples are taken by value because percentile95 reorders them.
void latency_statistics(std::vector<double> samples_ms, PhaseResults& out) {
    if (samples_ms.empty()) {
        out.latency_p50_ms = 0;
        out.latency_p95_ms = 0;
        return;
    }
    out.latency_p95_ms = static_cast<float>(percentile95(samples_ms));  // sorts the samples
    // Relies on the sort above; with 4 samples this reads index 2, the upper of the two middle
    // values, not their mean.
    out.latency_p50_ms = static_cast<float>(samples_ms[samples_ms.size() / 2]);
}

PhaseResults measure_in_calls(const Corpus& texts, int batch_size, const BatchEmbed& embed, const BenchClock& clock) {
    PhaseResults results;
    const int n = static_cast<int>(texts.size());
    if (n == 0) return results;
    // This untimed warm-up passes the real batch size, so the timed calls start from the same
    // state.
    embed(texts.data(), std::min(n, 4), batch_size);

    const double start = clock();
    // With n = 150 and batch_size 64 the calls get 64, 64 and 22 texts; batch_size 0 would never
    // advance first.
    for (int first = 0; first < n; first += batch_size) {
        embed(texts.data() + first, std::min(batch_size, n - first), batch_size);
    }
    results.throughput_docs_sec = docs_per_second(n, clock() - start);

    // Count 1 and batch size 1 make each sample the cost of one text alone.
    latency_statistics(single_text_latencies(texts, [&](const char* text) { embed(&text, 1, 1); }, clock),
                       results);
    return results;
}

PhaseResults measure_in_threads(const Corpus& texts, int sessions, const SingleEmbed& embed,
                                const BenchClock& clock) {
    PhaseResults results;
    const int n = static_cast<int>(texts.size());
    if (n == 0) return results;
    // The warm-up is serial, one text per session, and is skipped when sessions is 0 or less.
    for (int i = 0; i < std::min(sessions, n); ++i) embed(texts[i]);

    const double start = clock();
    // At least one worker runs even when sessions is 0 or negative.
    run_shared_queue(std::max(sessions, 1), static_cast<size_t>(n), [&](size_t i) { embed(texts[i]); });
    const double elapsed = clock() - start;
    results.throughput_docs_sec = docs_per_second(n, elapsed);

    latency_statistics(single_text_latencies(texts, embed, clock), results);
    return results;
}

std::string model_name_of(const char* path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.find_last_of('/');
    // "a/b/" is trimmed to "a/b" and gives "b"; a name with no slash and "/" itself are returned
    // whole.
    return slash == std::string::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

vorel_status_t benchmark_run(const char* model_path, const char* backend, vorel_corpus_type_t corpus,
                             const vorel_backend_config_t& config, vorel_benchmark_metrics_t& out,
                             const BenchClock& clock) {
    const Corpus& texts = corpus_by_type(corpus);
    // Every early return below leaves out with only the name, backend and config set, and all
    // measurements zero.
    std::memset(&out, 0, sizeof out);
    copy_fixed_text(out.model_name, model_name_of(model_path).c_str());
    copy_fixed_text(out.backend, backend);
    out.config = config;

    PhaseResults phases;
    int dim = 0;
    float load_time_ms = 0;
    // Any backend text other than "onnx" takes the llama.cpp branch.
    if (std::strcmp(backend, "onnx") == 0) {
        vorel_text_options_t options = vorel_text_options_default();
        options.show_progress = 0;
        options.num_threads = config.threads;
        vorel_text_embedding* created = nullptr;
        const double before = clock();
        const vorel_status_t status = vorel_text_embedding_create_from_path(model_path, &options, &created);
        const double after = clock();
        // A failed create is returned as is, before a handle exists.
        if (status != VOREL_OK) return status;
        // From here the handle is released on every return path.
        const std::unique_ptr<vorel_text_embedding, void (*)(vorel_text_embedding*)> handle(
            created, vorel_text_embedding_free);
        // The load time covers only the create call, not the first embedding.
        load_time_ms = static_cast<float>(after - before);
        dim = vorel_text_embedding_dim(handle.get());
        // The statuses of the embedding calls are not examined: a run measures
        // time, and the handle has its own tests.
        phases = measure_in_calls(
            texts, config.batch_size,
            [&](const char* const* batch, int count, int batch_size) {
                vorel_embeddings_t result{};
                vorel_text_embedding_embed(handle.get(), const_cast<const char**>(batch), count, batch_size,
                                           &result);
                // Freeing each result keeps memory from growing across the timed loop.
                vorel_embeddings_free(&result);
            },
            clock);
    } else {
        // Sessions 0 with batch_size 4 gives 4 sessions, which is how the session count travels
        // from the comparison and the autotune grid.
        const int sessions = config.sessions > 0 ? config.sessions : std::max(config.batch_size, 1);
        const int threads = std::max(config.threads, 1);
        LlamaSessionPool pool;
        try {
            // Every exception from loading becomes VOREL_ERR_LLAMA.
            pool.load_from_file(model_path, sessions, threads, 0, 0, 0, false);
        } catch (...) {
            return VOREL_ERR_LLAMA;
        }
        dim = pool.n_embd();
        phases = measure_in_threads(
            texts, sessions, [&](const char* text) { pool.embed(text); }, clock);
    }

    out.throughput_docs_sec = phases.throughput_docs_sec;
    out.latency_p50_ms = phases.latency_p50_ms;
    out.latency_p95_ms = phases.latency_p95_ms;
    out.load_time_ms = load_time_ms;
    out.dim = dim;
    // This counts the whole corpus, although the latency phase uses at most 20 texts.
    out.num_docs = static_cast<int32_t>(texts.size());
    return VOREL_OK;
}

vorel_status_t benchmark_autotune(const char* backend, const BenchmarkRun& run, vorel_benchmark_metrics_t& out) {
    // Starting below zero lets a first successful run with throughput 0 still be kept.
    float best = -1.0f;
    bool found = false;
    vorel_benchmark_metrics_t best_metrics{};
    // Keeps a successful run when it is strictly faster than the best so far;
    // returns the best throughput seen before it.
    const auto keep_if_faster = [&](const vorel_benchmark_metrics_t& metrics) {
        const float before = best;
        if (metrics.throughput_docs_sec > best) {
            best = metrics.throughput_docs_sec;
            best_metrics = metrics;
            found = true;
        }
        return before;
    };

    if (std::strcmp(backend, "llama.cpp") == 0) {
        for (int sessions = 1; sessions <= 8; ++sessions) {
            vorel_benchmark_metrics_t metrics;
            // The session count goes in batch_size with sessions 0, which benchmark_run turns into
            // that many sessions.
            if (run("llama.cpp", make_config("llama.cpp", 1, sessions, 0), metrics) != VOREL_OK) continue;
            // With a best of 100 so far, a run at 104 is kept but stops the loop, since 104 < 1.05
            // * 100.
            const float best_before = keep_if_faster(metrics);
            // Another session must bring at least 5 % more throughput.
            if (sessions >= 2 && metrics.throughput_docs_sec < 1.05 * best_before) break;
        }
    } else {
        for (int threads = 1; threads <= 4; ++threads) {
            // All 4 * 3 = 12 runs are tried, with no early stop.
            for (int batch_size : {32, 64, 128}) {
                vorel_benchmark_metrics_t metrics;
                if (run(backend, make_config("onnx", threads, batch_size, 1), metrics) == VOREL_OK)
                    keep_if_faster(metrics);
            }
        }
    }
    // VOREL_ERR_LLAMA is returned even when every ONNX run failed.
    if (!found) return VOREL_ERR_LLAMA;
    out = best_metrics;
    return VOREL_OK;
}

int benchmark_compare(const char* onnx_model_path, const char* gguf_path, vorel_corpus_type_t corpus,
                      vorel_benchmark_metrics_t* results) {
    // results needs room for two entries; when the ONNX run fails, the llama.cpp result lands in
    // results[0].
    int count = 0;
    if (onnx_model_path != nullptr) {
        const vorel_backend_config_t config = make_config("onnx", 4, 64, 1);
        if (vorel_benchmark_run(onnx_model_path, "onnx", corpus, &config, &results[count]) == VOREL_OK) ++count;
    }
    if (gguf_path != nullptr) {
        const vorel_backend_config_t config = make_config("llama.cpp", 1, 4, 0);
        if (vorel_benchmark_run(gguf_path, "llama.cpp", corpus, &config, &results[count]) == VOREL_OK) ++count;
    }
    return count;
}

const std::string& benchmark_default_cache_dir() {
    // The mutex serialises the first fill, so concurrent first callers compute the directory once.
    static std::mutex mutex;
    static std::string dir;
    std::lock_guard<std::mutex> lock(mutex);
    if (dir.empty()) dir = cache_root(CacheRoot::kBenchmarkModels);
    return dir;
}

}  // namespace vorel::detail
