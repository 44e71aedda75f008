// The text embedding handle behind the opaque vorel_text_embedding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handle/handle_core.h"
#include "runtime/llama_session.h"
#include "text/text_use.h"
#include "vectors/pooling.h"
#include "vorel.h"

// The model's session, settings, statistics, cache and buffers every handle
// kind shares live in HandleCore. A GGUF handle's session is a LlamaSession,
// or a LlamaSessionPool when asked for a pool of contexts; it uses the core's
// settings and counters but not its tokenizer or input tables.
struct vorel_text_embedding : vorel::detail::HandleCore {
    vorel_pooling_t pooling = VOREL_POOLING_MEAN;
    std::string preferred_output;  // asked of OnnxSession::select_output; usually empty
    vorel_text_embedding_desc_t desc{};
    vorel_text_embedding_desc_v2_t desc_v2{};
    vorel_batch_mode_t batch_mode = VOREL_BATCH_BY_LENGTH;
    // Prompts, output width and normalisation (dim stays the model's width).
    vorel::detail::TextUse use;
    // GGUF handles: the most tokens one text may have; longer texts are cut.
    int32_t llama_token_limit = 0;

    // The llama.cpp session of a GGUF handle; null when ONNX Runtime runs the model.
    vorel::detail::LlamaModelSession* llama() const noexcept {
        return session_as<vorel::detail::LlamaModelSession>();
    }
    // Status of a failed embed call on this handle.
    vorel_status_t failure_status() const noexcept {
        return session ? session->failure_status() : VOREL_ERR_ONNX_RUNTIME;
    }
    // Floats per output vector: the model's width unless cut.
    int32_t output_dim() const noexcept { return use.output_dim > 0 ? use.output_dim : dim; }
    // Snapshots the settings into the two description records.
    void fill_descriptions() noexcept;
};

namespace vorel::detail {

using TextHandlePtr = std::unique_ptr<vorel_text_embedding>;

TextHandlePtr create_text_from_catalogue(const vorel_text_options_t& options);
// `use` holds the caller's choices of a _v3 record (the defaults for the older calls).
TextHandlePtr create_text_from_directory(const std::string& model_dir, const vorel_text_options_t& options,
                                         const TextUseOptions& use = {});
TextHandlePtr create_text_from_memory(const vorel_custom_model_t& model, int reserved0, int num_threads);
// options may be null (all fields zero).
TextHandlePtr create_text_from_gguf(const char* gguf_path, const vorel_text_options_t* options);
// The argument checks of the catalogue create calls: VOREL_ERR_INVALID_ARGUMENT
// for a row outside the catalogue (no message) or a backend above 2 (with
// "Invalid backend value in text embedding options"), else VOREL_OK.
vorel_status_t check_catalogue_text_options(const vorel_text_options_t& options) noexcept;

// The _v3 records: a catalogue row, or a directory or ".gguf" path.
TextHandlePtr create_text_from_catalogue_v3(const vorel_text_options_v3_t& options);
TextHandlePtr create_text_from_path_v3(const std::string& path, const vorel_text_options_v3_t& options);

// A directory's pooling, first rule that applies: the caller's pooling
// (`requested`, unless VOREL_POOLING_MODEL); mean_pooling 0 (first token);
// the mode of 1_Pooling/config.json; first-token pooling when the directory
// has a config.json and its name names a first-token family
// (`name_suggests_cls`); mean pooling.
vorel_pooling_t choose_directory_pooling(vorel_pooling_t requested, int32_t mean_pooling,
                                         std::optional<vorel_pooling_t> from_pooling_file, bool name_suggests_cls);

// GGUF handles: n texts into dst (n x dim floats, normalised when the handle
// normalises) through the handle's llama.cpp session.
void llama_embed_batch(vorel_text_embedding& handle, const char* const* texts, int n, float* dst);

// GGUF handles: true when the text has more tokens than the handle's limit
// (they are cut to it when embedded).
bool llama_text_truncated(const vorel_text_embedding& handle, const char* text);

// min(2 x online processors, 8)
int recommended_workers() noexcept;

// The embed call after its argument checks: fills out (input order), returns
// VOREL_ERR_OUT_OF_MEMORY when the output array cannot be allocated, raises
// on any other failure (out.data is then NULL).
vorel_status_t embed_texts(vorel_text_embedding& handle, const char* const* texts, int count, int batch_size,
                           vorel_embeddings_t& out);
// The embed call's plan over rows of token ids (row i: ids[i][0 .. n_ids[i]),
// special tokens included, cut to the handle's length as the tokenizer cuts
// texts), without the cache. Raises Error(VOREL_ERR_INVALID_ARGUMENT) for a
// NULL row, an id outside the tokenizer's vocabulary or a row without the
// special tokens around a text; Error(VOREL_ERR_UNSUPPORTED) on GGUF handles.
vorel_status_t embed_token_rows(vorel_text_embedding& handle, const int32_t* const* ids, const size_t* n_ids,
                                int count, int batch_size, vorel_embeddings_t& out);
// The same plan in batches, each vector handed to the callback in input order.
void embed_texts_stream(vorel_text_embedding& handle, const char* const* texts, int count, int batch_size,
                        vorel_embedding_callback_t callback, void* user_data);

// ONNX handles: row k of `encoded` through the model into the dim floats at
// out + destinations[k] x dim (pooled, normalised when the handle
// normalises), in batches of `batch` rows (1 for VOREL_BATCH_SINGLE), sorted
// by length for VOREL_BATCH_BY_LENGTH. Raises on failure.
void embed_encoded(vorel_text_embedding& handle, const EncodedRows& encoded, const int* destinations, int batch,
                   float* out);

}  // namespace vorel::detail
