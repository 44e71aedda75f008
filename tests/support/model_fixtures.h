// Paths of the generated model and tokenizer fixtures (tools/fixtures), and
// whole-file reading for tests.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vorel::test {

inline std::string fixture_path(const std::string& relative) {
    return std::string(VOREL_FIXTURES_DIR) + "/" + relative;
}

// A fixture name as a gtest case name (letters, digits and underscores).
inline std::string case_name(std::string name) {
    for (char& ch : name) {
        if (ch == '-') ch = '_';
    }
    return name;
}

inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace vorel::test
