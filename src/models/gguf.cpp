/*
 * Decides which names count as GGUF files, finds GGUF catalogue rows by name, splits hub file
 * URLs, and turns a GGUF reference into a local file path. resolve_gguf_path tries, in order, an
 * existing local file, an http(s) URL on the hub host, a table row whose URL splits, and finally a
 * "repo/file" pair. Each remote route ends in ensure_gguf_model, which checks the names, claims
 * the cache folder for the repository, and lets ensure_hub_file use or fetch the file.
 * gguf_download_progress is the bar that ensure_gguf_model hands to the download when progress is
 * asked for.
 */
#include "models/gguf.h"

#include <cctype>
#include <cstdio>

#include "frame/error.h"
#include "models/hub.h"

namespace vorel::detail {

namespace {

// The string is taken by value, so the caller's string is untouched; the cast to unsigned char
// keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// How each GgufName case reads a name; indexed by GgufName.
struct GgufNameRule {
    // any_case lower-cases the name's last five characters before comparing them with ".gguf".
    bool any_case;
    // bare_suffix_counts lets a name that is exactly ".gguf" count as a GGUF name.
    bool bare_suffix_counts;
    // file_name_only tests only what follows the last "/".
    bool file_name_only;
};
// The rows are indexed by the GgufName value, so their order must match the enum's declaration
// order.
constexpr GgufNameRule kGgufNameRules[] = {
    {false, false, false},  // kTextPath
    {true, true, false},    // kRerankerPath
    {true, false, false},   // kLocalReference
    {false, false, true},   // kScannedFile
};

}  // namespace

bool is_gguf_name(std::string_view path, GgufName name) noexcept {
    static constexpr std::string_view kSuffix = ".gguf";
    const GgufNameRule& rule = kGgufNameRules[static_cast<int>(name)];
    if (rule.file_name_only) {
        const size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    }
    // With kTextPath, ".gguf" fails here because bare names do not count, while "a.gguf" passes on
    // to the suffix check. With kRerankerPath, ".gguf" passes.
    if (path.size() < kSuffix.size() || (path.size() == kSuffix.size() && !rule.bare_suffix_counts)) return false;
    const std::string_view tail = path.substr(path.size() - kSuffix.size());
    for (size_t k = 0; k < kSuffix.size(); ++k) {
        // With kTextPath, "m.GGUF" fails at the first differing letter; with kRerankerPath or
        // kLocalReference it matches.
        const char c = rule.any_case ? static_cast<char>(std::tolower(static_cast<unsigned char>(tail[k]))) : tail[k];
        if (c != kSuffix[k]) return false;
    }
    return true;
}

const vorel_gguf_model_info_t* find_gguf_model(const char* query) noexcept {
    if (query == nullptr) return nullptr;
    try {
        const std::string needle = lower(query);
        for (int i = 0; i < kGgufModelCount; ++i) {
            // The match is a substring test in either letter case and the first row in table order
            // wins; an empty query therefore matches row 0.
            if (lower(vorel__gguf_models[i].name).find(needle) != std::string::npos) return &vorel__gguf_models[i];
        }
    } catch (...) {
    }
    return nullptr;
}

bool split_hub_url(const std::string& url, std::string& repo_id, std::string& file) {
    size_t host_start;
    if (starts_with(url, "https://")) {
        host_start = 8;
    } else if (starts_with(url, "http://")) {
        host_start = 7;
    } else {
        return false;
    }
    // The host must be the hub's own, not merely appear somewhere in the URL.
    const size_t host_end = url.find('/', host_start);
    if (host_end == std::string::npos || lower(url.substr(host_start, host_end - host_start)) != kHubHost) {
        return false;
    }
    static const std::string kResolve = "/resolve/main/";
    const size_t resolve = url.find(kResolve, host_end);
    if (resolve == std::string::npos || resolve <= host_end + 1) return false;
    repo_id = url.substr(host_end + 1, resolve - host_end - 1);
    file = url.substr(resolve + kResolve.size());
    // A URL ending right after "/resolve/main/" names no file and is refused.
    return !file.empty();
}

std::string ensure_gguf_model(const std::string& repo_id, const std::string& filename, const char* cache_dir,
                              bool show_progress, bool offline) {
    // Unsafe names throw before any folder is made or claimed.
    check_hub_paths(repo_id, filename);
    // An offline miss leaves no folder behind.
    const std::string model_dir = model_dir_for(get_cache_dir(cache_dir), repo_id);
    // The model folder is claimed (and created) only when online.
    claim_model_dir(model_dir, repo_id, !offline);
    const std::string local_path = model_dir + "/" + filename;
    const EnsuredFile got = ensure_hub_file(repo_id, filename, local_path, offline,
                                            show_progress ? gguf_download_progress : nullptr, nullptr);
    if (got.result.ok()) return local_path;
    // Offline, an absent file and a file that fails its download record get different messages;
    // online, any failure gives the hub's cause.
    if (offline && got.cached == CachedFile::kAbsent) {
        throw Error(VOREL_ERR_DOWNLOAD, "GGUF model not in cache (offline mode): " + local_path);
    }
    if (offline) {
        throw Error(VOREL_ERR_DOWNLOAD,
                    "GGUF model in cache does not match its download record (offline mode): " + local_path);
    }
    throw Error(VOREL_ERR_DOWNLOAD,
                "Failed to download GGUF model: " + repo_id + "/" + filename + ": " + got.result.cause);
}

std::string resolve_gguf_path(const std::string& spec, const char* cache_dir, bool offline) {
    // An existing local file given by the caller is used as is.
    if (is_gguf_name(spec, GgufName::kLocalReference) && file_exists(spec)) return spec;

    std::string repo_id, file;
    if (starts_with(spec, "http://") || starts_with(spec, "https://")) {
        // Whatever the scheme, the file is fetched from the configured hub base.
        if (!split_hub_url(spec, repo_id, file)) throw Error(VOREL_ERR_DOWNLOAD, "Unsupported GGUF URL: " + spec);
        // Neither the URL route nor the other remote routes ask for progress output.
        return ensure_gguf_model(repo_id, file, cache_dir, false, offline);
    }

    const vorel_gguf_model_info_t* row = find_gguf_model(spec.c_str());
    // A table row is used only when it has a URL that split_hub_url accepts; otherwise the spec
    // falls through to the "repo/file" form.
    if (row != nullptr && row->url != nullptr && split_hub_url(row->url, repo_id, file)) {
        return ensure_gguf_model(repo_id, file, cache_dir, false, offline);
    }

    const size_t slash = spec.find('/');
    // The slash may be neither first nor last. Only the first slash splits, so "org/repo/m.gguf"
    // gives repository "org" and file "repo/m.gguf".
    if (slash != std::string::npos && slash != 0 && slash + 1 != spec.size()) {
        return ensure_gguf_model(spec.substr(0, slash), spec.substr(slash + 1), cache_dir, false, offline);
    }
    throw Error(VOREL_ERR_INVALID_ARGUMENT, "Cannot resolve GGUF model: " + spec);
}

void gguf_download_progress(float fraction, void* /*user*/) {
    constexpr int kWidth = 40;
    // For example, fraction 0.5 fills 20 columns with '=' and puts '>' at column 20. At 1.0 all 40
    // columns are '=' and no '>' appears, since no column index reaches 40.
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
    bar[kWidth] = '\0';
    // The carriage return redraws the same terminal line, and a newline ends it once the fraction
    // reaches 1.
    std::fprintf(stderr, "\r[%s] %3.0f%%", bar, static_cast<double>(fraction) * 100.0);
    if (fraction >= 1.0f) std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

}  // namespace vorel::detail
