#include "models/hub.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "frame/error.h"
#include "frame/file_lock.h"
#include "tune/autotune_files.h"

namespace vorel::detail {

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// One download's link between libcurl's transfer information and the caller's
// callback. Repeats of the last report are dropped: libcurl calls again while
// idle and several times once the body is complete, and every report prints.
// A resumed download reports the whole file: `offset` bytes were already there.
struct ProgressRelay {
    DownloadProgressFn callback = nullptr;
    void* user = nullptr;
    int64_t offset = 0;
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

std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The bookkeeping files of one downloaded file (see hub.h).
struct Bookkeeping {
    std::string dir, record, lock, part;
};

Bookkeeping bookkeeping_for(const std::string& dest) {
    const size_t slash = dest.rfind('/');
    const std::string dir = (slash == std::string::npos ? "" : dest.substr(0, slash + 1)) + kBookkeepingDir;
    const std::string base = dir + "/" + (slash == std::string::npos ? dest : dest.substr(slash + 1));
    return {dir, base + ".meta", base + ".lock", base + ".part"};
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr) throw std::bad_alloc();
        reset();
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, digest, &size);
        static const char* kDigits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += kDigits[digest[i] >> 4];
            text += kDigits[digest[i] & 15];
        }
        return text;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Feeds the first `limit` bytes of a file (all when negative) into hash.
bool hash_file(const std::string& path, Sha256& hash, int64_t limit) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) return false;
    std::vector<char> buffer(1 << 20);
    int64_t left = limit < 0 ? INT64_MAX : limit;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
        const size_t got = std::fread(buffer.data(), 1, want, in.get());
        hash.update(buffer.data(), got);
        left -= static_cast<int64_t>(got);
        if (got < want) return limit < 0 && !std::ferror(in.get());
    }
    return true;
}

// What the hub says a file is. Any field may be unknown.
struct HubIdentity {
    int64_t size = -1;
    std::string sha256;  // 64 lowercase hex digits
    std::string etag;

    bool known() const { return size >= 0 || !sha256.empty() || !etag.empty(); }
};

// Two descriptions of the same file agree on every field both know.
bool same_file(const HubIdentity& a, const HubIdentity& b) {
    return (a.size < 0 || b.size < 0 || a.size == b.size) &&
           (a.sha256.empty() || b.sha256.empty() || a.sha256 == b.sha256) &&
           (a.etag.empty() || b.etag.empty() || a.etag == b.etag);
}

// The SHA-256 an ETag stands for: hub LFS files carry their content's SHA-256
// (quoted, sometimes weak); other ETags (git blob ids, CDN tags) name none.
std::string sha256_of_etag(std::string etag) {
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    if (etag.size() != 64) return "";
    for (char& c : etag) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return etag;
}

// The download record beside a file (<dir>/.vorel/<name>.meta).
struct FileRecord {
    bool complete = false;  // false: describes the ".part" of an unfinished download
    HubIdentity hub;        // size is the file's length once complete
    int64_t mtime_sec = 0, mtime_nsec = 0;
};

enum class RecordRead { kMissing, kBad, kRead };

RecordRead read_record(const std::string& path, FileRecord& record) {
    std::string text;
    if (!read_result_file(path, text)) return RecordRead::kMissing;
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!cJSON_IsObject(root.get())) return RecordRead::kBad;
    const auto number = [&](const char* name, int64_t absent) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        return cJSON_IsNumber(item) ? static_cast<int64_t>(item->valuedouble) : absent;
    };
    const auto string = [&](const char* name) {
        const char* value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), name));
        return std::string(value != nullptr ? value : "");
    };
    record.complete = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "complete"));
    record.hub.size = number("size", -1);
    record.hub.sha256 = string("sha256");
    record.hub.etag = string("etag");
    record.mtime_sec = number("mtime_sec", 0);
    record.mtime_nsec = number("mtime_nsec", 0);
    return RecordRead::kRead;
}

