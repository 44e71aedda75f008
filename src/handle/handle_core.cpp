/*
 * Implements the parts every handle shares: reading the encoder shape from config.json, loading
 * the ONNX session and tokenizer, and splitting a call's rows into runs whose estimated working
 * memory fits the budget. run_rows asks run_end how many rows fit by run_bytes_per_row. It pads
 * those rows with pad_rows into the reused ids, mask and type_ids tables, then runs the session.
 * The remaining helpers allocate the caller's result arrays and check outputs and inputs before
 * results are handed back.
 */
#include "handle/handle_core.h"

#include <climits>
#include <cstring>

#include "frame/error.h"
#include "frame/model_files.h"

namespace vorel::detail {

namespace {

// Encoder facts assumed when a model comes without config.json: a BERT-base
// sized layer, so that the estimate errs towards smaller runs.
constexpr size_t kFallbackHeads = 12;
constexpr size_t kFallbackHidden = 768;
// Attention scores exist in about three copies at the peak of a layer (the
// scores, their masked sum and the softmax); activations in about two
// intermediate-wide and six hidden-wide tensors.
constexpr size_t kAttentionCopies = 3;
constexpr size_t kIntermediateCopies = 2;
constexpr size_t kHiddenCopies = 6;

}  // namespace

ModelShape parse_model_shape(const std::string& config_json) {
    ModelShape shape;
    // Members that are absent or not positive stay 0, and run_bytes_per_row replaces those zeros
    // with fallbacks.
    parse_config_members(config_json, {{"hidden_size", &shape.hidden},
                                       {"num_attention_heads", &shape.heads},
                                       {"intermediate_size", &shape.intermediate}});
    return shape;
}

int32_t checked_width(int32_t dim, const char* source) {
    // A width of 0 or less fails before the upper bound is checked, and its message names no
    // source.
    if (dim <= 0) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Cannot determine model dimension");
    if (dim > kMaxEmbeddingWidth) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Model dimension " + std::to_string(dim) + " (" + source +
                                                    ") is above the widest supported, " +
                                                    std::to_string(kMaxEmbeddingWidth));
    }
    return dim;
}

void HandleCore::attach_cache(int32_t capacity) {
    // With a capacity of 0 or less, cache stays null; cache_pass then counts every item as a miss,
    // and cache_capacity reports 0.
    if (capacity > 0) cache = std::make_unique<LRUCache>(static_cast<size_t>(capacity), 0);
}

int32_t HandleCore::cache_capacity() const noexcept {
    return cache ? static_cast<int32_t>(cache->capacity()) : 0;
}

void HandleCore::load_files(const std::string& model_path, const std::string& tokenizer_path) {
    auto loaded = std::make_unique<OnnxSession>();
    loaded->load_from_file(model_path, num_threads, quantization);
    num_threads = loaded->threads();  // the count used, also when the options left it to the library
    // session is replaced only after the load succeeds, so a failed load leaves the previous
    // session attached.
    session = std::move(loaded);
    if (!tokenizer_path.empty()) tokenizer.load_from_file(tokenizer_path, max_length);
}

void HandleCore::load_memory(const void* model, size_t model_size, const std::string* tokenizer_json) {
    auto loaded = std::make_unique<OnnxSession>();
    loaded->load_from_memory(model, model_size, num_threads, quantization);
    num_threads = loaded->threads();
    session = std::move(loaded);
    if (tokenizer_json != nullptr) tokenizer.load_from_blob(*tokenizer_json, max_length);
}

OnnxSession& HandleCore::onnx() const {
    OnnxSession* onnx_session = session_as<OnnxSession>();
    if (onnx_session == nullptr) throw Error(VOREL_ERR_ONNX_RUNTIME, "The model does not run on ONNX Runtime");
    return *onnx_session;
}

int HandleCore::effective_batch(int requested, int count) const noexcept {
    // With requested 0 and batch_size 256, the result is 256 whatever count is.
    if (requested > 0) return requested;
    return batch_size > 0 ? batch_size : count;
}

size_t HandleCore::run_bytes_per_row(size_t length, size_t output_floats) const noexcept {
    // Uses config.json's hidden_size first, then the larger of dim and 768, then 768.
    const size_t hidden = shape.hidden > 0   ? static_cast<size_t>(shape.hidden)
                          : dim > 0          ? std::max(static_cast<size_t>(dim), kFallbackHidden)
                                             : kFallbackHidden;
    const size_t heads = shape.heads > 0 ? static_cast<size_t>(shape.heads) : kFallbackHeads;
    const size_t intermediate = shape.intermediate > 0 ? static_cast<size_t>(shape.intermediate) : 4 * hidden;
    const size_t attention = kAttentionCopies * heads * length * length;
    const size_t activations = length * (kIntermediateCopies * intermediate + kHiddenCopies * hidden);
    // The three int64 input tables, counted in float-sized units: 3 x length x 8 / 4.
    const size_t inputs = 3 * length * sizeof(int64_t) / sizeof(float);
    // With 12 heads, hidden 384, intermediate 1536, length 128 and 384 output floats: attention
    // 589824, activations 128 x (3072 + 2304) = 688128, inputs 768 and output 768 give 1279488
    // floats, or 5117952 bytes, so the 64 MiB default fits 13 such rows.
    return (attention + activations + 2 * output_floats + inputs) * sizeof(float);
}

