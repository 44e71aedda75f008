// Views of the model record: the public catalogues (per kind, the
// vorel_model_info_t rows in row order, with lookup by row and by code), the
// GGUF table and the candidates of automatic selection.
#pragma once

#include "catalogue/model_record.h"
#include "vorel.h"

extern "C" {
// The GGUF table: kGgufModelCount rows, row 0 the default.
extern const vorel_gguf_model_info_t* const vorel__gguf_models;

// Extra repository files of (model, kind), NULL-terminated; NULL when it needs none.
const char* const* vorel__get_additional_files(int model, vorel_model_kind_t kind);
}

namespace vorel::detail {

inline constexpr int kTextModelCount = 44;
inline constexpr int kSparseModelCount = 2;
inline constexpr int kImageModelCount = 6;
inline constexpr int kRerankerModelCount = 5;
inline constexpr int kGgufModelCount = 11;

struct Catalogue {
    const vorel_model_info_t* rows;
    int count;
};

// The table of a kind; {nullptr, 0} for an unknown kind.
Catalogue catalogue_of(vorel_model_kind_t kind) noexcept;

// Row `model` of a kind, or nullptr when out of range (negative values included).
const vorel_model_info_t* catalogue_row(vorel_model_kind_t kind, int model) noexcept;

// Index of the first row whose model_code equals code byte for byte; -1 if none.
int find_model_by_code(vorel_model_kind_t kind, const char* code) noexcept;

// Index of the first row whose model_name equals name in any ASCII letter
// case; -1 if none.
int find_model_by_name_any_case(vorel_model_kind_t kind, const char* name) noexcept;

// Index of the first row whose model_name or model_code equals text; -1 if none.
int find_model_by_name_or_code(vorel_model_kind_t kind, const char* text) noexcept;

// One candidate of automatic selection, in the order it is tried.
struct SelectableModel {
    const char* model_code;  // text catalogue code (row 2's is not in the catalogue)
    const char* name;
    int32_t dim;
    int32_t max_length;
    vorel_quantization_t quantization;
    double quality;  // fixed quality score
};
inline constexpr int kSelectableModelCount = 7;
extern const SelectableModel* const g_models;  // kSelectableModelCount rows

}  // namespace vorel::detail