bool write_record(const std::string& path, const FileRecord& record) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_CreateObject(), cJSON_Delete);
    if (!root) return false;
    cJSON* o = root.get();
    bool ok = cJSON_AddBoolToObject(o, "complete", record.complete) != nullptr &&
              cJSON_AddNumberToObject(o, "size", static_cast<double>(record.hub.size)) != nullptr;
    if (ok && !record.hub.sha256.empty()) ok = cJSON_AddStringToObject(o, "sha256", record.hub.sha256.c_str());
    if (ok && !record.hub.etag.empty()) ok = cJSON_AddStringToObject(o, "etag", record.hub.etag.c_str());
    if (ok && record.complete) {
        ok = cJSON_AddNumberToObject(o, "mtime_sec", static_cast<double>(record.mtime_sec)) != nullptr &&
             cJSON_AddNumberToObject(o, "mtime_nsec", static_cast<double>(record.mtime_nsec)) != nullptr;
    }
    if (!ok) return false;
    std::unique_ptr<char, void (*)(void*)> text(cJSON_Print(o), cJSON_free);
    return text && replace_file_atomically(path, text.get());
}

// Headers of every response of one request (redirects included).
struct ResponseInfo {
    long status = 0;                // of the latest response
    int64_t content_length = -1;    // of the latest response
    bool chunked = false;           // of the latest response
    int64_t range_start = -1, range_total = -1;  // Content-Range of the latest response
    std::string first_etag;         // the first ETag: the hub's own answer
    std::string linked_etag;        // X-Linked-Etag of any response
    int64_t linked_size = -1;       // X-Linked-Size of any response

    HubIdentity identity() const {
        HubIdentity id;
        id.size = linked_size >= 0 ? linked_size : status == 206 ? range_total : content_length;
        id.etag = !linked_etag.empty() ? linked_etag : first_etag;
        id.sha256 = sha256_of_etag(linked_etag);
        if (id.sha256.empty()) id.sha256 = sha256_of_etag(first_etag);
        return id;
    }
};

