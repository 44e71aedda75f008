/*
 * Tests the autotune helpers that work on files and the machine. They cover the mode names and
 * recommended models, the cache directory derived from HOME, and reading the logical core count
 * and a cpuinfo-style file. They also cover building the cache key from cores, CPU name, model
 * code and runtime version, then making and clearing cache paths, and the 95th-percentile helper.
 * ScratchDir supplies temporary files and ScopedEnv points HOME at them, so the real cache is not
 * touched.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "tune/autotune_files.h"
#include "tune/tune_test_support.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using namespace vorel::detail;
using vorel_test::ScopedEnv;
using vorel_test::ScratchDir;
using vorel_test::write_file;

// Any mode outside the three known ones, including the extremes of int32, maps to "unknown" and to
// model 44.
TEST(AutotuneModes, NamesAndRecommendedModels) {
    struct Case {
        vorel_autotune_mode_t mode;
        const char* name;
        vorel_text_model_t model;
    };
    const std::vector<Case> cases = {
        {VOREL_AUTOTUNE_FAST, "fast", VOREL_TEXT_PARAPHRASE_MULTILINGUAL_MINILM_L12_V2_Q},
        {VOREL_AUTOTUNE_BALANCED, "balanced", VOREL_TEXT_BGE_SMALL_EN_V1_5},
        {VOREL_AUTOTUNE_QUALITY, "quality", VOREL_TEXT_BGE_BASE_EN_V1_5},
        {3, "unknown", 44},
        {-1, "unknown", 44},
        {INT32_MIN, "unknown", 44},
        {INT32_MAX, "unknown", 44},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.mode);
        EXPECT_STREQ(vorel_mode_to_string(tc.mode), tc.name);
        EXPECT_EQ(vorel_recommended_model_for_mode(tc.mode), tc.model);
    }
    EXPECT_EQ(kTextModelCount, 44);  // the unknown-mode answer is one past the table
    vorel_model_info_t info;
    // Mode 7 is unknown, so it maps to the sentinel 44. Asking for that model's info fails as an
    // invalid argument, so the sentinel cannot be mistaken for a real model.
    EXPECT_EQ(vorel_get_text_model_info(vorel_recommended_model_for_mode(7), &info), VOREL_ERR_INVALID_ARGUMENT);
}

// A set HOME gets ".cache/libvorel/autotune" appended. An empty HOME is still joined, giving an
// absolute path at the root. Only an unset HOME falls back to a path relative to the working
// directory.
TEST(AutotuneDir, FollowsHome) {
    {
        ScopedEnv home("HOME", std::string("/some/home"));
        EXPECT_EQ(autotune_cache_dir(), "/some/home/.cache/libvorel/autotune");
    }
    {
        ScopedEnv home("HOME", std::string(""));
        EXPECT_EQ(autotune_cache_dir(), "/.cache/libvorel/autotune");
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(autotune_cache_dir(), "./libvorel_autotune_cache");
    }
}

TEST(CpuCount, OnlineProcessorsAtLeastOne) {
    EXPECT_GE(cpu_logical_cores(), 1);
    EXPECT_EQ(cpu_logical_cores(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

// The core count is the largest positive "cpu cores" value. When no such value exists, the logical
// count passed in (16 here) is used instead. The name comes from the first "model name" line only.
// A name cut short by its colon is empty rather than "unknown".
TEST(CpuDescription, ParsesCpuinfoFixtures) {
    struct Case {
        const char* name;
        std::string content;
        std::string cpu;
        int physical;  // with 16 logical processors
    };
    // An 80-character name is expected to come back cut to 63 characters.
    const std::string long_name(80, 'x');
    const std::vector<Case> cases = {
        {"typical x86",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Example(R) CPU 3.00GHz\ncpu cores\t: 8\n"
         "processor\t: 1\nmodel name\t: Example(R) CPU 3.00GHz\ncpu cores\t: 8\n",
         "Example(R) CPU 3.00GHz", 8},
        {"several core counts, largest wins",
         "model name : A\ncpu cores : 4\ncpu cores : 12\ncpu cores : 6\n", "A", 12},
        {"only the first model name line counts",
         "model name : first\nmodel name : second\n", "first", 16},
        {"first model name line without colon stops the search",
         "model name has no colon\nmodel name : later\n", "unknown", 16},
        {"no model name line", "processor : 0\nHardware : something\n", "unknown", 16},
        {"name cut to 63 characters", "model name : " + long_name + "\n", std::string(63, 'x'), 16},
        {"colon at end of file", "model name:", "", 16},
        {"colon then line feed", "model name:\n", "", 16},
        {"core count of zero is no count", "cpu cores : 0\n", "unknown", 16},
        {"unparsable core count", "cpu cores : many\ncpu cores\n", "unknown", 16},
        {"core line with blanks and tabs", "cpu cores \t \t:\t 3\n", "unknown", 3},
        {"core count needs the exact label", "cpu  cores : 5\nCPU cores : 7\n", "unknown", 16},
        {"empty file", "", "unknown", 16},
    };
    ScratchDir dir;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        write_file(dir / "cpuinfo", tc.content);
        const CpuDescription cpu = read_cpu_description((dir / "cpuinfo").c_str(), 16);
        EXPECT_EQ(cpu.name, tc.cpu);
        EXPECT_EQ(cpu.physical_cores, tc.physical);
    }
    // A file that cannot be opened gives "unknown" and the caller's logical count, here 5.
    const CpuDescription missing = read_cpu_description((dir / "absent").c_str(), 5);
    EXPECT_EQ(missing.name, "unknown");
    EXPECT_EQ(missing.physical_cores, 5);
}

// The expected key is logical cores, "x", physical cores, the CPU name, the model code, "ort" with
// only major.minor of the runtime version, then "_v1.9". In the name, "Example(R) CPU 3.00GHz"
// becomes "Example_R__CPU_3_00GHz", because space, parentheses and dot each turn into an
// underscore.
TEST(CacheKey, JoinsCountsCpuModelAndVersions) {
    ScratchDir dir;
    write_file(dir / "cpuinfo", "model name\t: Example(R) CPU 3.00GHz\ncpu cores\t: 8\n");
    const std::string cpuinfo = dir / "cpuinfo";
    const std::string logical = std::to_string(cpu_logical_cores());
    EXPECT_EQ(get_cache_key("Ostrum/all-MiniLM-L6-v2-onnx", cpuinfo.c_str(), "1.20.1"),
              logical + "x8_Example_R__CPU_3_00GHz_Ostrum_all-MiniLM-L6-v2-onnx_ort1.20_v1.9");

    struct Case {
        const char* version;
        const char* piece;
    };
    // "7" gains a ".0" minor part. Empty, non-numeric and null versions all fall back to 0.0.
    for (const Case& tc : std::vector<Case>{{"1.29.0", "_ort1.29_"}, {"7", "_ort7.0_"}, {"", "_ort0.0_"},
                                            {"beta", "_ort0.0_"}, {nullptr, "_ort0.0_"}}) {
        SCOPED_TRACE(tc.version ? tc.version : "null");
        EXPECT_NE(get_cache_key("m", cpuinfo.c_str(), tc.version).find(tc.piece), std::string::npos);
    }

    // In the CPU name, space, parentheses, dot, slash and '@' become underscores, while ':' and
    // '\\' stay. There is no core line here, so the physical count equals the logical one.
    write_file(dir / "odd", "model name : a b(c)d.e/f@g:h\\i\n");
    EXPECT_EQ(get_cache_key("m", (dir / "odd").c_str(), "1.2"),
              logical + "x" + logical + "_a_b_c_d_e_f_g:h\\i_m_ort1.2_v1.9");
}

// In the model code it is the other way round: space, '/', ':' and '\\' become underscores, while
// parentheses, dot and '@' stay. An empty cpuinfo gives "unknown" and logical cores in both
// places.
TEST(CacheKey, ModelSeparatorsBecomeUnderscores) {
    ScratchDir dir;
    write_file(dir / "cpuinfo", "");
    const auto key = [&](const char* model) { return get_cache_key(model, (dir / "cpuinfo").c_str(), "1.2"); };
    const std::string tail = "_ort1.2_v1.9";
    EXPECT_EQ(key("a b/c:d\\e(f).g@h"), std::to_string(cpu_logical_cores()) + "x" +
                                           std::to_string(cpu_logical_cores()) + "_unknown_a_b_c_d_e(f).g@h" + tail);
    // Because separators collapse to '_', codes that differ only in separator share one key and
    // therefore one cache file.
    EXPECT_EQ(key("org/model"), key("org:model"));
    EXPECT_EQ(key("/models/x y"), key("\\models\\x:y"));
}

// Uses the default cpuinfo and runtime version. The runtime this build links must report 1.29, and
// no '/' may survive into the key.
TEST(CacheKey, ReadsTheRealMachineAndRuntime) {
    const std::string key = get_cache_key("org/model");
    EXPECT_EQ(key.rfind(std::to_string(cpu_logical_cores()) + "x", 0), 0u);
    EXPECT_NE(key.find("_org_model_ort1.29_v1.9"), std::string::npos) << key;
    EXPECT_EQ(key.find('/'), std::string::npos);
}

// get_cache_path creates the directory, and any sub-directory, before returning the file name,
// which is the key plus ".json". The reranker path appends "_cores_" and the logical count to the
// model before building the key, and files it under "reranker".
TEST(CachePath, CreatesTheDirectoryAndNamesTheFileByKey) {
    ScratchDir home;
    ScopedEnv env("HOME", home.path());
    const std::string dir = home.path() + "/.cache/libvorel/autotune";

    EXPECT_EQ(get_cache_path("org/m", ""), dir + "/" + get_cache_key("org/m") + ".json");
    EXPECT_TRUE(fs::is_directory(dir));

    EXPECT_EQ(get_cache_path("m", "sub"), dir + "/sub/" + get_cache_key("m") + ".json");
    EXPECT_TRUE(fs::is_directory(dir + "/sub"));

    const std::string logical = std::to_string(cpu_logical_cores());
    EXPECT_EQ(get_reranker_cache_path("org/r"),
              dir + "/reranker/" + get_cache_key(("org/r_cores_" + logical).c_str()) + ".json");
    EXPECT_TRUE(fs::is_directory(dir + "/reranker"));
}

// When HOME is a regular file, the path functions throw filesystem_error. clear_autotune_cache
// must swallow that error in both of its forms and leave the file untouched.
TEST(CachePath, DirectoryThatCannotBeCreatedThrowsInsideOnly) {
    ScratchDir scratch;
    write_file(scratch / "file", "x");
    ScopedEnv env("HOME", scratch / "file");  // a regular file where a directory must go
    EXPECT_THROW(get_cache_path("m", ""), fs::filesystem_error);
    EXPECT_THROW(get_reranker_cache_path("m"), fs::filesystem_error);
    clear_autotune_cache("m", "");
    clear_autotune_cache(nullptr, "");
    EXPECT_TRUE(fs::is_regular_file(scratch / "file"));
}

// Clearing with a model removes only that model's file. Clearing with a null model and a
// sub-directory removes that sub-directory. Clearing with a null model and "" removes the whole
// autotune directory, including files such as tune_cache.json.
TEST(ClearAutotuneCache, RemovesOneFileOrWholeDirectories) {
    ScratchDir home;
    ScopedEnv env("HOME", home.path());
    const std::string dir = home.path() + "/.cache/libvorel/autotune";

    clear_autotune_cache("never-tuned", "");  // missing file: silent, directory left behind
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));

    const std::string a = get_cache_path("a", ""), b = get_cache_path("b", ""), r = get_reranker_cache_path("r");
    for (const auto& p : {a, b, r}) write_file(p, "{}");
    write_file(dir + "/tune_cache.json", "{}");

    clear_autotune_cache("a", "");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));

    clear_autotune_cache(nullptr, "reranker");
    EXPECT_FALSE(fs::exists(dir + "/reranker"));
    EXPECT_TRUE(fs::exists(b));

    clear_autotune_cache(nullptr, "");
    EXPECT_FALSE(fs::exists(dir));
    clear_autotune_cache(nullptr, "");  // nothing left to remove
}

// The cases fit taking the sample at rank ceil(0.95·n), counting from one, after an ascending
// sort. For 20 samples that is rank 19, value 19; for 21 samples it is rank 20, value 20. An empty
// input gives 0.
TEST(Percentile95, PicksTheRankAndSortsInPlace) {
    struct Case {
        std::vector<double> samples;
        double expected;
    };
    const auto ramp = [](int n) {
        std::vector<double> v;
        for (int i = n; i >= 1; --i) v.push_back(i);  // descending, so sorting matters
        return v;
    };
    const std::vector<Case> cases = {
        {{}, 0}, {{5, 1, 3}, 5}, {{4.5}, 4.5}, {ramp(10), 10}, {ramp(20), 19}, {ramp(100), 95}, {ramp(21), 20},
    };
    // tc is taken by value, so each call sorts its own copy. The checks confirm the size is
    // unchanged and the order ascending.
    for (Case tc : cases) {
        SCOPED_TRACE(tc.samples.size());
        const size_t n = tc.samples.size();
        EXPECT_EQ(percentile95(tc.samples), tc.expected);
        EXPECT_EQ(tc.samples.size(), n);
        EXPECT_TRUE(std::is_sorted(tc.samples.begin(), tc.samples.end()));
    }
    // Shows that the caller's own vector is reordered, not a copy.
    std::vector<double> three = {5, 1, 3};
    percentile95(three);
    EXPECT_EQ(three, (std::vector<double>{1, 3, 5}));
}

TEST(Percentile95, NotANumberSortsLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> samples;
    // Every seventh index, 0 through 98, holds NaN: 15 of the 100 samples. After the call, all
    // NaNs must form the tail and the numbers before them must be sorted.
    for (int i = 0; i < 100; ++i) samples.push_back(i % 7 == 0 ? nan : 100 - i);
    percentile95(samples);
    size_t first_nan = 0;
    while (first_nan < samples.size() && !std::isnan(samples[first_nan])) ++first_nan;
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.begin() + first_nan));
    for (size_t i = first_nan; i < samples.size(); ++i) EXPECT_TRUE(std::isnan(samples[i]));
}

}  // namespace
