// GGUF references resolved offline by vorel_resolve_gguf_path and looked up
// by vorel_find_gguf_model: local paths, table names, hub URLs and
// "<repository>/<file>" forms, against a cache below the scratch directory.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {
std::string cache;
unsigned long runs = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cache = fuzzsupport::make_dir("cache");
    // One cached file, so that some references resolve.
    std::filesystem::create_directories(cache + "/models--org-repo");
    fuzzsupport::write_file(cache + "/models--org-repo/model.gguf", "GGUF");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string spec(reinterpret_cast<const char*>(data), size);  // stops at a NUL for the library
    vorel_find_gguf_model(spec.c_str());
    char* path = nullptr;
    if (vorel_resolve_gguf_path(spec.c_str(), cache.c_str(), 1, &path) == VOREL_OK) {
        if (path == nullptr) std::abort();
        // A resolved reference stays inside the cache or names an existing file.
        const std::string resolved = path;
        if (resolved.rfind(cache + "/", 0) != 0 && !std::filesystem::exists(resolved)) std::abort();
    }
    vorel_free_string(path);
    // Offline misses may leave directories behind; keep the cache small.
    if (++runs % 4096 == 0) {
        for (const auto& entry : std::filesystem::directory_iterator(cache)) {
            if (entry.path().filename() != "models--org-repo") std::filesystem::remove_all(entry.path());
        }
    }
    return 0;
}
