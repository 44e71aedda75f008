// A loopback hub plus a private model cache, with HF_ENDPOINT and the cache
// variables pointed at them for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hub_server.h"
#include "vorel.h"

class LoopbackHub : public ::testing::Test {
protected:
    hubtest::HubServer hub;
    hubtest::TempDir cache;
    hubtest::ScopedEnv endpoint{"HF_ENDPOINT", hub.base_url().c_str()};
    hubtest::ScopedEnv cache_env{"LIBVOREL_CACHE_DIR", cache.path().c_str()};
    hubtest::ScopedEnv morvane_env{"MORVANE_CACHE_DIR", nullptr};

    // A recognisable body of `size` bytes.
    static std::string body(size_t size, char seed = 'a') {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
        return s;
    }

    std::string model_dir(const std::string& folder) const { return cache.path() + "/" + folder; }

    std::vector<std::string> request_paths() const {
        std::vector<std::string> paths;
        for (const auto& r : hub.requests()) paths.push_back(r.path);
        return paths;
    }

    std::string error() const { return vorel_last_error(); }
};
