// Built-in model catalogues: constant tables compiled into the library.
#pragma once

#include "vorel.h"

extern "C" {
extern const vorel_model_info_t vorel__text_models[];
extern const vorel_model_info_t vorel__sparse_models[];
extern const vorel_model_info_t vorel__image_models[];
extern const vorel_model_info_t vorel__reranker_models[];

// Extra repository files a model needs beside its ONNX file (external weights).
typedef struct vorel__additional_files_row {
    int32_t model;
    vorel_model_kind_t kind;
    const char* files[5];  // up to four paths, always NULL-terminated
} vorel__additional_files_row;
extern const vorel__additional_files_row vorel__additional_files[];

// NULL-terminated extra file list of (model, kind), or NULL when it needs none.
const char* const* vorel__get_additional_files(int model, vorel_model_kind_t kind);
}

namespace vorel::detail {

inline constexpr int kTextModelCount = 44;
inline constexpr int kSparseModelCount = 2;
inline constexpr int kImageModelCount = 6;
inline constexpr int kRerankerModelCount = 5;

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

}  // namespace vorel::detail