bool parse_int64(const std::string& text, int64_t& value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

size_t header_callback(char* data, size_t size, size_t count, void* state) {
    auto* info = static_cast<ResponseInfo*>(state);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        const size_t space = line.find(' ');
        info->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        info->content_length = info->range_start = info->range_total = -1;
        info->chunked = false;
        return bytes;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return bytes;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = colon + 1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string value = line.substr(at);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();

    if (name == "content-length") {
        if (!parse_int64(value, info->content_length)) info->content_length = -1;
    } else if (name == "transfer-encoding") {
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        info->chunked = lower.find("chunked") != std::string::npos;
    } else if (name == "content-range") {
        // "bytes <first>-<last>/<total or *>"
        int64_t first = -1, total = -1;
        const size_t dash = value.find('-'), slash = value.find('/');
        if (value.rfind("bytes ", 0) == 0 && dash != std::string::npos && slash != std::string::npos &&
            parse_int64(value.substr(6, dash - 6), first)) {
            info->range_start = first;
            if (parse_int64(value.substr(slash + 1), total)) info->range_total = total;
        }
    } else if (name == "etag") {
        if (info->first_etag.empty()) info->first_etag = value;
    } else if (name == "x-linked-etag") {
        info->linked_etag = value;
    } else if (name == "x-linked-size") {
        if (!parse_int64(value, info->linked_size)) info->linked_size = -1;
    }
    return bytes;
}

// One request's body on its way into the part file.
struct Transfer {
    std::FILE* file = nullptr;
    std::string record_path;     // where the part's description goes (empty: none, no resume)
    int64_t offset = 0;          // bytes of an earlier download the request continues
    HubIdentity resumed;         // what those bytes were part of
    int64_t written = 0;         // bytes of this request's body
    int64_t max_bytes = 0;
    bool hashing = false;
    Sha256 hash;
    ResponseInfo info;
    ProgressRelay relay;
    bool started = false;
    bool restart = false;        // the hub answered the range with something else
    int write_errno = 0;
    bool over_limit = false;

    // Called at the first body byte, when the final response's headers are in.
    bool begin() {
        started = true;
        const HubIdentity hub = info.identity();
        if (info.status == 206) {
            if (offset == 0 || info.range_start != offset || !same_file(resumed, hub)) {
                restart = true;
                return false;
            }
        } else if (offset > 0) {
            // The whole file again (ranges not honoured): start the part over.
            if (std::fflush(file) != 0 || ::ftruncate(::fileno(file), 0) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
                write_errno = errno;
                return false;
            }
            offset = 0;
            hash.reset();
        }
        relay.offset = offset;
        hashing = !hub.sha256.empty();
        if (!record_path.empty()) {
            if (hub.known()) {
                FileRecord partial;
                partial.hub = hub;
                write_record(record_path, partial);  // without it the part is only not resumable
            } else {
                ::unlink(record_path.c_str());
            }
        }
        return true;
    }
};

size_t write_callback(void* data, size_t size, size_t count, void* state) {
    auto* t = static_cast<Transfer*>(state);
    if (!t->started && !t->begin()) return 0;
    const size_t bytes = size * count;
    // A body without a length (or a server ignoring its own) must not fill the disk.
    if (static_cast<uint64_t>(t->offset + t->written) + bytes > static_cast<uint64_t>(t->max_bytes)) {
        t->over_limit = true;
        return 0;
    }
    const size_t put = std::fwrite(data, 1, bytes, t->file);
    if (put < bytes) t->write_errno = errno != 0 ? errno : EIO;
    if (t->hashing) t->hash.update(data, put);
    t->written += static_cast<int64_t>(put);
    return put;
}

// Failures after which the bytes so far are still good to resume from.
bool is_interrupted_transfer(CURLcode rc) {
    return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT ||
           rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR;
}

HubFileResult failure(std::string cause) { return {HubFileResult::kFailed, std::move(cause)}; }

// Removes ".part" files in a bookkeeping folder that nobody has written for a
// day (a live download writes continuously), with their descriptions.
void sweep_abandoned_parts(const std::string& bookkeeping_dir) noexcept {
    DIR* listing = ::opendir(bookkeeping_dir.c_str());
    if (listing == nullptr) return;
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
        const std::string path = bookkeeping_dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime <= kStaleTempSeconds) continue;
        ::unlink(path.c_str());
    }
    ::closedir(listing);
    sweep_stale_temp_files(bookkeeping_dir);
}

