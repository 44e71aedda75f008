// Internal failures and the per-thread error text.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "vorel.h"

extern "C" {
// The calling thread's last failure message; always NUL-terminated.
extern thread_local char vorel__error_buf[1024];
}

namespace vorel::detail {

// An internal failure that knows the status it must become at the C boundary.
class Error : public std::runtime_error {
public:
    Error(vorel_status_t status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    vorel_status_t status() const noexcept { return status_; }

private:
    vorel_status_t status_;
};

// Copies at most 1023 bytes of message into the calling thread's buffer.
void set_last_error(const char* message) noexcept;
inline void set_last_error(const std::string& message) noexcept { set_last_error(message.c_str()); }

}  // namespace vorel::detail

namespace vorel::detail {

// Runs body and re-raises any failure other than an allocation failure as an
// Error carrying `status`, keeping its message. Used where every failure of a
// step must surface with the status of that step.
template <typename Body>
auto with_status(vorel_status_t status, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Error& e) {
        throw Error(status, e.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(status, e.what());
    }
}

}  // namespace vorel::detail
