#include "text/text_use.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/error.h"
#include "text/text_handle.h"

namespace vorel::detail {

namespace {

// torch.nn.functional.layer_norm's default epsilon, which nomic's card uses.
constexpr double kLayerNormEpsilon = 1e-5;

// Raises the tokenizer's length by one id for the life of the object, so
// that a text longer than the model takes shows as one id too many.
class OneIdPastTheLimit {
public:
    explicit OneIdPastTheLimit(TokenizerWrapper& tokenizer) : tokenizer_(tokenizer), limit_(tokenizer.max_length) {
        tokenizer_.max_length = limit_ + 1;
    }
    ~OneIdPastTheLimit() { tokenizer_.max_length = limit_; }
    OneIdPastTheLimit(const OneIdPastTheLimit&) = delete;
    OneIdPastTheLimit& operator=(const OneIdPastTheLimit&) = delete;

private:
    TokenizerWrapper& tokenizer_;
    const int32_t limit_;
};

void check_dimensions(int32_t dimensions, int32_t width) {
    if (dimensions < 0 || dimensions > width) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Output dimensions " + std::to_string(dimensions) +
                                                    " outside 1.." + std::to_string(width) + " (0 keeps the model's " +
                                                    std::to_string(width) + ")");
    }
}

// The rows of `out` (width floats each) cut to out_dim, the array shrunk to fit.
void cut_result(const TextUse& use, vorel_embeddings_t& out, size_t width, size_t out_dim) {
    if (out_dim >= width) return;
    const size_t rows = static_cast<size_t>(out.count);
    cut_rows(use, out.data, rows, width, out_dim);
    out.dim = static_cast<int>(out_dim);
    // Shrinking cannot fail in a way that loses the rows: a NULL answer keeps the old block.
    if (void* smaller = std::realloc(out.data, rows * out_dim * sizeof(float))) out.data = static_cast<float*>(smaller);
}

// Floats per vector of a call: the request's dimensions, else the handle's.
size_t requested_dim(const vorel_text_embedding& h, const EmbedRequest& request) noexcept {
    return static_cast<size_t>(request.dimensions > 0 ? request.dimensions : h.output_dim());
}

}  // namespace

const std::string& TextUse::prompt(vorel_text_input_t kind) const noexcept {
    static const std::string none;
    if (kind == VOREL_TEXT_INPUT_QUERY) return query_prompt;
    if (kind == VOREL_TEXT_INPUT_PASSAGE) return passage_prompt;
    return none;
}

TextUseOptions use_options_of(const vorel_text_options_v3_t& options) noexcept {
    TextUseOptions use;
    use.pooling = options.pooling;
    use.dimensions = options.dimensions;
    use.normalize = options.normalize != 0;
    use.query_prompt = options.query_prompt;
    use.passage_prompt = options.passage_prompt;
    return use;
}

void apply_use(vorel_text_embedding& h, const TextUseOptions& options, const ModelPrompts& own) {
    check_dimensions(options.dimensions, h.dim);
    h.use.output_dim = options.dimensions;
    h.use.normalize = options.normalize;
    h.use.query_prompt = options.query_prompt != nullptr ? options.query_prompt : own.query;
    h.use.passage_prompt = options.passage_prompt != nullptr ? options.passage_prompt : own.passage;
}

void cut_rows(const TextUse& use, float* data, size_t rows, size_t width, size_t out_dim) noexcept {
    if (out_dim >= width) return;
    for (size_t r = 0; r < rows; ++r) {
        const float* src = data + r * width;
        // The destination starts at or before the source and each value is
        // written after it and every value before it were read.
        float* dst = data + r * out_dim;
        double mean = 0.0, scale = 1.0;
        if (use.layer_norm_before_cut) {
            double sum = 0.0, squares = 0.0;
            for (size_t i = 0; i < width; ++i) sum += src[i];
            mean = sum / static_cast<double>(width);
            for (size_t i = 0; i < width; ++i) squares += (src[i] - mean) * (src[i] - mean);
            scale = 1.0 / std::sqrt(squares / static_cast<double>(width) + kLayerNormEpsilon);
        }
        for (size_t i = 0; i < out_dim; ++i) dst[i] = static_cast<float>((src[i] - mean) * scale);
        if (use.normalize) l2_normalize_rows(dst, 1, out_dim);
    }
}

