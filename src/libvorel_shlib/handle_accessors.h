// The read-only accessors and the release function every handle kind exports,
// for any handle built on HandleCore.
#pragma once

#include <cstring>

#include "frame/c_boundary.h"
#include "handle/call_lock.h"

namespace vorel::detail {

template <typename Handle>
void release_handle(Handle* handle) noexcept {
    guarded_void([&] { delete handle; });
}

template <typename Handle>
const char* handle_model_name(const Handle* handle) noexcept {
    return handle ? handle->model_name.c_str() : nullptr;
}

template <typename Handle>
int handle_max_length(const Handle* handle) noexcept {
    return handle ? handle->max_length : 0;
}

template <typename Handle>
auto handle_desc(const Handle* handle) noexcept -> decltype(&handle->desc) {
    return handle ? &handle->desc : nullptr;
}

template <typename Handle>
auto handle_desc_v2(const Handle* handle) noexcept -> decltype(&handle->desc_v2) {
    return handle ? &handle->desc_v2 : nullptr;
}

// Calls on one handle take turns: every exported function that runs a
// handle (embed, stream, rerank) holds its lock for the whole call, from
// inside its guarded body so that a refusal becomes `status`:
//     auto held = d::lock_call(*handle, status);
template <typename Handle>
[[nodiscard]] CallLock::Guard lock_call(const Handle& handle, vorel_status_t status) {
    return handle.call_lock.enter(status);
}

// {items, batches, average ms per call}; zeros for a null handle; nothing
// for a null out.
template <typename Stats, typename Handle>
void handle_stats(const Handle* handle, Stats* out) noexcept {
    if (out == nullptr) return;
    if (handle == nullptr) {
        *out = Stats{};
        return;
    }
    guarded_void([&] {
        auto held = handle->call_lock.enter_for_reading();
        *out = handle->stats.template as<Stats>();
    });
}

// The record zeroed first; for a handle, its counters, its cache counters and
// capacity (0 without cache).
template <typename StatsV2, typename Handle>
void handle_stats_v2(const Handle* handle, StatsV2* out) noexcept {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    if (handle == nullptr) return;
    guarded_void([&] {
        auto held = handle->call_lock.enter_for_reading();
        *out = handle->stats.template as<StatsV2>();
        out->cache_hits = handle->cache_hits;
        out->cache_misses = handle->cache_misses;
        out->cache_capacity = handle->cache_capacity();
    });
}

}  // namespace vorel::detail
