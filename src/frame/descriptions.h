// The description records of the handle families: a base record
// {model_name, dim, max_length, pooling, num_threads, batch_size, reserved0,
// reserved1} and its _v2 extension {base, quantization, cache_capacity}.
#pragma once

#include <cstdint>
#include <string>

#include "cache/lru_cache.h"

namespace vorel::detail {

struct DescriptionValues {
    const std::string* model_name;
    int32_t dim, max_length, pooling, num_threads, batch_size, reserved0, reserved1, quantization;
    const LRUCache* cache;  // null without cache
};

template <typename Desc, typename DescV2>
void fill_descriptions(Desc& desc, DescV2& desc_v2, const DescriptionValues& v) noexcept {
    desc.model_name = v.model_name->c_str();
    desc.dim = v.dim;
    desc.max_length = v.max_length;
    desc.pooling = v.pooling;
    desc.num_threads = v.num_threads;
    desc.batch_size = v.batch_size;
    desc.reserved0 = v.reserved0;
    desc.reserved1 = v.reserved1;
    desc_v2.base = desc;
    desc_v2.quantization = v.quantization;
    desc_v2.cache_capacity = v.cache ? static_cast<int32_t>(v.cache->capacity()) : 0;
}

}  // namespace vorel::detail
