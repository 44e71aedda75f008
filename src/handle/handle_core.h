// What the handle kinds (text, sparse, image, reranker) share: the session of
// the runtime that runs the model, the tokenizer, the settings taken from the
// options, statistics, the optional cache, working buffers, and the ONNX batch
// loop that keeps every inference run within a working-memory budget.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cache/lru_cache.h"
#include "handle/call_lock.h"
#include "frame/call_counters.h"
#include "frame/options.h"
#include "runtime/model_session.h"
#include "runtime/onnx_session.h"
#include "tokenizer/tokenizer.h"
#include "vorel.h"

namespace vorel::detail {

// The encoder facts that size one run's working memory (config.json names);
// 0 when unknown.
struct ModelShape {
    int32_t hidden = 0;        // hidden_size
    int32_t heads = 0;         // num_attention_heads
    int32_t intermediate = 0;  // intermediate_size
};

// The members of a config.json text that ModelShape holds; a text that does
// not parse gives all zeros.
ModelShape parse_model_shape(const std::string& config_json);

// Working memory one inference run may take by default. Runs of more rows
// than fit are split; the vectors do not change (padding is masked). Measured
// on 2 cores with a 6-layer, 384-wide encoder, runs this small were faster
// than runs of 128 or 384 MiB and than any fixed batch size: their
// activations stay in the processor's caches.
inline constexpr size_t kDefaultWorkingMemory = size_t{64} << 20;

inline int32_t positive_or(int32_t value, int32_t fallback) noexcept { return value > 0 ? value : fallback; }

// Widest vector a handle makes. Published embedding models are at most a few
// thousand wide; result arrays are sized by the width before the model runs,
// so a config.json or option claiming billions must fail at creation instead
// of asking for gigabytes per text.
inline constexpr int32_t kMaxEmbeddingWidth = 1 << 16;

// `dim` when it is 1..kMaxEmbeddingWidth; otherwise raises
// Error(VOREL_ERR_INVALID_ARGUMENT) naming `source`.
int32_t checked_width(int32_t dim, const char* source);

class HandleCore {
public:
    // ONNX Runtime's or llama.cpp's, as the model needs; set once the model is
    // loaded.
    std::unique_ptr<ModelSession> session;
    TokenizerWrapper tokenizer;
    std::string model_name;
    int32_t dim = 0;
    int32_t max_length = 0;
    vorel_quantization_t quantization = VOREL_QUANT_NONE;
    int32_t num_threads = 0;
    int32_t batch_size = kDefaultBatchSize;  // never 0 or less
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;
    CallCounters stats;
    // Counted by the cache pass, so they also grow on calls that fail later.
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    std::unique_ptr<LRUCache> cache;
    ModelShape shape;
    size_t working_memory = kDefaultWorkingMemory;
    // Input tables of the current run, reused by every call.
    std::vector<int64_t> ids;
    std::vector<int64_t> mask;
    std::vector<int64_t> type_ids;
    // Held by every exported call that runs the handle or reads its counters.
    mutable CallLock call_lock;

    // num_threads, batch_size (<= 0: 256), reserved0 and reserved1 as every
    // options record of the handle kinds names them.
    template <typename Options>
    void take_settings(const Options& options) noexcept {
        num_threads = options.num_threads;
        batch_size = positive_or(options.batch_size, kDefaultBatchSize);
        reserved0 = options.reserved0;
        reserved1 = options.reserved1;
    }
    // A cache of `capacity` entries that never expire; none for capacity <= 0.
    void attach_cache(int32_t capacity);
    int32_t cache_capacity() const noexcept;

    // An ONNX session from a file or from memory, and (when a path or text is
    // given) the tokenizer at max_length. num_threads becomes the count the
    // session runs with.
    void load_files(const std::string& model_path, const std::string& tokenizer_path);
    void load_memory(const void* model, size_t model_size, const std::string* tokenizer_json);

    // The session when it is of runtime type `Session`; null otherwise.
    template <typename Session>
    Session* session_as() const noexcept {
        return dynamic_cast<Session*>(session.get());
    }
    // The ONNX Runtime session; raises Error(VOREL_ERR_ONNX_RUNTIME) when the
    // model runs on another runtime.
    OnnxSession& onnx() const;

    // Items per batch of a call: the call's size when positive, else the
    // handle's, else everything at once.
    int effective_batch(int requested, int count) const noexcept;

    // Estimated working memory of one row of a run: attention scores grow with
    // heads x length^2, activations with length x (hidden, intermediate), and
    // the output with the floats it holds per row (copied once out of the
    // runtime).
    size_t run_bytes_per_row(size_t length, size_t output_floats) const noexcept;
    // Rows of `bytes_per_row` each that fit the budget (at least 1).
    size_t rows_within_budget(size_t bytes_per_row) const noexcept;

