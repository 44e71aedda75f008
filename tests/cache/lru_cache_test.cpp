/*
 * Exercises the C cache interface and the LRUCache class behind it: a handle from
 * vorel_cache_create holds at most max_entries float vectors under string keys and drops the least
 * recently used entry when a new key needs room. Vectors are copied in on put and read back by
 * pointer or by copy. The helpers below turn the out-parameter calls into values, so a miss shows
 * as {-1}. Tests cover null and bad arguments, eviction order, replacement, key comparison,
 * copy-out sizing, clearing, time-to-live expiry under a clock moved by hand, and four threads
 * sharing one cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_handle.h"
#include "cache/lru_cache.h"
#include "frame/error.h"
#include "vorel.h"

namespace {

using vorel::detail::LRUCache;

// Lets unique_ptr release a handle through vorel_cache_free, so every test frees its cache even
// when an ASSERT returns early.
struct CacheDeleter {
    void operator()(vorel_cache* c) const { vorel_cache_free(c); }
};
using CachePtr = std::unique_ptr<vorel_cache, CacheDeleter>;

// Starts from the default record so fields not set here keep their defaults; ttl 0 means no
// expiry, as the expiry tests show. A refused creation (capacity 0, for example) comes back as a
// null CachePtr.
CachePtr make_cache(size_t capacity, int32_t ttl = 0) {
    vorel_cache_config_t config = vorel_cache_config_default();
    config.max_entries = capacity;
    config.ttl_seconds = ttl;
    return CachePtr(vorel_cache_create(&config));
}

// Takes the vector by value so callers can pass brace lists; v dies on return, so a later read
// only succeeds if the cache kept its own copy, which CopiesTheCallersVector checks.
void put(vorel_cache* c, const char* key, std::vector<float> v) {
    vorel_cache_put(c, key, v.data(), static_cast<int>(v.size()));
}

// The stored vector, or {-1} for a miss.
std::vector<float> get(vorel_cache* c, const char* key) {
    const float* data = nullptr;
    int dim = 0;
    // Only a return of exactly 1 counts as a hit; no test stores -1, so the {-1} result cannot be
    // mistaken for stored data.
    if (vorel_cache_get(c, key, &data, &dim) != 1) return {-1.0f};
    // Copies out at once so no test holds the returned pointer across later puts, clears or
    // evictions.
    return std::vector<float>(data, data + dim);
}

// A lookup is also a use, so has() refreshes recency just like get(); the eviction tests depend on
// that.
bool has(vorel_cache* c, const char* key) {
    const float* data = nullptr;
    int dim = 0;
    return vorel_cache_get(c, key, &data, &dim) == 1;
}

// Pins the default record: 4096 entries, reserved 0 and no lifetime.
TEST(CacheConfig, DefaultRecord) {
    const vorel_cache_config_t c = vorel_cache_config_default();
    EXPECT_EQ(c.max_entries, 4096u);
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_EQ(c.ttl_seconds, 0);
}

// Capacity 0 is refused at the C layer, although LRUCache itself accepts 0 and stores nothing (see
// LookupCopyAndZeroCapacity).
TEST(CacheCreate, RefusesNullConfigAndZeroCapacity) {
    EXPECT_EQ(vorel_cache_create(nullptr), nullptr);
    EXPECT_EQ(make_cache(0), nullptr);
    const CachePtr c = make_cache(3, 7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vorel_cache_capacity(c.get()), 3u);
    EXPECT_EQ(vorel_cache_size(c.get()), 0u);
    // The opaque handle is cast straight to LRUCache, so this relies on the handle being that
    // object.
    EXPECT_EQ(static_cast<LRUCache*>(c.get())->ttl_seconds(), 7);
}

TEST(CacheCalls, NullArgumentsGiveNeutralResultsAndNoErrorText) {
    // Seeds the error text so the last check proves that none of the null-argument calls wrote a
    // message.
    vorel::detail::set_last_error("untouched");
    const CachePtr c = make_cache(4);
    put(c.get(), "k", {1, 2});
    const float* data = nullptr;
    // dim starts at -7 so the test can tell that no failed call wrote it.
    int dim = -7;
    float dst[2] = {0, 0};

    EXPECT_EQ(vorel_cache_size(nullptr), 0u);
    EXPECT_EQ(vorel_cache_capacity(nullptr), 0u);
    EXPECT_EQ(vorel_cache_get(nullptr, "k", &data, &dim), 0);
    EXPECT_EQ(vorel_cache_get(c.get(), nullptr, &data, &dim), 0);
    EXPECT_EQ(vorel_cache_get(c.get(), "k", nullptr, &dim), 0);
    EXPECT_EQ(vorel_cache_get(c.get(), "k", &data, nullptr), 0);
    EXPECT_EQ(vorel_cache_get_copy(nullptr, "k", dst, 2, &dim), 0);
    EXPECT_EQ(vorel_cache_get_copy(c.get(), nullptr, dst, 2, &dim), 0);
    EXPECT_EQ(vorel_cache_get_copy(c.get(), "k", dst, 2, nullptr), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(dim, -7);

    const float v[1] = {9};
    vorel_cache_put(nullptr, "x", v, 1);
    vorel_cache_put(c.get(), nullptr, v, 1);
    vorel_cache_put(c.get(), "x", nullptr, 1);
    vorel_cache_clear(nullptr);
    vorel_cache_free(nullptr);
    // Only the first put of "k" remains; each put with a null cache, key or data stored nothing.
    EXPECT_EQ(vorel_cache_size(c.get()), 1u);
    EXPECT_STREQ(vorel_last_error(), "untouched");
}

// Capacity 2: reading k1 makes k2 the oldest, so inserting k3 evicts k2 and keeps k1.
TEST(CacheEviction, LeastRecentlyUsedGoesFirst) {
    const CachePtr c = make_cache(2);
    put(c.get(), "k1", {1});
    put(c.get(), "k2", {2});
    EXPECT_TRUE(has(c.get(), "k1"));
    put(c.get(), "k3", {3});
    EXPECT_FALSE(has(c.get(), "k2"));
    EXPECT_EQ(get(c.get(), "k1"), std::vector<float>{1});
    EXPECT_EQ(get(c.get(), "k3"), std::vector<float>{3});
    EXPECT_EQ(vorel_cache_size(c.get()), 2u);
}

TEST(CacheEviction, CapacityOneHoldsTheLatestKey) {
    const CachePtr c = make_cache(1);
    // Each new key evicts the only entry, so size stays 1 and only the last key survives.
    for (const char* key : {"a", "b", "c"}) {
        put(c.get(), key, {4});
        EXPECT_TRUE(has(c.get(), key));
        EXPECT_EQ(vorel_cache_size(c.get()), 1u);
    }
    EXPECT_FALSE(has(c.get(), "a"));
    EXPECT_FALSE(has(c.get(), "b"));
}

// Replacing k1 keeps size at 2 and makes k1 newest; has(k2) then makes k2 newest again, so k3
// evicts k1. The last put replaces k2's value in place.
TEST(CachePut, ReplacingAKeyInAFullCacheEvictsNothingAndRefreshesRecency) {
    const CachePtr c = make_cache(2);
    put(c.get(), "k1", {1});
    put(c.get(), "k2", {2});
    put(c.get(), "k1", {5, 6, 7});  // longer vector under the same key
    EXPECT_EQ(vorel_cache_size(c.get()), 2u);
    EXPECT_TRUE(has(c.get(), "k2"));  // still there; now k1 is the oldest
    put(c.get(), "k3", {3});
    EXPECT_FALSE(has(c.get(), "k1"));
    put(c.get(), "k2", {8});
    EXPECT_EQ(get(c.get(), "k2"), std::vector<float>{8});
}

TEST(CachePut, CopiesTheCallersVector) {
    const CachePtr c = make_cache(2);
    std::vector<float> v = {1, 2, 3};
    put(c.get(), "k", v);
    v[0] = 100;
    EXPECT_EQ(get(c.get(), "k"), (std::vector<float>{1, 2, 3}));
}

// Both -1 and INT_MIN are refused: "k" keeps its old value and "other" is never added, so size
// stays 1.
TEST(CachePut, NegativeDimensionStoresNothing) {
    const CachePtr c = make_cache(2);
    put(c.get(), "k", {1});
    const float v[1] = {2};
    for (int dim : {-1, INT_MIN}) {
        vorel_cache_put(c.get(), "k", v, dim);
        vorel_cache_put(c.get(), "other", v, dim);
    }
    EXPECT_EQ(vorel_cache_size(c.get()), 1u);
    EXPECT_EQ(get(c.get(), "k"), std::vector<float>{1});
}

// Length 0 is stored as a real entry. Copy-out with a null destination returns -1 and sets dim to
// 0; with a destination and capacity 0 it returns 1 and writes nothing, so dst[0] stays 42.
TEST(CachePut, EmptyVectorIsAHitOfLengthZero) {
    const CachePtr c = make_cache(2);
    const float v[1] = {1};
    vorel_cache_put(c.get(), "empty", v, 0);
    int dim = -1;
    EXPECT_EQ(vorel_cache_get_copy(c.get(), "empty", nullptr, 0, &dim), -1);
    EXPECT_EQ(dim, 0);
    float dst[1] = {42};
    EXPECT_EQ(vorel_cache_get_copy(c.get(), "empty", dst, 0, &dim), 1);
    EXPECT_EQ(dst[0], 42);
}

// A change of case, a trailing space, the empty string and a two-byte non-ASCII key each make a
// separate entry, five in all.
TEST(CacheKeys, ComparedByExactBytes) {
    const CachePtr c = make_cache(8);
    put(c.get(), "a", {1});
    put(c.get(), "A", {2});
    put(c.get(), "a ", {3});
    put(c.get(), "", {4});
    put(c.get(), "\xc3\xa9", {5});
    EXPECT_EQ(vorel_cache_size(c.get()), 5u);
    EXPECT_EQ(get(c.get(), "a"), std::vector<float>{1});
    EXPECT_EQ(get(c.get(), "A"), std::vector<float>{2});
    EXPECT_EQ(get(c.get(), "a "), std::vector<float>{3});
    EXPECT_EQ(get(c.get(), ""), std::vector<float>{4});
    EXPECT_EQ(get(c.get(), "\xc3\xa9"), std::vector<float>{5});
}

// Result -1 means a hit that was not copied (null destination, capacity below the length, or a
// negative capacity) and 1 means copied. dim is 3 either way, and a copy writes only the first 3
// of the 4 floats.
TEST(CacheGetCopy, ReportsLengthAndCopiesOnlyWhenDestinationFits) {
    struct Case {
        const char* name;
        bool null_dst;
        int capacity;
        int result;
        std::vector<float> dst_after;
    };
    const std::vector<Case> cases = {
        {"null destination", true, 3, -1, {0, 0, 0, 0}},
        {"one float short", false, 2, -1, {0, 0, 0, 0}},
        {"negative capacity", false, -1, -1, {0, 0, 0, 0}},
        {"exact fit", false, 3, 1, {1, 2, 3, 0}},
        {"room to spare", false, 4, 1, {1, 2, 3, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const CachePtr c = make_cache(2);
        put(c.get(), "k", {1, 2, 3});
        // Makes "k" the older entry, so the recency check below shows whether the copy call
        // refreshed it.
        put(c.get(), "newer", {9});
        std::vector<float> dst(4, 0.0f);
        int dim = -5;
        EXPECT_EQ(vorel_cache_get_copy(c.get(), "k", tc.null_dst ? nullptr : dst.data(), tc.capacity, &dim), tc.result);
        EXPECT_EQ(dim, 3);
        EXPECT_EQ(dst, tc.dst_after);
        // Every hit, copied or not, makes the entry the most recent one.
        put(c.get(), "third", {7});
        EXPECT_TRUE(has(c.get(), "k"));
        EXPECT_FALSE(has(c.get(), "newer"));
    }
}

// A miss returns 0 from both calls and writes neither the pointer, the length nor the destination
// floats.
TEST(CacheGet, MissLeavesEveryOutputUntouched) {
    const CachePtr c = make_cache(2);
    put(c.get(), "k", {1});
    const float sentinel = 0;
    const float* data = &sentinel;
    int dim = 77;
    float dst[2] = {5, 6};
    EXPECT_EQ(vorel_cache_get(c.get(), "absent", &data, &dim), 0);
    EXPECT_EQ(vorel_cache_get_copy(c.get(), "absent", dst, 2, &dim), 0);
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(dim, 77);
    EXPECT_EQ(dst[0], 5);
    EXPECT_EQ(dst[1], 6);
}

// After clear the capacity is still 3, so four new puts evict "d" and leave size at 3.
TEST(CacheClear, EmptiesAFullCacheAndKeepsItUsable) {
    const CachePtr c = make_cache(3);
    for (const char* key : {"a", "b", "c"}) put(c.get(), key, {1, 2});
    vorel_cache_clear(c.get());
    EXPECT_EQ(vorel_cache_size(c.get()), 0u);
    EXPECT_EQ(vorel_cache_capacity(c.get()), 3u);
    EXPECT_FALSE(has(c.get(), "a"));
    for (const char* key : {"d", "e", "f", "g"}) put(c.get(), key, {3});
    EXPECT_EQ(vorel_cache_size(c.get()), 3u);
    EXPECT_EQ(get(c.get(), "g"), std::vector<float>{3});
}

// Expiry is checked against a clock the test moves by hand.
std::atomic<std::time_t> g_now{1'000'000};
// Handed to LRUCache as its time source, so expiry depends only on g_now; g_now is shared, so each
// expiry test sets it first.
std::time_t test_clock() { return g_now.load(); }

// The visitor ignores the data; only hit or miss matters here.
bool lookup(LRUCache& cache, const std::string& key) {
    return cache.lookup(key, [](const float*, int) {});
}

// Trace: put at 1,000,000 with ttl 2; a lookup at 1,000,002 hits and one at 1,000,003 misses, so
// an entry lives while its age is at most ttl.
TEST(CacheExpiry, EntryLivesThroughItsLastSecondAndIsDroppedAfter) {
    g_now = 1'000'000;
    LRUCache cache(4, 2, &test_clock);
    const float v[2] = {1, 2};
    cache.put("k", v, 2);
    g_now += 2;
    EXPECT_TRUE(lookup(cache, "k"));
    g_now += 1;
    EXPECT_EQ(cache.size(), 1u);  // still counted until a lookup meets it
    EXPECT_FALSE(lookup(cache, "k"));
    EXPECT_EQ(cache.size(), 0u);
}

// The second put at 5,002 restarts the lifetime: at 5,004 the entry is 2 seconds old by that put,
// so it hits though 4 seconds past the first.
TEST(CacheExpiry, PutRefreshesTheLifetime) {
    g_now = 5'000;
    LRUCache cache(4, 2, &test_clock);
    const float v[1] = {1};
    cache.put("k", v, 1);
    g_now += 2;
    cache.put("k", v, 1);
    g_now += 2;
    EXPECT_TRUE(lookup(cache, "k"));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(CacheExpiry, ZeroOrNegativeLifetimeNeverExpires) {
    // Any ttl of 0 or below disables expiry, checked a billion seconds after the put.
    for (int32_t ttl : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(ttl);
        g_now = 100;
        LRUCache cache(2, ttl, &test_clock);
        const float v[1] = {1};
        cache.put("k", v, 1);
        g_now += 1'000'000'000;
        EXPECT_TRUE(lookup(cache, "k"));
    }
}

// "old" has expired by the time "b" arrives yet still counts toward size; it goes only as the
// least recently used entry once "c" needs room.
TEST(CacheExpiry, ExpiredEntriesAreEvictedLikeAnyOther) {
    g_now = 100;
    LRUCache cache(2, 1, &test_clock);
    const float v[1] = {1};
    cache.put("old", v, 1);
    g_now += 10;
    cache.put("b", v, 1);
    EXPECT_EQ(cache.size(), 2u);
    cache.put("c", v, 1);  // "old" is the least recent and goes
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(lookup(cache, "b"));
    EXPECT_TRUE(lookup(cache, "c"));
}

// The two-argument constructor runs without an explicit clock; lookup_copy fills a vector on a hit
// and returns false on a miss. Built directly with capacity 0, the cache drops every put.
TEST(CacheInternal, LookupCopyAndZeroCapacity) {
    LRUCache cache(2, 0);
    const float v[3] = {1, 2, 3};
    cache.put("k", v, 3);
    std::vector<float> out;
    EXPECT_TRUE(cache.lookup_copy("k", out));
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
    EXPECT_FALSE(cache.lookup_copy("absent", out));

    LRUCache none(0, 0);
    none.put("k", v, 3);
    EXPECT_EQ(none.size(), 0u);
}

// Each vector is filled with its key's number, so a reader that ever sees a
// half-replaced or released vector finds mixed values (or ASan reports it).
TEST(CacheThreads, ManyThreadsShareOneCache) {
    // 200 keys against 64 slots keep evictions frequent while other threads read.
    constexpr size_t kCapacity = 64;
    constexpr int kKeys = 200, kDim = 32, kThreads = 4, kRounds = 20000;
    const CachePtr c = make_cache(kCapacity);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> v(kDim), dst(kDim);
            // A per-thread linear congruential generator gives each thread its own repeatable
            // sequence with no shared state.
            unsigned seed = 12345u + static_cast<unsigned>(t);
            for (int i = 0; i < kRounds; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Bits from 8 up pick the key and bits from 20 up pick the action: 0 to 2 put, 7
                // clears on rounds divisible by 1000 and checks size, and the other four read.
                const int k = static_cast<int>((seed >> 8) % kKeys);
                const std::string key = "key" + std::to_string(k);
                switch ((seed >> 20) % 8) {
                    case 0:
                    case 1:
                    case 2: {
                        std::fill(v.begin(), v.end(), static_cast<float>(k));
                        const int dim = 1 + k % kDim;  // lengths change under the same key
                        vorel_cache_put(c.get(), key.c_str(), v.data(), dim);
                        break;
                    }
                    case 7:
                        if (i % 1000 == 0) vorel_cache_clear(c.get());
                        // A size above capacity seen at any moment counts as a failure.
                        if (vorel_cache_size(c.get()) > kCapacity) ++bad;
                        break;
                    default: {
                        int dim = 0;
                        // dim is at most 1 + 31 = 32, so capacity kDim always fits; a hit must
                        // report the length this key is always written with and every float equal
                        // to the key number.
                        if (vorel_cache_get_copy(c.get(), key.c_str(), dst.data(), kDim, &dim) == 1) {
                            if (dim != 1 + k % kDim) ++bad;
                            for (int j = 0; j < dim; ++j)
                                if (dst[j] != static_cast<float>(k)) ++bad;
                        }
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // After all threads join, the final size must still be within capacity.
    EXPECT_LE(vorel_cache_size(c.get()), kCapacity);
}

}  // namespace
