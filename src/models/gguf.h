// GGUF table look-up (the table is a view of the model record) and the
// resolution of GGUF model references.
#pragma once

#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "vorel.h"

namespace vorel::detail {

// The documented cases in which a name means a GGUF file, one rule each.
enum class GgufName {
    // vorel_text_embedding_create_from_path: ends in ".gguf" in that letter
    // case and is longer than the suffix (a bare ".gguf" is a directory name).
    kTextPath,
    // vorel_reranker_create_from_path: ends in ".gguf" in any letter case,
    // ".gguf" alone included.
    kRerankerPath,
    // A GGUF reference naming a local file (vorel_resolve_gguf_path, which
    // also asks for the file): longer than ".gguf", any letter case.
    kLocalReference,
    // Model selection's scans: the file name (after the last "/") has the
    // extension ".gguf" in that letter case; a file named ".gguf" has none.
    kScannedFile,
};
bool is_gguf_name(std::string_view path, GgufName rule) noexcept;

// First row whose lower-cased name contains the lower-cased query; nullptr if none.
const vorel_gguf_model_info_t* find_gguf_model(const char* query) noexcept;

// Splits a hub file URL of the default hub host into repository and file.
// False when the host is another one or the path has no "/resolve/main/".
bool split_hub_url(const std::string& url, std::string& repo_id, std::string& file);

// Makes one repository file present in the cache; returns its local path.
// Throws Error (VOREL_ERR_DOWNLOAD, or VOREL_ERR_INVALID_ARGUMENT for unsafe names).
std::string ensure_gguf_model(const std::string& repo_id, const std::string& filename, const char* cache_dir,
                              bool show_progress, bool offline);

// Local path of a GGUF reference: existing file, hub URL, table name, repo/file.
std::string resolve_gguf_path(const std::string& spec, const char* cache_dir, bool offline);

// The 40-column "[=====>   ] %3.0f%%" bar of GGUF downloads.
void gguf_download_progress(float fraction, void* user);

}  // namespace vorel::detail
