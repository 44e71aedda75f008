// The model record: one entry per published model with everything the library
// knows about it. The public catalogues, the GGUF table, the list of automatic
// selection and the recommended models are views of these entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

// The GGUF table is listed like a fifth catalogue; the value continues
// vorel_model_kind_t and never reaches the C interface.
inline constexpr vorel_model_kind_t kModelKindGguf = 4;

// What chooses a model besides the caller naming it (bits of `presets`).
enum ModelPreset : uint32_t {
    kPresetDefault = 1u << 0,   // the model of its kind's `_default` options (GGUF: the default row)
    kPresetFast = 1u << 1,      // vorel_recommended_model_for_mode(VOREL_AUTOTUNE_FAST)
    kPresetBalanced = 1u << 2,  // ... VOREL_AUTOTUNE_BALANCED
    kPresetQuality = 1u << 3,   // ... VOREL_AUTOTUNE_QUALITY
};

struct ModelRecord {
    vorel_model_kind_t kind;  // VOREL_MODEL_KIND_* or kModelKindGguf
    int32_t row;              // index in its kind's public table; -1 when no public table lists it

    // The public catalogue row (vorel_model_info_t); for GGUF entries `name`
    // is the table's short name and `file` the GGUF file.
    const char* name;
    const char* repository;  // hub repository the files come from (the catalogue's model_code)
    const char* file;        // model file inside the repository; null when the library never fetches it
    const char* description;
    int32_t dim;
    int32_t max_length;
    vorel_pooling_t pooling;
    vorel_quantization_t quantization;

    // Files fetched beside `file` (external weights): null-terminated, or null.
    const char* const* extra_files = nullptr;
    // ONNX output the handle takes by name; null: the session's first output.
    const char* output_name = nullptr;

    uint32_t presets = 0;  // ModelPreset bits

    // Automatic selection (vorel_auto_select_model): position in its list,
    // -1 when the model is not a candidate; the short name it reports and the
    // fixed quality score it weighs.
    int32_t selection_rank = -1;
    const char* selection_name = nullptr;
    double selection_quality = 0;

    // GGUF entries: download URL on the default hub, the hub id the file was
    // converted from, approximate parameters (millions) and size (MB), and the
    // retrieval score quoted for it (0 for rerankers).
    const char* url = nullptr;
    const char* base_model = nullptr;
    int32_t params_m = 0;
    int32_t size_mb = 0;
    float mteb_score = 0;

    // Text models: the prefixes the model was trained with for queries and for
    // passages (null: none), and the leading sizes its vectors may be cut to
    // (Matryoshka training), largest first and 0-terminated (null: only `dim`).
    const char* query_prompt = nullptr;
    const char* passage_prompt = nullptr;
    const int32_t* matryoshka_dims = nullptr;

    // Builder steps of the table. `with` comes first: clang evaluates a
    // constexpr call to a member template only once it is defined.
    template <typename T>
    constexpr ModelRecord with(T ModelRecord::*field, T value) const {
        ModelRecord r = *this;
        r.*field = value;
        return r;
    }
    constexpr ModelRecord with_extra_files(const char* const* files) const {
        return with(&ModelRecord::extra_files, files);
    }
    constexpr ModelRecord with_output(const char* output) const { return with(&ModelRecord::output_name, output); }
    constexpr ModelRecord with_presets(uint32_t bits) const { return with(&ModelRecord::presets, bits); }
    constexpr ModelRecord with_selection(int32_t rank, const char* short_name, double quality) const {
        return with(&ModelRecord::selection_rank, rank)
            .with(&ModelRecord::selection_name, short_name)
            .with(&ModelRecord::selection_quality, quality);
    }
    constexpr ModelRecord with_prompts(const char* query, const char* passage) const {
        return with(&ModelRecord::query_prompt, query).with(&ModelRecord::passage_prompt, passage);
    }
    constexpr ModelRecord with_matryoshka_dims(const int32_t* dims) const {
        return with(&ModelRecord::matryoshka_dims, dims);
    }
};

// Every entry, catalogue kinds in their row order, then the GGUF table, then
// the models no public table lists.
struct ModelRecordList {
    const ModelRecord* first;
    std::size_t count;
    const ModelRecord* begin() const noexcept { return first; }
    const ModelRecord* end() const noexcept { return first + count; }
};
ModelRecordList model_records() noexcept;

// The entry of row `row` of a kind's public table; null when out of range
// (negative values included) or for an unknown kind.
const ModelRecord* model_record(vorel_model_kind_t kind, int row) noexcept;

// The entry of the model a preset chooses within a kind; null when none.
const ModelRecord* preset_model(vorel_model_kind_t kind, ModelPreset preset) noexcept;

// The GGUF entry converted from an ONNX entry (its base_model is the entry's
// name); null when the GGUF table has none.
const ModelRecord* gguf_twin(const ModelRecord& record) noexcept;

// What a download of an entry needs: its repository and the repository files
// (the model file first, then the extra files).
struct RepositoryFiles {
    std::string repository;
    std::vector<std::string> files;
};
RepositoryFiles repository_files(const ModelRecord& record);

}  // namespace vorel::detail
