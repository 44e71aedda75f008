// Reading the files of a local model directory.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::detail {

// The whole file in binary mode. Raises Error(VOREL_ERR_IO, "Cannot open file: " + path).
std::string read_file_to_string(const std::string& path);

// True when path names an existing regular file.
bool is_regular_file(const std::string& path) noexcept;

// Stores the numeric "hidden_size" and "max_position_embeddings" members of a
// config.json text when present and positive. A text that does not parse leaves
// both untouched.
void parse_config_json(const std::string& text, int32_t* hidden_size, int32_t* max_position_embeddings);

// Last component of a path: the text after its last '/' or '\\'.
std::string last_path_component(const std::string& path);

}  // namespace vorel::detail
