// The directories the library keeps files in between runs. Each use has its
// own sources and fallback (users and stored files rely on them), resolved by
// one routine from the environment on every call.
#pragma once

#include <string>

namespace vorel::detail {

enum class CacheRoot {
    // Downloaded models: $LIBVOREL_CACHE_DIR or $MORVANE_CACHE_DIR as given
    // (when not empty), else $HOME or $USERPROFILE + "/.cache/libvorel",
    // else "/tmp/.cache/libvorel".
    kModels,
    // Tuning results: $HOME + "/.cache/libvorel/autotune", else the relative
    // "./libvorel_autotune_cache".
    kTuning,
    // Where model selection looks for GGUF files: $USERPROFILE or $HOME +
    // "/.cache/libvorel", else "./.cache/libvorel".
    kBenchmarkModels,
};

// The directory of `use`. A non-empty explicit_dir wins over every source; a
// home variable counts when set, even to "" (giving "/.cache/libvorel"). No
// trailing separator is added or removed; nothing is created.
std::string cache_root(CacheRoot use, const char* explicit_dir = nullptr);

}  // namespace vorel::detail
