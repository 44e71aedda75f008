#include "tune/tune_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include <cjson/cJSON.h>

#include "frame/error.h"
#include "frame/file_lock.h"
#include "frame/model_files.h"
#include "tune/autotune_files.h"

namespace fs = std::filesystem;

namespace vorel::detail {

namespace {

constexpr int kSchemaVersion = 2;

struct DeleteJson {
    void operator()(cJSON* item) const noexcept { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, DeleteJson>;

struct FreeText {
    void operator()(char* text) const noexcept { cJSON_free(text); }
};

// cJSON reports allocation failures as null results.
template <typename T>
T* need(T* item) {
    if (item == nullptr) throw std::bad_alloc();
    return item;
}

// Fixed-size fields need not be terminated: never read past their end.
template <std::size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

enum class FileRead { kRead, kRefused, kUnparsable };

// A missing or empty file reads as an empty object, as does (kUnparsable) one
// that is not a JSON object. kRefused (root untouched) when the file exists
// but is refused: not a regular file, past the size limit, or unreadable.
FileRead read_root(const std::string& path, Json& root) {
    std::string text;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
        try {
            text = read_file_to_string(path, kMaxTuneFileBytes);
        } catch (const Error&) {
            return FileRead::kRefused;
        }
    }
    root.reset(text.empty() ? nullptr : cJSON_ParseWithLength(text.data(), text.size()));
    if (cJSON_IsObject(root.get())) return FileRead::kRead;
    root.reset(need(cJSON_CreateObject()));
    return text.empty() ? FileRead::kRead : FileRead::kUnparsable;
}

// Moves an unparsable file to "<path>.unreadable-<UTC time>" (a counter added
// when that name is taken) so that no saved entry is lost unnoticed.
bool keep_aside(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32];
    if (gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
        return false;
    }
    for (int n = 0; n < 1000; ++n) {
        const std::string aside =
            path + ".unreadable-" + stamp + (n == 0 ? std::string() : "-" + std::to_string(n));
        // link refuses an existing name, where rename would replace it.
        if (::link(path.c_str(), aside.c_str()) == 0) return ::unlink(path.c_str()) == 0;
        if (errno != EEXIST) return false;
    }
    return false;
}

int int_member(const cJSON* object, const char* name, int absent) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valueint : absent;
}

float float_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? static_cast<float>(item->valuedouble) : 0.0f;
}

void add_number(cJSON* object, const char* name, double value) { need(cJSON_AddNumberToObject(object, name, value)); }

void add_string(cJSON* object, const char* name, const std::string& value) {
    need(cJSON_AddStringToObject(object, name, value.c_str()));
}

Json entry_to_json(const vorel_tune_cache_entry_t& entry) {
    Json object(need(cJSON_CreateObject()));
    cJSON* o = object.get();
    add_number(o, "schema_version", kSchemaVersion);
    add_string(o, "model", field(entry.model));
    add_string(o, "backend", field(entry.backend));
    add_number(o, "dim", entry.dim);
    add_number(o, "best_idx", entry.best_idx);
    cJSON* configs = need(cJSON_AddArrayToObject(o, "configs"));
    // A count outside 0..16 would read past the array.
    const int count = std::clamp<int>(entry.config_count, 0, VOREL_TUNE_CACHE_MAX_CONFIGS);
    for (int i = 0; i < count; ++i) {
        const vorel_tune_config_t& c = entry.configs[i];
        Json element(need(cJSON_CreateObject()));
        add_number(element.get(), "sessions", c.sessions);
        add_number(element.get(), "threads", c.threads);
        add_number(element.get(), "batch_size", c.batch_size);
        add_number(element.get(), "throughput", c.throughput);
        add_number(element.get(), "latency_p50", c.latency_p50);
        add_number(element.get(), "latency_p95", c.latency_p95);
        if (!cJSON_AddItemToArray(configs, element.get())) throw std::bad_alloc();
        element.release();
    }
    add_string(o, "cpu", field(entry.hardware.cpu));
    add_string(o, "os", field(entry.hardware.os));
    add_string(o, "libvorel", field(entry.software.library_version));
    add_string(o, "llama_cpp", field(entry.software.llama_cpp_version));
    add_string(o, "quantization", field(entry.quantization));
    return object;
}

// Puts item under key, in place of an existing member; any further member of
// the same name (a hand-edited file) is dropped so the key stays unique.
void store_member(cJSON* root, const std::string& key, Json item) {
    cJSON* placed = item.get();
    const bool present = cJSON_GetObjectItemCaseSensitive(root, key.c_str()) != nullptr;
    const bool ok = present ? cJSON_ReplaceItemInObjectCaseSensitive(root, key.c_str(), placed)
                            : cJSON_AddItemToObject(root, key.c_str(), placed);
    if (!ok) throw std::bad_alloc();
    item.release();
    for (cJSON* member = root->child; member != nullptr;) {
        cJSON* next = member->next;
        if (member != placed && member->string != nullptr && key == member->string)
            cJSON_Delete(cJSON_DetachItemViaPointer(root, member));
        member = next;
    }
}

}  // namespace

