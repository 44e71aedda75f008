// Where a handle's model comes from: what a caller's reference means (GGUF
// file, directory or catalogue row), a catalogue model made present in the
// model cache through its record, and the files of a local model directory.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/model_record.h"
#include "handle/handle_core.h"
#include "models/gguf.h"
#include "vorel.h"

namespace vorel::detail {

// The directory of an entry's repository files (the model file, then its
// extra files) in the model cache that cache_dir resolves to, downloaded when
// missing (ensure_model). Throws Error with the download's message.
std::string ensure_record_files(const ModelRecord& record, const char* cache_dir, bool show_progress, bool offline);

// ensure_record_files of row `model` of a kind's catalogue, for the exported
// ensure functions. A kind without a catalogue throws Error
// (VOREL_ERR_DOWNLOAD, "Unknown model type in download manager"), a row the
// kind does not have "Unknown model enum: " + the row in decimal.
std::string ensure_catalogue_model(vorel_model_kind_t kind, int model, const char* cache_dir, bool show_progress,
                                   bool offline);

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

// Whether the create-from-path call of a kind reads `path` as a GGUF file:
// text models by the GgufName::kTextPath rule or when path is a regular file
// (the _v3 call), rerankers by GgufName::kRerankerPath; never sparse and image
// models.
bool path_is_gguf_file(vorel_model_kind_t kind, const std::string& path);

// What a caller's model reference means to a kind's create functions
// (vorel_model_source): a GGUF file, an existing directory, a catalogue row
// by code (exact) or name (any ASCII letter case), the first that applies.
struct ModelSource {
    vorel_model_source_t source = VOREL_MODEL_SOURCE_NONE;
    int row = -1;  // VOREL_MODEL_SOURCE_CATALOGUE only
};
ModelSource resolve_model_source(vorel_model_kind_t kind, const char* reference);

}  // namespace vorel::detail
