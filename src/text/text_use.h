// How a caller uses a text model, as its authors intend: prompts in front of
// queries and passages, an output width below the model's (Matryoshka
// truncation), normalisation, and the count of texts cut to the model's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorel.h"

struct vorel_text_embedding;

namespace vorel::detail {

// The handle's rules for its outputs, fixed at creation.
struct TextUse {
    std::string query_prompt;    // put in front of every query text
    std::string passage_prompt;  // put in front of every passage text
    int32_t output_dim = 0;      // 0: the model's full width
    bool normalize = true;       // L2-normalised vectors (else the pooled ones)
    // nomic-embed-text-v1.5: a layer normalisation over the whole vector
    // comes before cutting it, as the model was trained.
    bool layer_norm_before_cut = false;

    // The prompt of an input kind; empty for plain texts.
    const std::string& prompt(vorel_text_input_t kind) const noexcept;
};

// The caller's choices from a _v3 options record.
struct TextUseOptions {
    vorel_pooling_t pooling = VOREL_POOLING_MODEL;
    int32_t dimensions = 0;
    bool normalize = true;
    const char* query_prompt = nullptr;  // NULL: the model's own
    const char* passage_prompt = nullptr;
};
TextUseOptions use_options_of(const vorel_text_options_v3_t& options) noexcept;

// A model's own prompts (its catalogue row or config_sentence_transformers.json).
struct ModelPrompts {
    std::string query;
    std::string passage;
};

// Facts of a text catalogue row about its intended use, from the model cards;
// no prompts for rows outside the catalogue.
struct CatalogueUse {
    ModelPrompts prompts;
    bool layer_norm_before_cut = false;
};
CatalogueUse catalogue_use(int row);
// The facts of catalogue row `row` taken into the handle's TextUse.
void take_catalogue_use(vorel_text_embedding& h, int row);

// Settles the handle's TextUse from the caller's choices over the model's
// own prompts. Raises Error(VOREL_ERR_INVALID_ARGUMENT) when the dimensions
// are negative or above the model's width.
void apply_use(vorel_text_embedding& h, const TextUseOptions& options, const ModelPrompts& own);

// Cuts rows of `width` floats to their first `out_dim` values in place (rows
// then lie back to back, out_dim apart), after the model's layer
// normalisation where it has one, and renormalises them when the handle
// normalises. Nothing changes when out_dim equals width.
void cut_rows(const TextUse& use, float* data, size_t rows, size_t width, size_t out_dim) noexcept;

// One embed call as the caller asked for it: each text behind the prompt of
// `kind`, the vectors cut to `dimensions` (0: the handle's output width).
// When `truncated` is not NULL it receives the number of texts longer than
// the model takes. Fills `out` like embed_texts.
struct EmbedRequest {
    int batch_size = 0;
    vorel_text_input_t kind = VOREL_TEXT_INPUT_PLAIN;
    int32_t dimensions = 0;
};
inline EmbedRequest plain_request(int batch_size) noexcept {
    EmbedRequest request;
    request.batch_size = batch_size;
    return request;
}
vorel_status_t embed_as_requested(vorel_text_embedding& h, const char* const* texts, int count,
                                  const EmbedRequest& request, vorel_embeddings_t& out, int32_t* truncated);

// embed_token_rows with the request's batch size and dimensions (its input
// kind is not read: the ids carry their prompt).
vorel_status_t embed_ids_as_requested(vorel_text_embedding& h, const int32_t* const* ids, const size_t* n_ids,
                                      int count, const EmbedRequest& request, vorel_embeddings_t& out);

// The streaming call with the handle's output width.
void embed_stream_as_configured(vorel_text_embedding& h, const char* const* texts, int count, int batch_size,
                                vorel_embedding_callback_t callback, void* user_data);

// Texts among `texts` whose tokens do not all fit the model's length.
int32_t count_truncated(vorel_text_embedding& h, const char* const* texts, int count);

}  // namespace vorel::detail
