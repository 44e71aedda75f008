// GGUF table look-up (the table is a view of the model record) and the
// resolution of GGUF model references.
#pragma once

#include <string>

#include "catalogue/catalogue.h"
#include "vorel.h"

namespace vorel::detail {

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
