// The creation steps the ONNX-backed handle kinds share: a catalogue model
// made present in the model cache, and the files of a local model directory.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/model_record.h"
#include "handle/handle_core.h"
#include "vorel.h"

namespace vorel::detail {

// Row `model` of a kind's catalogue, its model record and the directory
// holding its files, downloaded when missing. An invalid row raises
// VOREL_ERR_INVALID_ARGUMENT; a failed download keeps its own status and message.
struct CatalogueModel {
    const vorel_model_info_t* row;
    const ModelRecord* record;
    std::string dir;
};
CatalogueModel fetch_catalogue_model(vorel_model_kind_t kind, int model, const char* cache_dir, int show_progress,
                                     int offline);

// "model.onnx", "tokenizer.json" (when asked for) and the optional
// "config.json" of a directory, read in that order. A file that cannot be
// read raises VOREL_ERR_IO with "Cannot open file: " + its path.
struct ModelDirectory {
    std::string model_bytes;
    std::string tokenizer_json;
    bool has_tokenizer = false;
    bool has_config = false;
    int32_t hidden_size = 0;    // config.json, when positive
    int32_t max_positions = 0;  // config.json "max_position_embeddings", when positive
    ModelShape shape;
};
ModelDirectory read_model_directory(const std::string& dir, bool with_tokenizer);

// The shape in a directory's config.json; zeros without one.
ModelShape directory_shape(const std::string& dir);

// The catalogue path of every kind: the session from dir + "/" + the row's
// model file, the tokenizer (when with_tokenizer) from dir + "/tokenizer.json",
// the shape from the directory's config.json.
void load_catalogue_model(HandleCore& core, const CatalogueModel& model, bool with_tokenizer);

// The directory path: the session and (when read) the tokenizer from memory.
void load_directory_model(HandleCore& core, const ModelDirectory& files);

// True when `path` ends in ".gguf": in any letter case when ignore_case; a
// path of exactly the suffix counts only when bare_suffix_counts.
bool has_gguf_suffix(const char* path, bool ignore_case, bool bare_suffix_counts) noexcept;

}  // namespace vorel::detail