int32_t count_truncated(vorel_text_embedding& h, const char* const* texts, int count) {
    int32_t truncated = 0;
    if (h.llama() != nullptr) {
        for (int i = 0; i < count; ++i) truncated += llama_text_truncated(h, texts[i]) ? 1 : 0;
        return truncated;
    }
    const int32_t limit = h.tokenizer.max_length;
    if (limit <= 0) return 0;  // no limit: nothing is cut
    OneIdPastTheLimit room(h.tokenizer);
    for (int i = 0; i < count; ++i) {
        if (h.tokenizer.encode(texts[i]).ids.size() > static_cast<size_t>(limit)) ++truncated;
    }
    return truncated;
}

vorel_status_t embed_as_requested(vorel_text_embedding& h, const char* const* texts, int count,
                                  const EmbedRequest& request, vorel_embeddings_t& out, int32_t* truncated) {
    check_dimensions(request.dimensions, h.dim);
    const size_t width = static_cast<size_t>(h.dim);
    const size_t out_dim = requested_dim(h, request);

    // Prompted texts are new strings; the cache keys them as they are, so a
    // query and a passage of the same text never share a vector.
    const std::string& prompt = h.use.prompt(request.kind);
    std::vector<std::string> prompted;
    std::vector<const char*> prompted_pointers;
    const char* const* inputs = texts;
    if (!prompt.empty()) {
        require_entries(texts, count, "texts", h.failure_status());
        prompted.reserve(static_cast<size_t>(count));
        prompted_pointers.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            prompted.push_back(prompt + texts[i]);
            prompted_pointers.push_back(prompted.back().c_str());
        }
        inputs = prompted_pointers.data();
    }

    const vorel_status_t status = embed_texts(h, inputs, count, request.batch_size, out);
    if (status != VOREL_OK) return status;
    try {
        const int32_t cut = truncated != nullptr ? with_status(h.failure_status(), [&] {
            return count_truncated(h, inputs, count);
        }) : 0;
        cut_result(h.use, out, width, out_dim);
        if (truncated != nullptr) *truncated = cut;
    } catch (...) {
        vorel_embeddings_free(&out);
        throw;
    }
    return VOREL_OK;
}

vorel_status_t embed_ids_as_requested(vorel_text_embedding& h, const int32_t* const* ids, const size_t* n_ids,
                                      int count, const EmbedRequest& request, vorel_embeddings_t& out) {
    check_dimensions(request.dimensions, h.dim);
    const vorel_status_t status = embed_token_rows(h, ids, n_ids, count, request.batch_size, out);
    if (status == VOREL_OK) cut_result(h.use, out, static_cast<size_t>(h.dim), requested_dim(h, request));
    return status;
}

namespace {

// Hands the caller's callback each streamed vector cut to the handle's width.
struct CutStream {
    const TextUse* use;
    size_t width;
    size_t out_dim;
    vorel_embedding_callback_t callback;
    void* user_data;
    std::vector<float> row;

    static void deliver(const float* embedding, int dim, void* self_pointer) {
        auto& self = *static_cast<CutStream*>(self_pointer);
        if (static_cast<size_t>(dim) != self.width) {
            self.callback(embedding, dim, self.user_data);
            return;
        }
        self.row.assign(embedding, embedding + dim);
        cut_rows(*self.use, self.row.data(), 1, self.width, self.out_dim);
        self.callback(self.row.data(), static_cast<int>(self.out_dim), self.user_data);
    }
};

}  // namespace

void embed_stream_as_configured(vorel_text_embedding& h, const char* const* texts, int count, int batch_size,
                                vorel_embedding_callback_t callback, void* user_data) {
    const size_t width = static_cast<size_t>(h.dim);
    const size_t out_dim = static_cast<size_t>(h.output_dim());
    if (out_dim >= width) {
        embed_texts_stream(h, texts, count, batch_size, callback, user_data);
        return;
    }
    CutStream stream{&h.use, width, out_dim, callback, user_data, {}};
    embed_texts_stream(h, texts, count, batch_size, &CutStream::deliver, &stream);
}

}  // namespace vorel::detail
