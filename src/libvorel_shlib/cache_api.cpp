// The stand-alone embedding cache. These functions report by neutral values
// (NULL, 0, nothing done) and never write the error text.
#include <cstring>
#include <string>

#include "cache/cache_handle.h"
#include "frame/c_boundary.h"

using vorel::detail::guarded_value;
using vorel::detail::guarded_void;

extern "C" {

// memset zeroes every field, so ttl_seconds and any other field not set below starts at 0.
VOREL_API vorel_cache_config_t vorel_cache_config_default(void) {
    vorel_cache_config_t config;
    std::memset(&config, 0, sizeof config);
    config.max_entries = 4096;
    return config;
}

VOREL_API vorel_cache* vorel_cache_create(const vorel_cache_config_t* config) {
    // A capacity of zero is refused with NULL before anything is allocated.
    if (config == nullptr || config->max_entries == 0) return nullptr;
    return guarded_value<vorel_cache*>(nullptr, [&] { return new vorel_cache(config->max_entries, config->ttl_seconds); });
}

// delete on NULL does nothing, so freeing NULL is allowed.
VOREL_API void vorel_cache_free(vorel_cache* cache) { delete cache; }

VOREL_API void vorel_cache_clear(vorel_cache* cache) {
    if (cache != nullptr) guarded_void([&] { cache->clear(); });
}

VOREL_API size_t vorel_cache_size(vorel_cache* cache) {
    if (cache == nullptr) return 0;
    return guarded_value<size_t>(0, [&] { return cache->size(); });
}

VOREL_API size_t vorel_cache_capacity(const vorel_cache* cache) { return cache != nullptr ? cache->capacity() : 0; }

VOREL_API int vorel_cache_get(vorel_cache* cache, const char* key, const float** out_data, int* out_dim) {
    if (cache == nullptr || key == nullptr || out_data == nullptr || out_dim == nullptr) return 0;
    return guarded_value(0, [&] {
        // On a hit, the callback stores the cache's own pointer and dimension and 1 is returned;
        // on a miss, out_data and out_dim are left untouched.
        return cache->lookup(key, [&](const float* data, int dim) {
            *out_data = data;
            *out_dim = dim;
        }) ? 1 : 0;
    });
}

// Returns 1 when copied, 0 on a miss, and -1 when the entry exists but dst is NULL or too small.
// out_dim is still set in that case: dim 384 with capacity 256 gives -1 and out_dim 384.
VOREL_API int vorel_cache_get_copy(vorel_cache* cache, const char* key, float* dst, int dst_capacity, int* out_dim) {
    if (cache == nullptr || key == nullptr || out_dim == nullptr) return 0;
    return guarded_value(0, [&] {
        int result = 0;
        cache->lookup(key, [&](const float* data, int dim) {
            *out_dim = dim;
            if (dst == nullptr || dst_capacity < dim) {
                result = -1;
                return;
            }
            // A zero-dimension entry copies nothing and still counts as found.
            if (dim > 0) std::memcpy(dst, data, static_cast<size_t>(dim) * sizeof(float));
            result = 1;
        });
        return result;
    });
}

VOREL_API void vorel_cache_put(vorel_cache* cache, const char* key, const float* data, int dim) {
    if (cache == nullptr || key == nullptr || data == nullptr) return;
    guarded_void([&] { cache->put(key, data, dim); });
}

}  // extern "C"
