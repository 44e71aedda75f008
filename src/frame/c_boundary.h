// The one place where C++ exceptions become statuses and error texts.
//
// Every exported function runs its body through one of these helpers, so no
// exception ever crosses the C interface.
#pragma once

#include <new>
#include <utility>

#include "frame/error.h"

namespace vorel::detail {

// Runs body (returning vorel_status_t). A vorel::detail::Error becomes its own
// status; bad_alloc becomes VOREL_ERR_OUT_OF_MEMORY; any other exception becomes
// `fallback` (the status of the surrounding runtime). The message of every
// caught failure lands in the calling thread's error buffer.
template <typename Body>
vorel_status_t guarded(vorel_status_t fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const Error& e) {
        set_last_error(e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        set_last_error("Out of memory");
        return VOREL_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        set_last_error(e.what());
        return fallback;
    } catch (...) {
        set_last_error("Unknown error");
        return fallback;
    }
}

// For functions that report by a neutral value instead of a status (accessors,
// the cache interface): any exception yields `neutral`; the error buffer is
// left alone.
template <typename T, typename Body>
T guarded_value(T neutral, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return neutral;
    }
}

// For void functions with no way to report: exceptions are swallowed.
template <typename Body>
void guarded_void(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

}  // namespace vorel::detail
