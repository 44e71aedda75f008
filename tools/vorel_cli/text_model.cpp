/*
 * Opens text-embedding models with the v3 options, embeds a batch of texts as a given input kind,
 * and writes quantized vectors. open_text_model copies the shared model options into the nested
 * base record, and applies --dim and --pooling only for commands that take them. QuantizedWriter
 * fixes its row width on its first rows call, and for int8 also its ranges per dimension. Later
 * calls reuse those ranges and write the codes straight to the sink.
 */
#include "text_model.h"

#include <cstdio>
#include <utility>

#include "vector_files.h"

namespace {

// Any name other than cls, mean or max selects last-token pooling.
vorel_pooling_t pooling_of(const std::string& name) {
    if (name == "cls") return VOREL_POOLING_CLS;
    if (name == "mean") return VOREL_POOLING_MEAN;
    if (name == "max") return VOREL_POOLING_MAX;
    return VOREL_POOLING_LAST;
}

}  // namespace

HandlePtr<vorel_text_embedding> open_text_model(const Args& args) {
    vorel_text_options_v3_t options = vorel_text_options_default_v3();
    apply_model_options(args, &options.base.base);
    // The takes check keeps commands without these options from reading them.
    if (args.takes("--dim") && args.given("--dim")) options.dimensions = static_cast<int>(args.integer("--dim"));
    if (args.takes("--pooling") && args.given("--pooling")) options.pooling = pooling_of(args.text("--pooling"));
    vorel_text_embedding* handle = nullptr;
    vorel_status_t status;
    if (args.given("--model-dir")) {
        status = vorel_text_embedding_create_from_path_v3(args.text("--model-dir").c_str(), &options, &handle);
    } else if (args.given("--gguf")) {
        status = vorel_text_embedding_create_from_path_v3(args.text("--gguf").c_str(), &options, &handle);
    } else {
        status = vorel_text_embedding_create_v3(&options, &handle);
    }
    if (status != VOREL_OK) {
        report_failure("cannot load the model", status);
        handle = nullptr;
    }
    return HandlePtr<vorel_text_embedding>(handle, vorel_text_embedding_free);
}

// Returns -1 after a usage message when both flags are given; otherwise the library's input kind,
// plain when neither is given.
int input_kind(const Args& args) {
    const bool query = args.flag("--query"), passage = args.flag("--passage");
    if (query && passage) {
        usage_error("give --query or --passage, not both");
        return -1;
    }
    return query ? VOREL_TEXT_INPUT_QUERY : passage ? VOREL_TEXT_INPUT_PASSAGE : VOREL_TEXT_INPUT_PLAIN;
}

// pointers borrow the strings in texts only for the duration of the call. The embeddings land in
// out->value, which DenseResult frees.
bool embed_texts(vorel_text_embedding* model, const std::vector<std::string>& texts, vorel_text_input_t input,
                 DenseResult* out) {
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    vorel_text_embed_params_t params = vorel_text_embed_params_default();
    params.input = input;
    const vorel_status_t status = vorel_text_embedding_embed_v2(
        model, pointers.data(), static_cast<int>(pointers.size()), &params, &out->value, nullptr);
    if (status != VOREL_OK) {
        report_failure("embedding failed", status);
        return false;
    }
    return true;
}

QuantizedWriter::QuantizedWriter(OutputSink* sink, bool binary, std::string calibration)
    : sink_(sink), binary_(binary), calibration_(std::move(calibration)) {}

// The int8 ranges come either from the first batch itself or, with a calibration file, from its
// saved vectors. That file must have at least one row, and its width must equal the model's.
bool QuantizedWriter::set_ranges(const float* data, int count, int dim) {
    lo_.resize(static_cast<size_t>(dim));
    hi_.resize(static_cast<size_t>(dim));
    vorel_status_t status;
    if (calibration_.empty()) {
        status = vorel_int8_ranges(data, count, dim, lo_.data(), hi_.data());
    } else {
        NpyMatrix matrix;
        std::string error;
        if (!matrix.open(calibration_, &error)) {
            std::fprintf(stderr, "vorel: cannot calibrate with %s\n", error.c_str());
            return false;
        }
        if (matrix.dim() != dim || matrix.rows() == 0) {
            std::fprintf(stderr, "vorel: %s holds %llu vectors of width %d, the model gives width %d\n",
                         calibration_.c_str(), static_cast<unsigned long long>(matrix.rows()), matrix.dim(), dim);
            return false;
        }
        // The calibration rows, starting at row 0, replace the batch as the sample for the ranges.
        status = vorel_int8_ranges(matrix.row(0), static_cast<int>(matrix.rows()), dim, lo_.data(), hi_.data());
    }
    if (status == VOREL_OK) return true;
    report_failure("cannot take the int8 ranges", status);
    return false;
}

bool QuantizedWriter::rows(const float* data, int count, int dim) {
    // This setup runs only while dim_ is negative; setting it here makes the setup run once, so
    // every later batch reuses the first batch's ranges.
    if (dim_ < 0) {
        dim_ = dim;
        if (!binary_ && !set_ranges(data, count, dim)) return false;
        if (binary_) {
            std::fprintf(stderr, "vorel: binary output: %d bytes of sign bits per row\n", vorel_binary_row_bytes(dim));
        } else {
            std::fprintf(stderr, "vorel: int8 output: %d int8 codes per row\n", dim);
        }
    }
    // For int8, each row takes dim bytes, so 32 rows of width 384 need 12288 bytes. For binary,
    // the row size is whatever vorel_binary_row_bytes reports.
    const size_t row_bytes = binary_ ? static_cast<size_t>(vorel_binary_row_bytes(dim)) : static_cast<size_t>(dim);
    codes_.resize(row_bytes * static_cast<size_t>(count));
    // The same buffer, viewed as signed codes for the int8 quantizer.
    int8_t* int8_codes = reinterpret_cast<int8_t*>(codes_.data());
    const vorel_status_t status = binary_ ? vorel_quantize_binary(data, count, dim, codes_.data())
                                          : vorel_quantize_int8(data, count, dim, lo_.data(), hi_.data(), int8_codes);
    if (status != VOREL_OK) {
        report_failure("cannot quantize the vectors", status);
        return false;
    }
    return sink_->write(codes_.data(), codes_.size());
}