// One request for the file; `retry` is set when it should be asked again
// from its first byte.
HubFileResult transfer_once(const std::string& url, const std::string& dest, const Bookkeeping& files,
                            bool locked, bool allow_resume, DownloadProgressFn progress, void* user, bool& retry) {
    retry = false;
    auto transfer = std::make_unique<Transfer>();
    Transfer& t = *transfer;
    std::string tmp_path;
    if (locked) {
        // The lock makes the part file this process's alone.
        tmp_path = files.part;
        t.record_path = files.record;
        FileRecord earlier;
        struct stat st {};
        if (allow_resume && ::stat(tmp_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            read_record(files.record, earlier) == RecordRead::kRead && !earlier.complete && earlier.hub.known()) {
            t.offset = st.st_size;
            t.resumed = earlier.hub;
            if (!earlier.hub.sha256.empty() && !hash_file(tmp_path, t.hash, t.offset)) t.offset = 0;
        }
        if (t.offset == 0) t.hash.reset();
        const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (t.offset > 0 ? O_APPEND : O_TRUNC),
                              0644);
        t.file = fd < 0 ? nullptr : ::fdopen(fd, "ab");
        if (fd >= 0 && t.file == nullptr) ::close(fd);
    } else {
        t.file = open_private_tmp(dest, tmp_path);
    }
    if (t.file == nullptr) return failure("cannot create " + tmp_path + ": " + system_error_text(errno));

    init_curl_once();
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        std::fclose(t.file);
        if (!locked) ::unlink(tmp_path.c_str());
        return failure("cannot create a libcurl handle");
    }
    CURL* curl = handle.get();
    const DownloadLimits limits = download_limits();
    t.max_bytes = limits.max_bytes;
    char error_text[CURL_ERROR_SIZE] = "";
    const std::string range = std::to_string(t.offset) + "-";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t.info);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
    // Also ends a server that accepts the request and then never answers.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_timeout_s);
    // An announced length past the limit is refused before the body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes - t.offset));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // A redirect may only lead to another web address, never to a local file or
    // another protocol.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The receive buffer of the curl tool: larger writes, fewer calls per byte.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 102400L);
    // Unlike CURLOPT_RESUME_FROM, a plain range accepts a 200 answer: the
    // server then sends the whole file and the part starts over.
    if (t.offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (progress != nullptr) {
        t.relay.callback = progress;
        t.relay.user = user;
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t.relay);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    handle.reset();
    // A write error can surface only when the last buffered bytes are flushed.
    const bool flushed = std::fflush(t.file) == 0;
    if (!flushed && t.write_errno == 0) t.write_errno = errno;
    const bool closed = std::fclose(t.file) == 0;
    if (!closed && t.write_errno == 0) t.write_errno = errno;

    const int64_t total = t.offset + t.written;
    const HubIdentity hub = t.info.identity();
    if (!t.started) t.hashing = !hub.sha256.empty();  // an empty body: the hash of nothing
    std::string cause;
    bool keep_part = false;
    if (t.restart || (rc == CURLE_HTTP_RETURNED_ERROR && status == 416 && t.offset > 0)) {
        retry = t.offset > 0;
        cause = t.offset > 0 ? "the hub did not continue the interrupted download"
                             : "the hub answered a request for the whole file with a part of it";
    } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
        cause = "HTTP status " + std::to_string(status);
    } else if (t.write_errno != 0) {
        cause = "cannot write " + tmp_path + ": " + system_error_text(t.write_errno);
    } else if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
        cause = "the file passes the download size limit of " + std::to_string(limits.max_bytes) +
                " bytes (LIBVOREL_MAX_DOWNLOAD_SIZE)";
    } else if (rc != CURLE_OK) {
        cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
        keep_part = locked && is_interrupted_transfer(rc) && t.started && hub.known() && total > 0;
    } else if (t.info.content_length < 0 && !t.info.chunked && t.info.linked_size < 0) {
        // A body that only ends when the connection closes cannot be told
        // from one that was cut.
        cause = "the hub sent no length (no Content-Length, chunked body or X-Linked-Size); received " +
                std::to_string(total) + " bytes";
    } else if (t.info.content_length >= 0 && t.written != t.info.content_length) {
        cause = "incomplete body: " + std::to_string(t.written) + " of " + std::to_string(t.info.content_length) +
                " bytes";
    } else if (hub.size >= 0 && total != hub.size) {
        cause = "received " + std::to_string(total) + " bytes, the hub gives the size as " + std::to_string(hub.size);
        retry = t.offset > 0;
    } else if (t.hashing && !hub.sha256.empty()) {
        const std::string got = t.hash.hex();
        if (got != hub.sha256) {
            cause = "SHA-256 " + got + " differs from the hub's " + hub.sha256;
            retry = t.offset > 0;
        }
    }

    if (cause.empty()) {
        // The record goes first: a crash before the rename leaves a record the
        // old file (if any) fails, never a new file without its record.
        struct stat st {};
        FileRecord record;
        record.complete = true;
        record.hub = hub;
        record.hub.size = total;
        if (::stat(tmp_path.c_str(), &st) == 0) {
            record.mtime_sec = st.st_mtim.tv_sec;
            record.mtime_nsec = st.st_mtim.tv_nsec;
        }
        if (!write_record(files.record, record) && locked) {
            cause = "cannot write the download record " + files.record;
        } else if (std::rename(tmp_path.c_str(), dest.c_str()) != 0) {
            cause = "cannot move " + tmp_path + " to " + dest + ": " + system_error_text(errno);
        } else {
            return {HubFileResult::kReady, ""};
        }
    }
    if (!keep_part) {
        ::unlink(tmp_path.c_str());
        // A file already at dest failed its record before this download: it
        // stays marked as unfinished.
        if (locked && !(file_exists(dest) && write_record(files.record, FileRecord{}))) {
            ::unlink(files.record.c_str());
        }
    }
    if (status == 404 && rc == CURLE_HTTP_RETURNED_ERROR) return {HubFileResult::kNotFound, cause};
    return failure(cause);
}

}  // namespace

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

