#include "frame/cache_root.h"

#include <cstdlib>

namespace vorel::detail {

namespace {

// A variable that names the directory itself, or a home directory below
// which the library's folder lies.
struct Source {
    const char* variable;
    bool is_home;
};

struct Rule {
    Source sources[4];  // in precedence order, ended by a null variable
    const char* below_home;
    const char* fallback;
};

// Indexed by CacheRoot.
constexpr Rule kRules[] = {
    {{{"LIBVOREL_CACHE_DIR", false}, {"MORVANE_CACHE_DIR", false}, {"HOME", true}, {"USERPROFILE", true}},
     "/.cache/libvorel",
     "/tmp/.cache/libvorel"},
    {{{"HOME", true}, {nullptr, false}}, "/.cache/libvorel/autotune", "./libvorel_autotune_cache"},
    {{{"USERPROFILE", true}, {"HOME", true}, {nullptr, false}}, "/.cache/libvorel", "./.cache/libvorel"},
};

}  // namespace

std::string cache_root(CacheRoot use, const char* explicit_dir) {
    if (explicit_dir != nullptr && explicit_dir[0] != '\0') return explicit_dir;
    const Rule& rule = kRules[static_cast<int>(use)];
    for (const Source& source : rule.sources) {
        if (source.variable == nullptr) break;
        const char* value = std::getenv(source.variable);
        if (value == nullptr) continue;
        if (source.is_home) return std::string(value) + rule.below_home;
        if (value[0] != '\0') return value;
    }
    return rule.fallback;
}

}  // namespace vorel::detail