size_t HandleCore::rows_within_budget(size_t bytes_per_row) const noexcept {
    if (bytes_per_row == 0) return SIZE_MAX;
    // At least 1, so a row larger than the whole budget still runs alone.
    return std::max<size_t>(working_memory / bytes_per_row, 1);
}

size_t HandleCore::run_end(const EncodedRows& encoded, const size_t* rows, size_t count, size_t first,
                           size_t output_floats_per_token, size_t output_floats_per_row, size_t* length) const noexcept {
    // The first row is taken unconditionally, so a run always has at least one row even when that
    // row alone exceeds the budget.
    size_t longest = row_length(encoded, rows[first]);
    size_t end = first + 1;
    while (end < count) {
        const size_t longer = std::max(longest, row_length(encoded, rows[end]));
        // An added row can lengthen the padding of every row in the run, so the estimate is
        // recomputed for all rows at the longer length.
        const size_t need = (end + 1 - first) *
                            run_bytes_per_row(longer, longer * output_floats_per_token + output_floats_per_row);
        if (need > working_memory) break;
        longest = longer;
        ++end;
    }
    *length = longest;
    return end;
}

void HandleCore::pad_rows(const EncodedRows& encoded, const size_t* rows, size_t count, size_t length) {
    // resize keeps the capacity of earlier calls, so repeated runs reuse the same allocations.
    ids.resize(count * length);
    mask.resize(count * length);
    type_ids.resize(count * length);
    for (size_t r = 0; r < count; ++r) {
        const size_t begin = encoded.begin(rows[r]);
        // A row without tokens has real 0 and becomes one pad token with mask 0.
        const size_t real = std::min(length, encoded.length(rows[r]));
        int64_t* row_ids = ids.data() + r * length;
        int64_t* row_mask = mask.data() + r * length;
        int64_t* row_types = type_ids.data() + r * length;
        std::copy_n(encoded.ids.data() + begin, real, row_ids);
        std::fill(row_ids + real, row_ids + length, static_cast<int64_t>(tokenizer.pad_id));
        std::fill(row_mask, row_mask + real, int64_t{1});
        std::fill(row_mask + real, row_mask + length, int64_t{0});
        std::copy_n(encoded.type_ids.data() + begin, real, row_types);
        std::fill(row_types + real, row_types + length, int64_t{0});
    }
}

CallerArray<float> dense_result(const HandleCore& core, int count, vorel_embeddings_t& out) {
    out.count = count;
    out.dim = core.dim;
    const size_t floats = static_cast<size_t>(count) * static_cast<size_t>(core.dim);
    CallerArray<float> rows(floats, false);
    // The null array is still returned, with out.count and out.dim already set.
    if (rows.get() == nullptr) {
        set_last_error("Out of memory: cannot allocate " + std::to_string(count) + " embeddings of " +
                       std::to_string(core.dim) + " floats");
    }
    return rows;
}

void require_finite(const float* data, size_t n, vorel_status_t status, const char* what) {
    // Exponent bits all ones: infinite or NaN. Integer tests vectorise and
    // need no floating-point environment.
    uint32_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, data + i, sizeof bits);
        // 0x7f800000 (+infinity) and 0x7fc00000 (a NaN) both match, while the largest finite
        // float, 0x7f7fffff, does not.
        bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (bad != 0) throw Error(status, std::string(what) + " contains NaN or infinite values");
}

std::string dims_text(const std::vector<int64_t>& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) text += ", ";
        // [-1, 384] prints as "[?, 384]".
        text += dims[i] < 0 ? "?" : std::to_string(dims[i]);
    }
    return text + "]";
}

DeclaredOutput declared_output(const OnnxSession& session, int index) {
    const size_t at = static_cast<size_t>(index);
    if (index < 0 || at >= session.output_names().size()) throw Error(VOREL_ERR_ONNX_RUNTIME, "Model declares no output");
    return {session.output_names()[at], session.output_dims(at)};
}

void require_entries(const char* const* entries, int count, const char* what, vorel_status_t status) {
    for (int i = 0; i < count; ++i) {
        if (entries[i] == nullptr) throw Error(status, std::string(what) + "[" + std::to_string(i) + "] is NULL");
    }
}

}  // namespace vorel::detail