int make_dirs(const std::string& path) noexcept {
    std::string prefix;
    prefix.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        prefix += path[i];
        if (path[i] != '/' && i + 1 != path.size()) continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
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
        if (path.compare(start, len, kBookkeepingDir) == 0) return false;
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
        "'\\' or '%' and the cache's own \".vorel\" folder are not allowed)";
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

int progress_callback(void* relay, int64_t dltotal, int64_t dlnow, int64_t /*ultotal*/, int64_t /*ulnow*/) {
    auto* r = static_cast<ProgressRelay*>(relay);
    if (r == nullptr || r->callback == nullptr || dltotal <= 0) return 0;
    if (dltotal == r->last_total && dlnow == r->last_now) return 0;
    r->last_total = dltotal;
    r->last_now = dlnow;
    r->callback(static_cast<float>(r->offset + dlnow) / static_cast<float>(r->offset + dltotal), r->user);
    return 0;
}

CachedFile check_cached_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return CachedFile::kAbsent;
    const Bookkeeping files = bookkeeping_for(path);
    FileRecord record;
    switch (read_record(files.record, record)) {
        case RecordRead::kMissing: return CachedFile::kUsable;
        case RecordRead::kBad: return CachedFile::kStale;
        case RecordRead::kRead: break;
    }
    if (!record.complete || (record.hub.size >= 0 && st.st_size != record.hub.size)) return CachedFile::kStale;
    if (st.st_mtim.tv_sec == record.mtime_sec && st.st_mtim.tv_nsec == record.mtime_nsec) return CachedFile::kUsable;
    // Changed since it was recorded: the checksum decides, when there is one.
    if (record.hub.sha256.empty()) return CachedFile::kUsable;
    Sha256 hash;
    if (!hash_file(path, hash, -1) || hash.hex() != record.hub.sha256) return CachedFile::kStale;
    record.mtime_sec = st.st_mtim.tv_sec;
    record.mtime_nsec = st.st_mtim.tv_nsec;
    write_record(files.record, record);  // a read-only cache hashes again next time
    return CachedFile::kUsable;
}

HubFileResult download_hub_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                                DownloadProgressFn progress, void* user) {
    if (!is_safe_hub_path(repo_id) || !is_safe_hub_path(file)) return failure("unsafe repository or file name");
    const std::string url = hub_file_url(repo_id, file);
    const Bookkeeping files = bookkeeping_for(dest_path);
    for (const std::string& dir : {parent_dir(dest_path), files.dir}) {
        if (const int err = make_dirs(dir)) return failure("cannot create directory " + dir + ": " + system_error_text(err));
    }
    sweep_stale_temp_files(parent_dir(dest_path));
    sweep_abandoned_parts(files.dir);

    std::unique_ptr<FileLock> lock;
    try {
        lock = std::make_unique<FileLock>(files.lock);
    } catch (const Error& e) {
        return failure(e.what());
    }
    // Another process may have fetched it while this one waited for the lock.
    FileRecord done;
    if (read_record(files.record, done) == RecordRead::kRead && done.complete &&
        check_cached_file(dest_path) == CachedFile::kUsable) {
        return {HubFileResult::kReady, ""};
    }
    bool retry = false;
    HubFileResult result = transfer_once(url, dest_path, files, lock->held(), true, progress, user, retry);
    if (retry) result = transfer_once(url, dest_path, files, lock->held(), false, progress, user, retry);
    return result;
}

bool download_hf_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                      DownloadProgressFn progress, void* user) {
    return download_hub_file(repo_id, file, dest_path, progress, user).ok();
}

