/*
 * Keeps each thread's last failure text in its own 1024-byte buffer, which set_last_error fills,
 * truncating long messages.
 */
#include "frame/error.h"

#include <cstring>

extern "C" {
thread_local char vorel__error_buf[1024] = {0};
}

namespace vorel::detail {

void set_last_error(const char* message) noexcept {
    if (message == nullptr) message = "";
    std::strncpy(vorel__error_buf, message, sizeof(vorel__error_buf) - 1);
    vorel__error_buf[sizeof(vorel__error_buf) - 1] = '\0';
}

}  // namespace vorel::detail
