// The three cache roots side by side: the model cache, the tuning results and
// the directory model selection scans, under the same environments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "frame/cache_root.h"
#include "models/hub.h"
#include "support/hub_server.h"
#include "tune/autotune_files.h"

namespace {

using hubtest::ScopedEnv;
using vorel::detail::cache_root;
using vorel::detail::CacheRoot;

// Order matters: each case's values array sets these in this order, and every one is saved and
// checked for restoration.
constexpr const char* kVariables[] = {"LIBVOREL_CACHE_DIR", "MORVANE_CACHE_DIR", "HOME", "USERPROFILE"};

// Tells an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The cases show three rules: models take a non-empty LIBVOREL_CACHE_DIR, then MORVANE_CACHE_DIR,
// then HOME, USERPROFILE and /tmp; tuning looks only at HOME, else a relative directory; the
// benchmark root prefers USERPROFILE over HOME, else ".". An empty HOME or USERPROFILE still
// counts, giving "/.cache/libvorel", and trailing separators are kept as given.
TEST(CacheRoot, EachUseFollowsItsOwnSources) {
    const struct {
        const char* name;
        const char* values[4];  // kVariables in order; nullptr: unset
        const char* models;
        const char* tuning;
        const char* benchmark;
    } cases[] = {
        {"all set", {"/l", "/m", "/h", "/u"}, "/l", "/h/.cache/libvorel/autotune", "/u/.cache/libvorel"},
        {"overrides empty", {"", "", "/h", "/u"}, "/h/.cache/libvorel", "/h/.cache/libvorel/autotune",
         "/u/.cache/libvorel"},
        {"MORVANE only override", {nullptr, "/m", "/h", nullptr}, "/m", "/h/.cache/libvorel/autotune",
         "/h/.cache/libvorel"},
        {"HOME only", {nullptr, nullptr, "/h", nullptr}, "/h/.cache/libvorel", "/h/.cache/libvorel/autotune",
         "/h/.cache/libvorel"},
        {"USERPROFILE only", {nullptr, nullptr, nullptr, "/u"}, "/u/.cache/libvorel", "./libvorel_autotune_cache",
         "/u/.cache/libvorel"},
        {"empty HOME counts", {nullptr, nullptr, "", "/u"}, "/.cache/libvorel", "/.cache/libvorel/autotune",
         "/u/.cache/libvorel"},
        {"empty USERPROFILE counts", {nullptr, nullptr, "/h", ""}, "/h/.cache/libvorel",
         "/h/.cache/libvorel/autotune", "/.cache/libvorel"},
        {"nothing set", {nullptr, nullptr, nullptr, nullptr}, "/tmp/.cache/libvorel", "./libvorel_autotune_cache",
         "./.cache/libvorel"},
        {"trailing separators kept", {"/l/", nullptr, "/h/", "/u/"}, "/l/", "/h//.cache/libvorel/autotune",
         "/u//.cache/libvorel"},
    };
    std::optional<std::string> before[4];
    // Saves the current environment so the end of the test can check that every ScopedEnv restored
    // it.
    for (int i = 0; i < 4; ++i) before[i] = env(kVariables[i]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each ScopedEnv sets or unsets one variable only for this case, nullptr meaning unset.
        const ScopedEnv l(kVariables[0], c.values[0]), m(kVariables[1], c.values[1]), h(kVariables[2], c.values[2]),
            u(kVariables[3], c.values[3]);
        EXPECT_EQ(cache_root(CacheRoot::kModels), c.models);
        EXPECT_EQ(cache_root(CacheRoot::kTuning), c.tuning);
        EXPECT_EQ(cache_root(CacheRoot::kBenchmarkModels), c.benchmark);
        // The users that resolve on every call go through the same rule.
        EXPECT_EQ(vorel::detail::get_cache_dir(nullptr), c.models);
        EXPECT_EQ(vorel::detail::autotune_cache_dir(), c.tuning);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(env(kVariables[i]), before[i]) << kVariables[i] << " not restored";
}

// A non-empty explicit directory beats every variable for all three uses; an empty one resolves as
// if none were given.
TEST(CacheRoot, ExplicitDirectoryWinsUnlessEmpty) {
    const ScopedEnv l(kVariables[0], "/l"), h(kVariables[2], "/h");
    for (const CacheRoot use : {CacheRoot::kModels, CacheRoot::kTuning, CacheRoot::kBenchmarkModels}) {
        EXPECT_EQ(cache_root(use, "/given"), "/given");
        EXPECT_EQ(cache_root(use, ""), cache_root(use)) << "an empty directory falls through";
    }
}

}  // namespace
