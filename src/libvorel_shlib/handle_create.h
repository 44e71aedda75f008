// Shared by the exported create functions of the handle families.
#pragma once

#include <utility>

#include "frame/c_boundary.h"

namespace vorel::detail {

// Runs a creation returning a unique_ptr and hands the handle over only on
// success; *out is left untouched on failure.
template <typename HandleT, typename Create>
vorel_status_t create_into(HandleT** out, vorel_status_t fallback, Create&& create) {
    return guarded(fallback, [&] {
        auto handle = std::forward<Create>(create)();
        *out = handle.release();
        return VOREL_OK;
    });
}

}  // namespace vorel::detail
