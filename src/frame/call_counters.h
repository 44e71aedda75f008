// Per-handle call statistics shared by the handle families without a cache.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorel::detail {

struct CallCounters {
    uint64_t total_items = 0;  // texts or images
    uint64_t total_batches = 0;
    double total_ms = 0;
    int32_t calls = 0;

    // Counts one successful call that started at `started`.
    void record(int items, int batches, std::chrono::steady_clock::time_point started) noexcept {
        const double elapsed_ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
        total_items += static_cast<uint64_t>(items);
        total_batches += static_cast<uint64_t>(batches);
        total_ms += elapsed_ns * 1e-6;
        calls += 1;
    }

    // A statistics record whose first fields are {items, batches, average ms
    // per call}; later fields (the cache counters of _v2 records) stay zero.
    template <typename Record>
    Record as() const noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        return Record{total_items, total_batches, calls > 0 ? total_ms / calls : 0.0};
#pragma GCC diagnostic pop
    }
};

}  // namespace vorel::detail
