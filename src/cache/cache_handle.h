// The object behind the opaque vorel_cache handle.
#pragma once

#include "cache/lru_cache.h"
#include "vorel.h"

struct vorel_cache : vorel::detail::LRUCache {
    using LRUCache::LRUCache;
};
