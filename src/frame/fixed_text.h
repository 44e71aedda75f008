// Copying text into the fixed-size character fields of the public records.
#pragma once

#include <cstddef>
#include <cstring>

namespace vorel::detail {

// Copies at most N - 1 bytes of text and terminates the field; null text
// leaves an empty field.
template <std::size_t N>
void copy_fixed_text(char (&field)[N], const char* text) noexcept {
    if (text == nullptr) {
        field[0] = '\0';
        return;
    }
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

}  // namespace vorel::detail
