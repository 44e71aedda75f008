/*
 * Appends the server's JSON pieces and base64 text onto the end of a caller's string, so one
 * answer buffer grows in place with no document tree. Every function here only appends and never
 * reads or clears what the buffer already holds.
 */
#include "json_out.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorel_serve {

void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // The unsigned copy makes a high byte such as 0xC3 compare as 195, not as a negative char,
        // so it is not taken for a control byte.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_json_float(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    // With no format argument, to_chars writes the shortest digits that read back to the same
    // float, and 32 bytes is more than that ever needs.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_floats(std::string& out, const float* values, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        append_json_float(out, values[i]);
    }
    out += ']';
}

void append_base64(std::string& out, const unsigned char* bytes, size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Each full three-byte group becomes four characters of six bits each.
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // Tail: one leftover byte gives two characters plus "==", two give three plus "=". For
    // example, n=4 gives one group, then "xx==".
    if (i < n) {
        const bool two = i + 1 < n;
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0u);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += two ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

}  // namespace vorel_serve
