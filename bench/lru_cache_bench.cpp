// Put and get throughput of the embedding cache at capacity 4096 with
// 384-float vectors, on one thread and on two threads sharing the cache.
// The reference is the one-thread figure; the ratio shows what a second
// thread adds (or costs) under the cache's single lock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vorel.h"

namespace {

constexpr size_t kCapacity = 4096;
constexpr int kDim = 384;
constexpr int kKeys = 2 * kCapacity;  // puts cycle over twice the capacity, so half of them evict
constexpr long kOpsPerThread = 2'000'000;

std::vector<std::string> make_keys() {
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back("a text of moderate length, number " + std::to_string(i));
    return keys;
}

// Operations per second over all threads.
template <typename Op>
double run(int threads, Op op) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (long i = 0; i < kOpsPerThread; ++i) op(t, i);
        });
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : pool) th.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(threads) * kOpsPerThread / took.count();
}

}  // namespace

int main() {
    const std::vector<std::string> keys = make_keys();
    const std::vector<float> vector(kDim, 0.5f);
    vorel_cache_config_t config = vorel_cache_config_default();
    config.max_entries = kCapacity;
    vorel_cache* cache = vorel_cache_create(&config);

    const auto put = [&](int t, long i) {
        vorel_cache_put(cache, keys[(i * 7 + t * 4099) % kKeys].c_str(), vector.data(), kDim);
    };
    std::vector<std::vector<float>> dst(2, std::vector<float>(kDim));
    std::atomic<long> hits{0};
    const auto get = [&](int t, long i) {
        int dim = 0;
        // The first kCapacity keys are all present: every get is a hit.
        if (vorel_cache_get_copy(cache, keys[(i * 7 + t * 2053) % kCapacity].c_str(), dst[t].data(), kDim, &dim) == 1 &&
            i % 1024 == 0)
            hits.fetch_add(1, std::memory_order_relaxed);
    };
    const auto fill = [&] {
        vorel_cache_clear(cache);
        for (size_t k = 0; k < kCapacity; ++k) vorel_cache_put(cache, keys[k].c_str(), vector.data(), kDim);
    };

    std::printf("capacity %zu, dim %d, %ld operations per thread\n", kCapacity, kDim, kOpsPerThread);
    double put1 = 0, get1 = 0;
    for (int threads : {1, 2}) {
        fill();
        const double puts = run(threads, put);
        fill();
        const double gets = run(threads, get);
        if (threads == 1) {
            put1 = puts;
            get1 = gets;
        }
        std::printf("%d thread%s: put %10.0f ops/s (%.2fx one thread), get_copy %10.0f ops/s (%.2fx one thread)\n",
                    threads, threads == 1 ? " " : "s", puts, puts / put1, gets, gets / get1);
    }
    vorel_cache_free(cache);
    return hits.load() > 0 ? 0 : 1;
}
