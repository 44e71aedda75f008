#include "models/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "frame/catalogue.h"
#include "frame/error.h"

namespace vorel::detail {

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// One download's link between libcurl's transfer information and the caller's
// callback. Repeats of the last report are dropped: libcurl calls again while
// idle and several times once the body is complete, and every report prints.
struct ProgressRelay {
    DownloadProgressFn callback = nullptr;
    void* user = nullptr;
    int64_t last_total = -1;
    int64_t last_now = -1;
};

// libcurl's global state is set up once, before the first easy handle, so that
// concurrent first downloads never race on it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A temporary name next to dest that no other download (thread or process) uses.
std::FILE* open_private_tmp(const std::string& dest, std::string& tmp_path) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp_path = dest + ".tmp." + std::to_string(static_cast<long>(::getpid())) + "." +
                   std::to_string(counter.fetch_add(1));
        const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::FILE* file = ::fdopen(fd, "wb");
            if (file == nullptr) {
                ::close(fd);
                ::unlink(tmp_path.c_str());
            }
            return file;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

long env_positive(const char* name, long fallback) {
    const char* text = non_empty_env(name);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > LONG_MAX) return fallback;
    return static_cast<long>(value);
}

bool is_hex_of(const std::string& path, size_t at, const char* lower_hex) {
    return at + 2 < path.size() && std::tolower(static_cast<unsigned char>(path[at + 1])) == lower_hex[0] &&
           std::tolower(static_cast<unsigned char>(path[at + 2])) == lower_hex[1];
}

bool is_optional_file(const std::string& file) {
    return file == "tokenizer.json" || file == "config.json" || file == "tokenizer_config.json" ||
           file == "special_tokens_map.json";
}

}  // namespace

std::string get_cache_dir(const char* explicit_dir) {
    if (explicit_dir != nullptr && explicit_dir[0] != '\0') return explicit_dir;
    if (const char* dir = non_empty_env("LIBVOREL_CACHE_DIR")) return dir;
    if (const char* dir = non_empty_env("MORVANE_CACHE_DIR")) return dir;
    if (const char* home = std::getenv("HOME")) return std::string(home) + "/.cache/libvorel";
    if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile) + "/.cache/libvorel";
    return "/tmp/.cache/libvorel";
}

std::string hub_base_url() {
    std::string base = kDefaultHubBase;
    if (const char* endpoint = non_empty_env("HF_ENDPOINT")) base = endpoint;
    // "https://mirror/" must not turn every request into "//owner/repo/...".
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string hub_file_url(const std::string& repo_id, const std::string& file) {
    return hub_base_url() + "/" + repo_id + "/resolve/main/" + file;
}

std::string model_dir_for(const std::string& cache_dir, const std::string& repo_id) {
    std::string folder = repo_id;
    for (char& c : folder) {
        if (c == '/') c = '-';
    }
    return cache_dir + "/models--" + folder;
}

bool file_exists(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_dirs(const std::string& path) noexcept {
    std::string prefix;
    prefix.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        prefix += path[i];
        if (path[i] != '/' && i + 1 != path.size()) continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

bool is_safe_hub_path(const std::string& path) noexcept {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const size_t len = end - start;
        if (len == 0) return false;
        if (len == 2 && path.compare(start, 2, "..") == 0) return false;
        if (len == 1 && path[start] == '.') return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '%') {
            for (const char* hex : {"2e", "2f", "5c", "25"}) {
                if (is_hex_of(path, i, hex)) return false;
            }
        }
    }
    return true;
}

void check_hub_paths(const std::string& repo_id, const std::string& file) {
    constexpr const char* kRule =
        " (absolute paths, empty, \".\" or \"..\" components, control characters and percent-encoded '.', '/', "
        "'\\' or '%' are not allowed)";
    if (!is_safe_hub_path(repo_id)) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid repository id: \"" + repo_id + "\"" + kRule);
    }
    if (!is_safe_hub_path(file)) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid repository file name: \"" + file + "\"" + kRule);
    }
}

DownloadLimits download_limits() {
    DownloadLimits limits;
    limits.connect_timeout_s = env_positive("LIBVOREL_CONNECT_TIMEOUT", limits.connect_timeout_s);
    limits.low_speed_timeout_s = env_positive("LIBVOREL_LOW_SPEED_TIMEOUT", limits.low_speed_timeout_s);
    limits.max_bytes = env_positive("LIBVOREL_MAX_DOWNLOAD_SIZE", static_cast<long>(limits.max_bytes));
    return limits;
}

size_t write_callback(void* data, size_t size, size_t count, void* sink) {
    auto* s = static_cast<DownloadSink*>(sink);
    const size_t bytes = size * count;
    // A body without a length (or a server ignoring its own) must not fill the disk.
    if (static_cast<uint64_t>(s->written) + bytes > static_cast<uint64_t>(s->max_bytes)) return 0;
    const size_t put = std::fwrite(data, 1, bytes, s->file);
    s->written += static_cast<int64_t>(put);
    return put;
}