    // Runs rows rows[0..count) of `encoded` in that order, in consecutive
    // runs that fit the working-memory budget; a run is padded to its own
    // longest row, once, into the input tables. For each run
    // on_run(first, n, length, outputs) sees the outputs of rows[first ..
    // first + n) (as OnnxSession::run returns them for output_index) while
    // `mask` holds the run's n x length attention mask. Output floats per row
    // are estimated as length x per_token + per_row.
    template <typename OnRun>
    void run_rows(const EncodedRows& encoded, const size_t* rows, size_t count, int output_index,
                  size_t output_floats_per_token, size_t output_floats_per_row, OnRun&& on_run) {
        OnnxSession& runtime = onnx();
        for (size_t first = 0; first < count;) {
            size_t length = 0;
            const size_t end =
                run_end(encoded, rows, count, first, output_floats_per_token, output_floats_per_row, &length);
            pad_rows(encoded, rows + first, end - first, length);
            auto outputs = runtime.run(ids.data(), mask.data(), type_ids.data(), static_cast<int64_t>(end - first),
                                       static_cast<int64_t>(length), output_index);
            on_run(first, end - first, length, outputs);
            first = end;
        }
    }

    // The run starting at rows[first]: rows are added while the run's
    // estimate stays within the budget (a run has at least one row). Returns
    // its end and stores its padded length.
    size_t run_end(const EncodedRows& encoded, const size_t* rows, size_t count, size_t first,
                   size_t output_floats_per_token, size_t output_floats_per_row, size_t* length) const noexcept;
    // A row without tokens runs as one padding token.
    static size_t row_length(const EncodedRows& encoded, size_t row) noexcept {
        return std::max<size_t>(encoded.length(row), 1);
    }

    // The cache pass of a call over `count` items: a hit is a stored vector
    // of exactly `width` floats, handed to on_hit(i, data). Counts a hit or a
    // miss per item (every item is a miss without cache) and returns the
    // missed items in order.
    template <typename KeyOf, typename OnHit>
    std::vector<int> cache_pass(int count, int width, KeyOf&& key_of, OnHit&& on_hit) {
        std::vector<int> missed;
        missed.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            bool hit = false;
            if (cache) {
                cache->lookup(key_of(i), [&](const float* data, int stored_width) {
                    if (stored_width != width) return;  // stored by another model width: a miss
                    on_hit(i, data);
                    hit = true;
                });
            }
            if (hit) {
                ++cache_hits;
            } else {
                ++cache_misses;
                missed.push_back(i);
            }
        }
        return missed;
    }

    // The eight leading fields every description record shares.
    template <typename Desc>
    void fill_base_description(Desc& desc, int32_t desc_dim, int32_t desc_max_length, int32_t pooling) const noexcept {
        desc.model_name = model_name.c_str();
        desc.dim = desc_dim;
        desc.max_length = desc_max_length;
        desc.pooling = pooling;
        desc.num_threads = num_threads;
        desc.batch_size = batch_size;
        desc.reserved0 = reserved0;
        desc.reserved1 = reserved1;
    }
    // A _v2 record: the base record, then quantization and cache capacity.
    template <typename DescV2, typename Desc>
    void fill_v2_description(DescV2& desc_v2, const Desc& desc) const noexcept {
        desc_v2.base = desc;
        desc_v2.quantization = quantization;
        desc_v2.cache_capacity = cache_capacity();
    }

private:
    // The input tables of one run: each row's ids and segment ids, then the
    // pad id, mask 0 and segment 0 up to `length`.
    void pad_rows(const EncodedRows& encoded, const size_t* rows, size_t count, size_t length);
};

// A result array handed to the caller: allocated with the C allocator and
// freed again unless the call succeeds and releases it.
template <typename T>
class CallerArray {
public:
    // Zero-filled when `zeroed`; get() is null when the allocation failed.
    CallerArray(size_t count, bool zeroed)
        : data_(static_cast<T*>(zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)))) {}
    ~CallerArray() { std::free(data_); }
    CallerArray(CallerArray&& other) noexcept : data_(other.release()) {}
    CallerArray(const CallerArray&) = delete;
    CallerArray& operator=(const CallerArray&) = delete;
    CallerArray& operator=(CallerArray&&) = delete;
    T* get() const noexcept { return data_; }
    T* release() noexcept { return std::exchange(data_, nullptr); }

private:
    T* data_;
};

// The caller's dense result of `count` rows of the handle's dim: out.count
// and out.dim set, the rows allocated (get() null when that failed).
// An allocation failure leaves a message naming the size.
CallerArray<float> dense_result(const HandleCore& core, int count, vorel_embeddings_t& out);

// Consecutive batches [start, end) of `batch` items over `count`; body(start, end).
template <typename Body>
int for_each_batch(int count, int batch, Body&& body) {
    int batches = 0;
    for (int start = 0; start < count; ++batches) {
        const int end = static_cast<int>(std::min<int64_t>(count, static_cast<int64_t>(start) + batch));
        body(start, end);
        start = end;
    }
    return batches;
}

// Fails with `status` and "<what> contains NaN or infinite values" when any
// of the n floats is not finite.
void require_finite(const float* data, size_t n, vorel_status_t status, const char* what);

// "[2, 7, 32]"; an open dimension (-1) shows as "?".
std::string dims_text(const std::vector<int64_t>& dims);

// The declared dimensions of a session's output `index` that a handle kind
// reads, with the output's name for messages. Rank 0 means the model does
// not declare the shape; -1 marks an open dimension.
struct DeclaredOutput {
    std::string name;
    std::vector<int64_t> dims;
};
DeclaredOutput declared_output(const OnnxSession& session, int index);

// Fails with `status` and "<what>[i] is NULL" for the first null entry.
void require_entries(const char* const* entries, int count, const char* what, vorel_status_t status);

}  // namespace vorel::detail
