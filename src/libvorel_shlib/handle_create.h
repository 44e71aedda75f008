// Shared by the exported create functions of the handle families.
#pragma once

#include <utility>

#include "frame/c_boundary.h"

namespace vorel::detail {

// Runs a creation returning a unique_ptr and hands the handle over only on
// success; *out is left untouched on failure.
template <typename HandleT, typename Create>
vorel_status_t create_into(HandleT** out, vorel_status_t fallback, Create&& create) {
    return guarded(fallback, [&] {
        auto handle = std::forward<Create>(create)();
        *out = handle.release();
        return VOREL_OK;
    });
}

// A GGUF file of a hub repository, fetched into the model cache (with the
// options' cache directory, progress and offline switch, or none of them for
// null options), then opened by create_from_path(file, options, out).
template <typename Options, typename HandleT, typename CreateFromPath>
vorel_status_t create_from_gguf_model(const char* repo_id, const char* filename, const Options* options,
                                      HandleT** out, CreateFromPath&& create_from_path) {
    if (repo_id == nullptr || repo_id[0] == '\0' || filename == nullptr || filename[0] == '\0' || out == nullptr) {
        return VOREL_ERR_INVALID_ARGUMENT;
    }
    char* file = nullptr;
    const vorel_status_t ensured =
        options ? vorel_ensure_gguf_model(repo_id, filename, options->cache_dir, options->show_progress,
                                          options->offline, &file)
                : vorel_ensure_gguf_model(repo_id, filename, nullptr, 0, 0, &file);
    if (ensured != VOREL_OK) return ensured;
    const vorel_status_t status = create_from_path(file, options, out);
    vorel_free_string(file);
    return status;
}

}  // namespace vorel::detail