EnsuredFile ensure_hub_file(const std::string& repo_id, const std::string& file, const std::string& dest_path,
                            bool offline, DownloadProgressFn progress, void* user) {
    EnsuredFile out;
    out.cached = check_cached_file(dest_path);
    if (out.cached == CachedFile::kUsable) {
        out.result.state = HubFileResult::kReady;
    } else if (offline) {
        out.result = failure(out.cached == CachedFile::kAbsent ? "not in the cache" : "fails its download record");
    } else {
        out.result = download_hub_file(repo_id, file, dest_path, progress, user);
    }
    return out;
}

void claim_model_dir(const std::string& model_dir, const std::string& repo_id, bool create) {
    const std::string dir = model_dir + "/" + kBookkeepingDir;
    const std::string path = dir + "/repository";
    const auto check = [&](const std::string& text) {
        std::string held = text;
        while (!held.empty() && (held.back() == '\n' || held.back() == '\r')) held.pop_back();
        if (held != repo_id) {
            throw Error(VOREL_ERR_DOWNLOAD, "Model cache folder " + model_dir + " holds repository \"" + held +
                                                "\", not \"" + repo_id +
                                                "\" (their folder names coincide); use another cache directory");
        }
    };
    std::string text;
    if (read_result_file(path, text)) return check(text);

    struct stat st {};
    if (!create && (::stat(model_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return;
    if (make_dirs(dir) != 0) return;  // the download that follows reports why
    // Written aside and linked into place: of two processes claiming the
    // folder for different repositories, exactly one wins.
    static std::atomic<unsigned long> counter{0};
    const std::string tmp = path + ".tmp." + std::to_string(static_cast<long>(::getpid())) + "." +
                            std::to_string(counter.fetch_add(1));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(tmp.c_str(), "wbx"), std::fclose);
    if (!out) return;
    const bool written = std::fputs((repo_id + "\n").c_str(), out.get()) >= 0 && std::fclose(out.release()) == 0;
    const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
    const int err = errno;
    ::unlink(tmp.c_str());
    if (!linked && written && err == EEXIST && read_result_file(path, text)) check(text);
}

void downloading_progress(float fraction, void* /*user*/) {
    std::fprintf(stderr, "\rDownloading... %.1f%%", static_cast<double>(fraction) * 100.0);
    if (fraction >= 1.0f) std::fprintf(stderr, "\n");
}

std::string ensure_model(const std::string& repo_id, const std::vector<std::string>& repository_files,
                         const std::string& cache_dir, bool show_progress, bool offline) {
    if (repository_files.empty()) throw Error(VOREL_ERR_DOWNLOAD, "No model file named for " + repo_id);
    // The optional tokenizer and configuration files come right after the
    // model file, before the external weights.
    std::vector<std::string> files = {repository_files.front(), "tokenizer.json", "config.json",
                                      "tokenizer_config.json", "special_tokens_map.json"};
    files.insert(files.end(), repository_files.begin() + 1, repository_files.end());
    for (const std::string& file : files) check_hub_paths(repo_id, file);

    // An offline miss leaves no folder behind.
    const std::string model_dir = model_dir_for(cache_dir, repo_id);
    claim_model_dir(model_dir, repo_id, !offline);

    const DownloadProgressFn callback = show_progress ? downloading_progress : nullptr;
    for (const std::string& file : files) {
        const std::string local_path = model_dir + "/" + file;
        const EnsuredFile got = ensure_hub_file(repo_id, file, local_path, offline, callback, nullptr);
        if (got.result.ok()) continue;
        // Only a file the hub does not have is absent; any other failure of an
        // optional file would surface later as a file that cannot be read.
        const bool optional = is_optional_file(file);
        if (offline) {
            if (got.cached == CachedFile::kAbsent) {
                if (optional) continue;
                throw Error(VOREL_ERR_DOWNLOAD, "Model file not in cache (offline mode): " + local_path);
            }
            throw Error(VOREL_ERR_DOWNLOAD,
                        "Model file in cache does not match its download record (offline mode): " + local_path);
        }
        if (optional && got.result.state == HubFileResult::kNotFound) continue;
        throw Error(VOREL_ERR_DOWNLOAD, "Failed to download: " + repo_id + "/" + file + ": " + got.result.cause);
    }
    return model_dir;
}

}  // namespace vorel::detail
