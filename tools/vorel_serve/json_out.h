// Writing the server's JSON answers. Vectors are the bulk of every answer, so
// floats are written in their shortest form that reads back to the same
// float32 (std::to_chars), without building a document tree first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorel_serve {

// Appends text as a JSON string literal (quotes included).
void append_json_string(std::string& out, const std::string& text);
// Appends a float (non-finite values as null, which JSON cannot spell otherwise).
void append_json_float(std::string& out, float value);
// Appends [v0,v1,...].
void append_json_floats(std::string& out, const float* values, size_t n);
// Standard base64 of n bytes, padded.
void append_base64(std::string& out, const unsigned char* bytes, size_t n);

}  // namespace vorel_serve
