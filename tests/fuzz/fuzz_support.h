// Shared pieces of the fuzz targets: a private scratch directory, whole-file
// reads and writes, and the generated fixtures.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fuzzsupport {

// A directory of this process, made once and kept: the fuzz targets run for a
// bounded time, and /tmp is cleared between machines.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        char templ[] = "/tmp/vorel-fuzz-XXXXXX";
        const char* made = ::mkdtemp(templ);
        if (made == nullptr) std::abort();
        return std::string(made);
    }();
    return dir;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz setup: cannot read %s\n", path.c_str());
        std::abort();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

inline void write_file(const std::string& path, const std::string& text) {
    write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline std::string fixture(const std::string& relative) { return std::string(VOREL_FIXTURES_DIR) + "/" + relative; }

// A 177-byte ONNX model (opset 11) that loads in a moment: input_ids [b, s]
// int64 -> last_hidden_state [b, s, 1], the ids as floats (Cast, then
// Unsqueeze on axis 2). Made with onnx.helper; it lets the tokenizer targets
// create handles without the cost of a real encoder.
inline std::string ids_model() {
    static const char bytes[] =
        "\x08\x06\x3a\xa6\x01\x0a\x23\x0a\x09\x69\x6e\x70\x75\x74\x5f\x69\x64\x73\x12\x05"
        "\x69\x64\x73\x5f\x66\x22\x04\x43\x61\x73\x74\x2a\x09\x0a\x02\x74\x6f\x18\x01\xa0"
        "\x01\x02\x0a\x32\x0a\x05\x69\x64\x73\x5f\x66\x12\x11\x6c\x61\x73\x74\x5f\x68\x69"
        "\x64\x64\x65\x6e\x5f\x73\x74\x61\x74\x65\x22\x09\x55\x6e\x73\x71\x75\x65\x65\x7a"
        "\x65\x2a\x0b\x0a\x04\x61\x78\x65\x73\x40\x02\xa0\x01\x07\x12\x01\x67\x5a\x1d\x0a"
        "\x09\x69\x6e\x70\x75\x74\x5f\x69\x64\x73\x12\x10\x0a\x0e\x08\x07\x12\x0a\x0a\x03"
        "\x12\x01\x62\x0a\x03\x12\x01\x73\x62\x29\x0a\x11\x6c\x61\x73\x74\x5f\x68\x69\x64"
        "\x64\x65\x6e\x5f\x73\x74\x61\x74\x65\x12\x14\x0a\x12\x08\x01\x12\x0e\x0a\x03\x12"
        "\x01\x62\x0a\x03\x12\x01\x73\x0a\x02\x08\x01\x42\x04\x0a\x00\x10\x0b";
    return std::string(bytes, sizeof bytes - 1);
}

inline std::string make_dir(const std::string& name) {
    const std::string dir = scratch_dir() + "/" + name;
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// HOME and the model cache inside the scratch directory, so results and
// downloads stay within this process's files.
inline void use_scratch_home() {
    ::setenv("HOME", scratch_dir().c_str(), 1);
    ::setenv("LIBVOREL_CACHE_DIR", make_dir("models").c_str(), 1);
}

}  // namespace fuzzsupport
