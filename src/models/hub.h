// Model cache directory, hub downloads and the files of one model repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/cache_root.h"
#include "vorel.h"

namespace vorel::detail {

// Reports the completed fraction (0.0 to 1.0) of one download.
using DownloadProgressFn = void (*)(float fraction, void* user);

// The hub answers every repository file below this base unless HF_ENDPOINT
// replaces it.
inline constexpr const char* kDefaultHubBase = "https://huggingface.co";
inline constexpr const char* kHubHost = "huggingface.co";
inline constexpr const char* kUserAgent = "libvorel/" VOREL_VERSION;

// The model cache: explicit_dir when given, else as cache_root(kModels) says.
inline std::string get_cache_dir(const char* explicit_dir) { return cache_root(CacheRoot::kModels, explicit_dir); }

// HF_ENDPOINT when set and not empty (trailing slashes dropped), else the default.
std::string hub_base_url();

// base + "/" + repo_id + "/resolve/main/" + file.
std::string hub_file_url(const std::string& repo_id, const std::string& file);

// cache_dir + "/models--" + repo_id with every "/" replaced by "-".
std::string model_dir_for(const std::string& cache_dir, const std::string& repo_id);

// True when path is (or links to) a regular file. Never throws.
bool file_exists(const std::string& path) noexcept;

// Creates path and its missing parents (mode 0755). Stops at the first
// failure and returns its errno (0 when path is a directory afterwards).
int make_dirs(const std::string& path) noexcept;

// True when a caller-given repository id or repository file path stays inside
// its folder: not absolute, no empty, "." or ".." component, no control
// character, and no percent-encoded '.', '/', '\\' or '%' (a server that
// decodes and normalises the path would otherwise serve another folder's file);
// and no ".vorel" component, the cache's bookkeeping folder.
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

// libcurl's transfer-information callback (public for tests).
int progress_callback(void* relay, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

// Bookkeeping of a downloaded file lives in a hidden ".vorel" folder beside it
// (repository paths with a ".vorel" component are refused, so no repository
// file can land there):
//   <dir>/.vorel/<name>.meta  what the download was checked against (size,
//                             SHA-256, ETag) and the file's mtime then
//   <dir>/.vorel/<name>.lock  flock'ed while one process downloads the file
//   <dir>/.vorel/<name>.part  the body so far; a later download resumes it
// and the model folder's "<model dir>/.vorel/repository" names the repository
// the folder holds.
inline constexpr const char* kBookkeepingDir = ".vorel";

// What a download or a check of the cache found; `cause` says why for the
// failures (a system error text, curl's, an HTTP status, a size or checksum).
struct HubFileResult {
    enum State { kReady, kNotFound, kFailed } state = kFailed;
    std::string cause;
    bool ok() const { return state == kReady; }
};

// Fetches one repository file into dest_path: under the file's lock, into its
// ".part" file (resumed with a Range request when an earlier download of the
// same hub file was cut), checked against every length and checksum the hub
// gave, recorded, then renamed into place. kNotFound only for an HTTP 404.
HubFileResult download_hub_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                                DownloadProgressFn progress, void* user);

// download_hub_file(...).ok(), for callers that need no cause.
bool download_hf_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                      DownloadProgressFn progress, void* user);

// State of a cached file: absent; usable (it passes its record, or it has no
// record: files cached before records existed, or placed there by hand); or
// stale (it fails its record: another size, another SHA-256 after a change,
// or a download of it was never finished).
enum class CachedFile { kAbsent, kUsable, kStale };
CachedFile check_cached_file(const std::string& path);

// Makes repo_id/file present at dest_path: a usable cached file is kept,
// anything else downloaded (kFailed with a cause when offline).
struct EnsuredFile {
    HubFileResult result;
    CachedFile cached = CachedFile::kAbsent;  // before any download
};
EnsuredFile ensure_hub_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                            bool offline, DownloadProgressFn progress, void* user);

// Checks that model_dir holds repo_id: another repository whose folder name
// is the same ("team/model-x" and "team-model/x") throws Error
// (VOREL_ERR_DOWNLOAD). A folder without a record gets one (when `create`,
// the folder is made first); a cache that cannot be written keeps none.
void claim_model_dir(const std::string& model_dir, const std::string& repo_id, bool create);

// Makes a model's repository files present in cache_dir's folder of repo_id
// and returns that folder: repository_files[0], the model file; then the four
// optional tokenizer/config files; then the rest of repository_files (external
// weights, required). Throws Error with the failure's message.
std::string ensure_model(const std::string& repo_id, const std::vector<std::string>& repository_files,
                         const std::string& cache_dir, bool show_progress, bool offline);

// The "\rDownloading... %.1f%%" printer of ensure_model.
void downloading_progress(float fraction, void* user);

}  // namespace vorel::detail
