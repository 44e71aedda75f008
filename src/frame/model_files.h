// Reading the files of a local model directory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vorel::detail {

// Largest files read whole, by kind. ONNX Runtime parses a model from memory
// as one protobuf message, which cannot pass 2 GiB; the others are far above
// any published tokenizer, configuration, image or tune cache.
inline constexpr uint64_t kMaxModelFileBytes = uint64_t{2} << 30;
inline constexpr uint64_t kMaxTokenizerFileBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxConfigFileBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxImageFileBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxTuneFileBytes = uint64_t{64} << 20;

// The whole file in binary mode. Only regular files are read (a FIFO, device
// or directory would block or never end) and only up to max_bytes. Raises
// Error(VOREL_ERR_IO) with "Cannot open file: ", "Not a regular file: " or
// "File too large (limit N bytes): " followed by the path.
std::string read_file_to_string(const std::string& path, uint64_t max_bytes = kMaxModelFileBytes);

// True when path names an existing regular file.
bool is_regular_file(const std::string& path) noexcept;

// Stores the numeric "hidden_size" and "max_position_embeddings" members of a
// config.json text when present and positive. A text that does not parse leaves
// both untouched.
void parse_config_json(const std::string& text, int32_t* hidden_size, int32_t* max_position_embeddings);

// The numeric members of a config.json text named by `members`, each stored
// when present and positive; a text that does not parse leaves all untouched.
struct ConfigMember {
    const char* name;
    int32_t* out;
};
void parse_config_members(const std::string& text, std::initializer_list<ConfigMember> members);

// Last component of a path: the text after its last '/' or '\\'.
std::string last_path_component(const std::string& path);

}  // namespace vorel::detail