uint64_t tune_cache_hash(const std::string& bytes) noexcept {
    uint64_t hash = 0x14650FB0739D0383ULL;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001B3ULL;
    };
    for (const char c : bytes) mix(static_cast<unsigned char>(c));
    mix(0);
    return hash;
}

std::string tune_cache_key(const vorel_hardware_info_t* hw, const vorel_software_info_t* sw, const char* model,
                           const char* backend) {
    const std::string unknown = "unknown";
    const std::string text = (hw != nullptr ? field(hw->cpu) : unknown) + "|" +
                             (hw != nullptr ? field(hw->os) : unknown) + "|" +
                             (sw != nullptr ? field(sw->library_version) : unknown) + "|" +
                             (sw != nullptr ? field(sw->llama_cpp_version) : unknown) + "|" +
                             (model != nullptr ? model : unknown) + "|" + (backend != nullptr ? backend : unknown);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, tune_cache_hash(text));
    return hex;
}

const std::string& tune_cache_path() {
    static const std::string path = autotune_cache_dir() + "/tune_cache.json";
    return path;
}

vorel_status_t load_tune_cache_entry(const std::string& path, const std::string& key, vorel_tune_cache_entry_t& out) {
    Json root;
    if (read_root(path, root) == FileRead::kRefused) return VOREL_ERR_CACHE_MISS;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key.c_str());
    if (!cJSON_IsObject(item)) return VOREL_ERR_CACHE_MISS;

    // Built aside so *out is only written once the entry is complete.
    vorel_tune_cache_entry_t entry;
    std::memset(&entry, 0, sizeof entry);
    entry.schema_version = int_member(item, "schema_version", kSchemaVersion);
    entry.best_idx = int_member(item, "best_idx", 0);
    const cJSON* configs = cJSON_GetObjectItemCaseSensitive(item, "configs");
    if (cJSON_IsArray(configs)) {
        const int count = std::min(cJSON_GetArraySize(configs), VOREL_TUNE_CACHE_MAX_CONFIGS);
        const cJSON* c = configs->child;
        for (int i = 0; i < count && c != nullptr; ++i, c = c->next) {
            vorel_tune_config_t& config = entry.configs[entry.config_count++];
            config.sessions = int_member(c, "sessions", 0);
            config.threads = int_member(c, "threads", 0);
            config.batch_size = int_member(c, "batch_size", 0);
            config.throughput = float_member(c, "throughput");
            config.latency_p50 = float_member(c, "latency_p50");
            config.latency_p95 = float_member(c, "latency_p95");
        }
    }
    // As the setter does, an index outside the configurations is not taken.
    if (entry.best_idx < 0 || entry.best_idx >= entry.config_count) entry.best_idx = 0;
    out = entry;
    return VOREL_OK;
}

vorel_status_t save_tune_cache_entry(const std::string& path, const vorel_tune_cache_entry_t& entry) {
    const std::string key = tune_cache_key(&entry.hardware, &entry.software, field(entry.model).c_str(),
                                           field(entry.backend).c_str());
    std::error_code ec;
    const fs::path dir = fs::path(path).parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec) return VOREL_ERR_IO;
    sweep_stale_temp_files(dir.string());

    // Read, merge and replace under one lock, so that saves of other threads
    // and processes are merged in rather than overwritten.
    try {
        const FileLock lock(path + ".lock");
        Json root;
        switch (read_root(path, root)) {
            case FileRead::kRead: break;
            // Left alone rather than replaced by a file holding only this entry.
            case FileRead::kRefused: return VOREL_ERR_IO;
            case FileRead::kUnparsable:
                if (!keep_aside(path)) return VOREL_ERR_IO;
                break;
        }
        store_member(root.get(), key, entry_to_json(entry));
        const std::unique_ptr<char, FreeText> text(cJSON_Print(root.get()));
        if (!text) return VOREL_ERR_IO;
        return replace_file_atomically(path, text.get()) ? VOREL_OK : VOREL_ERR_IO;
    } catch (const Error&) {
        return VOREL_ERR_IO;  // the lock file cannot be made: neither can the file
    }
}

vorel_status_t remove_tune_cache(const std::string& path) noexcept {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return VOREL_OK;
    return VOREL_ERR_IO;
}

}  // namespace vorel::detail