int progress_callback(void* relay, int64_t dltotal, int64_t dlnow, int64_t /*ultotal*/, int64_t /*ulnow*/) {
    auto* r = static_cast<ProgressRelay*>(relay);
    if (r == nullptr || r->callback == nullptr || dltotal <= 0) return 0;
    if (dltotal == r->last_total && dlnow == r->last_now) return 0;
    r->last_total = dltotal;
    r->last_now = dlnow;
    r->callback(static_cast<float>(dlnow) / static_cast<float>(dltotal), r->user);
    return 0;
}

bool download_hf_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                      DownloadProgressFn progress, void* user) {
    if (!is_safe_hub_path(repo_id) || !is_safe_hub_path(file)) return false;
    const std::string url = hub_file_url(repo_id, file);

    const size_t slash = dest_path.rfind('/');
    if (slash != std::string::npos) make_dirs(dest_path.substr(0, slash));

    // Each download owns its temporary file, so two downloads of the same file
    // (threads or processes) never write into each other's bytes; the last
    // complete one is renamed into place atomically.
    std::string tmp_path;
    std::FILE* out = open_private_tmp(dest_path, tmp_path);
    if (out == nullptr) return false;

    init_curl_once();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::fclose(out);
        ::unlink(tmp_path.c_str());
        return false;
    }

    const DownloadLimits limits = download_limits();
    DownloadSink sink{out, 0, limits.max_bytes};
    ProgressRelay relay;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
    // Also ends a server that accepts the request and then never answers.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_timeout_s);
    // An announced length past the limit is refused before the body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // A redirect may only lead to another web address, never to a local file or
    // another protocol.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The receive buffer of the curl tool: larger writes, fewer calls per byte.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 102400L);
    if (progress != nullptr) {
        relay.callback = progress;
        relay.user = user;
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &relay);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    // A body that ends before the length the server announced is incomplete.
    curl_off_t announced = -1;
    const bool complete = rc == CURLE_OK &&
                          curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                          (announced < 0 || announced == sink.written);
    curl_easy_cleanup(curl);
    // A write error can surface only when the last buffered bytes are flushed.
    const bool closed = std::fclose(out) == 0;

    if (!complete || !closed || std::rename(tmp_path.c_str(), dest_path.c_str()) != 0) {
        ::unlink(tmp_path.c_str());
        return false;
    }
    return true;
}

void downloading_progress(float fraction, void* /*user*/) {
    std::fprintf(stderr, "\rDownloading... %.1f%%", static_cast<double>(fraction) * 100.0);
    if (fraction >= 1.0f) std::fprintf(stderr, "\n");
}

std::string ensure_model(const std::string& repo_id, const std::string& model_file,
                         const char* const* additional_files, const std::string& cache_dir, bool show_progress,
                         bool offline) {
    std::vector<std::string> files = {model_file, "tokenizer.json", "config.json", "tokenizer_config.json",
                                      "special_tokens_map.json"};
    for (const char* const* extra = additional_files; extra != nullptr && *extra != nullptr; ++extra) {
        files.emplace_back(*extra);
    }
    for (const std::string& file : files) check_hub_paths(repo_id, file);

    // Folders are made by the downloads themselves, so an offline miss leaves none behind.
    const std::string model_dir = model_dir_for(cache_dir, repo_id);

    const DownloadProgressFn callback = show_progress ? downloading_progress : nullptr;
    for (const std::string& file : files) {
        const std::string local_path = model_dir + "/" + file;
        if (file_exists(local_path)) continue;
        const bool optional = is_optional_file(file);
        if (offline) {
            if (optional) continue;
            throw Error(VOREL_ERR_DOWNLOAD, "Model file not in cache (offline mode): " + local_path);
        }
        if (!download_hf_file(repo_id, file, local_path, callback, nullptr) && !optional) {
            throw Error(VOREL_ERR_DOWNLOAD, "Failed to download: " + repo_id + "/" + file);
        }
    }
    return model_dir;
}

std::string ensure_model_by_kind(int model, vorel_model_kind_t kind, const char* cache_dir, bool show_progress,
                                 bool offline) {
    if (catalogue_of(kind).rows == nullptr) {
        throw Error(VOREL_ERR_DOWNLOAD, "Unknown model type in download manager");
    }
    const vorel_model_info_t* row = catalogue_row(kind, model);
    if (row == nullptr) throw Error(VOREL_ERR_DOWNLOAD, "Unknown model enum: " + std::to_string(model));
    return ensure_model(row->model_code, row->model_file, vorel__get_additional_files(model, kind),
                        get_cache_dir(cache_dir), show_progress, offline);
}

}  // namespace vorel::detail
