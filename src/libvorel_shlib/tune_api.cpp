// Autotune modes and the tune cache file. None of these functions writes the
// error text: they report by status or by neutral values only.
#include <cstring>
#include <string>

#include "frame/c_boundary.h"
#include "catalogue/catalogue.h"
#include "frame/version.h"
#include "tune/tune_cache.h"

using vorel::detail::guarded_value;
using vorel::detail::guarded_void;

namespace {

// strncpy leaves dst unterminated when text fills N-1 bytes or more, so the last byte is set to
// NUL explicitly; longer texts are cut to N-1 characters.
template <std::size_t N>
void copy_text(char (&dst)[N], const char* text) {
    std::strncpy(dst, text, N - 1);
    dst[N - 1] = '\0';
}

}  // namespace

extern "C" {

VOREL_API const char* vorel_mode_to_string(vorel_autotune_mode_t mode) {
    switch (mode) {
        case VOREL_AUTOTUNE_FAST: return "fast";
        case VOREL_AUTOTUNE_BALANCED: return "balanced";
        case VOREL_AUTOTUNE_QUALITY: return "quality";
        // Any value outside the three modes gives "unknown" rather than a null pointer.
        default: return "unknown";
    }
}

VOREL_API vorel_text_model_t vorel_recommended_model_for_mode(vorel_autotune_mode_t mode) {
    namespace d = vorel::detail;
    const vorel::detail::ModelRecord* model = nullptr;
    // Switching on the value cast to uint32_t sends any out-of-range integer to the default case.
    switch (static_cast<uint32_t>(mode)) {
        case VOREL_AUTOTUNE_FAST: model = d::preset_model(VOREL_MODEL_KIND_TEXT, d::kPresetFast); break;
        case VOREL_AUTOTUNE_BALANCED: model = d::preset_model(VOREL_MODEL_KIND_TEXT, d::kPresetBalanced); break;
        case VOREL_AUTOTUNE_QUALITY: model = d::preset_model(VOREL_MODEL_KIND_TEXT, d::kPresetQuality); break;
        default: break;
    }
    return model != nullptr ? model->row : d::kTextModelCount;  // one past the last row: no model
}

VOREL_API const char* vorel_tune_cache_path(void) {
    // Any exception yields an empty string instead of a path.
    return guarded_value<const char*>("", [] { return vorel::detail::tune_cache_path().c_str(); });
}

VOREL_API vorel_status_t vorel_cache_detect_hardware(vorel_hardware_info_t* out) {
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // No hardware is probed: after zeroing, the record holds "unknown" for CPU and OS and 1 core
    // with 1 thread.
    std::memset(out, 0, sizeof *out);
    copy_text(out->cpu, "unknown");
    out->cpu_cores = 1;
    out->cpu_threads = 1;
    copy_text(out->os, "unknown");
    return VOREL_OK;
}

VOREL_API vorel_status_t vorel_cache_detect_software(vorel_software_info_t* out) {
    if (out == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    // Both version strings are cut to their field sizes by copy_text.
    copy_text(out->library_version, vorel::detail::kVersion);
    copy_text(out->llama_cpp_version, vorel::detail::kLlamaCppBuild);
    return VOREL_OK;
}

VOREL_API void vorel_tune_cache_key(const vorel_hardware_info_t* hw, const vorel_software_info_t* sw,
                                    const char* model, const char* backend, char* out) {
    // A null out makes this a no-op; any exception inside leaves out as it was, since guarded_void
    // catches it.
    if (out == nullptr) return;
    guarded_void([&] {
        const std::string key = vorel::detail::tune_cache_key(hw, sw, model, backend);
        // The key is copied together with its terminating NUL, which is key.size() + 1 bytes.
        std::memcpy(out, key.c_str(), key.size() + 1);
    });
}

VOREL_API void vorel_tune_cache_add_config(vorel_tune_cache_entry_t* entry, const vorel_tune_config_t* config) {
    if (entry == nullptr || config == nullptr) return;
    // A negative count (an uninitialised entry) would index before the array.
    if (entry->config_count < 0 || entry->config_count >= VOREL_TUNE_CACHE_MAX_CONFIGS) return;
    // The post-increment appends at the current count and then grows it; once the count reaches
    // VOREL_TUNE_CACHE_MAX_CONFIGS, further configs are ignored.
    entry->configs[entry->config_count++] = *config;
}

VOREL_API void vorel_tune_cache_set_best(vorel_tune_cache_entry_t* entry, int index) {
    // Only indexes of configs already added are accepted. With 3 configs, 0 to 2 set best_idx,
    // while 3 or -1 leave it unchanged.
    if (entry != nullptr && index >= 0 && index < entry->config_count) entry->best_idx = index;
}

VOREL_API vorel_status_t vorel_tune_cache_load(const vorel_hardware_info_t* hw, const vorel_software_info_t* sw,
                                               const char* model, const char* backend,
                                               vorel_tune_cache_entry_t* out) {
    if (hw == nullptr || sw == nullptr || model == nullptr || backend == nullptr || out == nullptr)
        return VOREL_ERR_INVALID_ARGUMENT;
    // A file that cannot be read counts as empty, so any failure is a miss.
    return guarded_value<vorel_status_t>(VOREL_ERR_CACHE_MISS, [&] {
        // The key is rebuilt from the same four inputs as vorel_tune_cache_key, so a save under
        // that key can be loaded here.
        return vorel::detail::load_tune_cache_entry(vorel::detail::tune_cache_path(),
                                                     vorel::detail::tune_cache_key(hw, sw, model, backend), *out);
    });
}

VOREL_API vorel_status_t vorel_tune_cache_save(const vorel_tune_cache_entry_t* entry) {
    if (entry == nullptr) return VOREL_ERR_INVALID_ARGUMENT;
    // Any exception while saving is reported as VOREL_ERR_IO.
    return guarded_value<vorel_status_t>(VOREL_ERR_IO, [&] {
        return vorel::detail::save_tune_cache_entry(vorel::detail::tune_cache_path(), *entry);
    });
}

VOREL_API vorel_status_t vorel_tune_cache_clear(void) {
    // The same file that load and save use, even if HOME changed since.
    return guarded_value<vorel_status_t>(VOREL_ERR_IO, [] {
        // Any exception while removing the file is reported as VOREL_ERR_IO.
        return vorel::detail::remove_tune_cache(vorel::detail::tune_cache_path());
    });
}

}  // extern "C"
