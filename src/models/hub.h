// Model cache directory, hub downloads and the files of catalogue models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vorel.h"

namespace vorel::detail {

// Reports the completed fraction (0.0 to 1.0) of one download.
using DownloadProgressFn = void (*)(float fraction, void* user);

// The hub answers every repository file below this base unless HF_ENDPOINT
// replaces it.
inline constexpr const char* kDefaultHubBase = "https://huggingface.co";
inline constexpr const char* kHubHost = "huggingface.co";
inline constexpr const char* kUserAgent = "libvorel/" VOREL_VERSION;

// Explicit directory, LIBVOREL_CACHE_DIR, MORVANE_CACHE_DIR, $HOME/.cache/libvorel,
// $USERPROFILE/.cache/libvorel, /tmp/.cache/libvorel; resolved anew on every call.
std::string get_cache_dir(const char* explicit_dir);

// HF_ENDPOINT when set and not empty (trailing slashes dropped), else the default.
std::string hub_base_url();

// base + "/" + repo_id + "/resolve/main/" + file.
std::string hub_file_url(const std::string& repo_id, const std::string& file);

// cache_dir + "/models--" + repo_id with every "/" replaced by "-".
std::string model_dir_for(const std::string& cache_dir, const std::string& repo_id);

// True when path is (or links to) a regular file. Never throws.
bool file_exists(const std::string& path) noexcept;

// Creates path and its missing parents (mode 0755). Stops silently at the first
// failure: the caller notices when it later opens or looks for its files.
void make_dirs(const std::string& path) noexcept;

// True when a caller-given repository id or repository file path stays inside
// its folder: not absolute, no empty, "." or ".." component, no control
// character, and no percent-encoded '.', '/', '\\' or '%' (a server that
// decodes and normalises the path would otherwise serve another folder's file).
bool is_safe_hub_path(const std::string& path) noexcept;

// Throws Error(VOREL_ERR_INVALID_ARGUMENT) when repo_id or file is unsafe.
void check_hub_paths(const std::string& repo_id, const std::string& file);

// Bounds of one download, read from the environment on every download:
// LIBVOREL_CONNECT_TIMEOUT (seconds to connect, default 30),
// LIBVOREL_LOW_SPEED_TIMEOUT (seconds under 1 byte per second before giving
// up, default 60; it covers a server that never answers), and
// LIBVOREL_MAX_DOWNLOAD_SIZE (bytes, default 64 GiB; a larger announced size is
// refused before the body). Unset, empty, malformed or non-positive values
// give the default.
struct DownloadLimits {
    long connect_timeout_s = 30;
    long low_speed_timeout_s = 60;
    int64_t max_bytes = int64_t{64} << 30;
};
DownloadLimits download_limits();
inline constexpr int kMaxRedirects = 10;

// libcurl callbacks (public for tests).
// Appends to a DownloadSink; a short count (which stops libcurl) once the body
// passes the sink's limit or the file cannot be written.
struct DownloadSink {
    std::FILE* file = nullptr;
    int64_t written = 0;
    int64_t max_bytes = 0;
};
size_t write_callback(void* data, size_t size, size_t count, void* sink);
int progress_callback(void* relay, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

// Fetches one repository file into dest_path through a temporary file private
// to this call, then renames it into place. True when dest_path now holds the
// complete file; reports no error text.
bool download_hf_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                      DownloadProgressFn progress, void* user);

// Makes the model file, the four optional tokenizer/config files and the
// additional files (NULL-terminated list or NULL) present; returns the model
// directory. Throws Error with the failure's message.
std::string ensure_model(const std::string& repo_id, const std::string& model_file,
                         const char* const* additional_files, const std::string& cache_dir, bool show_progress,
                         bool offline);

// Catalogue row lookup + ensure_model with the resolved cache directory.
std::string ensure_model_by_kind(int model, vorel_model_kind_t kind, const char* cache_dir, bool show_progress,
                                 bool offline);

// The "\rDownloading... %.1f%%" printer of ensure_model.
void downloading_progress(float fraction, void* user);

}  // namespace vorel::detail
