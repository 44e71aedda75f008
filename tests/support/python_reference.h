// Runs a Python reference script of the tests (Debian's /usr/bin/python3 with
// numpy) on a JSON document and parses what it prints.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/hub_server.h"

namespace vorel::test {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// `script` relative to the source tree; `python_path` (relative to the source
// tree, may be empty) goes to PYTHONPATH. Null (with a test failure) when the
// script fails or prints no JSON.
inline JsonPtr python_reference(const std::string& script, const std::string& input,
                                const std::string& python_path = "") {
    hubtest::TempDir tmp;
    const std::string in_path = tmp.path() + "/in.json", out_path = tmp.path() + "/out.json";
    std::ofstream(in_path) << input;
    std::string command = "PYTHONDONTWRITEBYTECODE=1 ";
    if (!python_path.empty()) command += "PYTHONPATH=" + std::string(VOREL_SOURCE_DIR) + "/" + python_path + " ";
    command += std::string(VOREL_PYTHON) + " " + VOREL_SOURCE_DIR + "/" + script + " < " + in_path + " > " + out_path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out_path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    JsonPtr parsed(cJSON_Parse(text.c_str()), cJSON_Delete);
    EXPECT_NE(parsed, nullptr) << "no JSON from " << script;
    return parsed;
}

// The numbers of a JSON array member.
inline std::vector<double> json_numbers(const cJSON* object, const char* key) {
    std::vector<double> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(object, key)) out.push_back(item->valuedouble);
    return out;
}

// Appends `"key": [v, v, ...]` with every float written exactly.
template <typename T>
void append_json_array(std::string& json, const char* key, const std::vector<T>& values) {
    json += std::string("\"") + key + "\": [";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) json += ",";
        char number[32];
        std::snprintf(number, sizeof number, "%.9g", static_cast<double>(values[i]));
        json += number;
    }
    json += "]";
}

}  // namespace vorel::test
