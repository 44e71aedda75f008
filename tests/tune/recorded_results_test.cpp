// Result files and search outcomes recorded with the tuning code of version
// 1.9 (tests/tune/fixtures/v1.9): replayed on the same scripted measurements,
// the searches make the same choices and print the same lines, and the stored
// files read back to the same values and are written again byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tune/autotune_files.h"
#include "tune/fixture_scenarios.h"
#include "tune/tune_cache.h"
#include "tune/tune_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vorel::detail;
using vorel_test::read_file;
using vorel_test::ScopedEnv;
using vorel_test::ScratchDir;

// Fixture directory under the source tree, located through VOREL_SOURCE_DIR.
const std::string kRecorded = std::string(VOREL_SOURCE_DIR) + "/tests/tune/fixtures/v1.9";

// "== name" blocks of a scenario text, in order.
std::vector<std::string> blocks(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // A block ends just after the newline that precedes the next "== " header, so joined
        // blocks rebuild the text exactly. Example: "== a\nx\n== b\ny" gives "== a\nx\n" and "==
        // b\ny". Text before the first header becomes a block of its own, and empty text gives no
        // blocks.
        const std::size_t next = text.find("\n== ", start);
        const std::size_t end = next == std::string::npos ? text.size() : next + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

TEST(RecordedTuning, SearchesMakeTheRecordedChoicesAndPrintTheRecordedLines) {
    ScratchDir home;
    // HOME points into a scratch directory, so any reranker cache file the scenarios write lands
    // there.
    ScopedEnv env("HOME", home.path());
    // forget deletes the fixture model's reranker cache file and is handed to run_all_scenarios.
    // The error_code overload keeps a missing file from throwing.
    const auto forget = [] {
        std::error_code ec;
        fs::remove(get_reranker_cache_path(vorel_fixture::kRerankerModel), ec);
    };
    const std::vector<std::string> expected = blocks(read_file(kRecorded + "/searches.txt"));
    const std::vector<std::string> replayed = blocks(vorel_fixture::run_all_scenarios(forget));
    // Checking the count first and then comparing block by block makes a mismatch name only the
    // differing scenario.
    ASSERT_EQ(replayed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replayed[i], expected[i]);
}

TEST(RecordedTuning, StoredResultFilesReadBackAndAreWrittenAgainByteForByte) {
    std::istringstream manifest(read_file(kRecorded + "/files.txt"));
    std::string line;
    int files = 0;
    while (std::getline(manifest, line)) {
        // Each manifest line is a file name relative to kRecorded, one space, then the expected
        // describe() text. A line without a space makes the second substr start past the end and
        // throw std::out_of_range.
        const std::string name = line.substr(0, line.find(' '));
        const std::string values = line.substr(name.size() + 1);
        const std::string path = kRecorded + "/" + name;
        SCOPED_TRACE(name);
        ++files;
        // rfind(prefix, 0) == 0 is a starts-with test. "text/" files go through the text result
        // reader; the rest are parsed as reranker results.
        if (name.rfind("text/", 0) == 0) {
            vorel_tuning_result_t r{};
            ASSERT_TRUE(read_tuning_result(path, r));
            EXPECT_EQ(vorel_fixture::describe(r), values);
            // Formatting the values just read must reproduce the stored bytes exactly. This pins
            // both reader and writer to the recorded format.
            EXPECT_EQ(format_tuning_result(r), read_file(path));
        } else {
            vorel_reranker_tuning_result_t r{};
            parse_reranker_result(read_file(path), r);
            EXPECT_EQ(vorel_fixture::describe(r), values);
            EXPECT_EQ(format_reranker_result(r), read_file(path));
        }
    }
    // Six files are listed in the manifest.
    EXPECT_EQ(files, 6);
}

// Loading fills the measured configurations and the best index.
TEST(RecordedTuning, TuneCacheFileLoadsItsEntries) {
    // tune_cache_key builds the lookup key from these hardware and software fields plus model name
    // and backend. They must equal the recorded ones for both backends to find their entries.
    vorel_hardware_info_t hw{};
    std::strcpy(hw.cpu, "Fixture CPU 3.00GHz");
    hw.cpu_cores = 8;
    hw.cpu_threads = 16;
    std::strcpy(hw.os, "Linux");
    vorel_software_info_t sw{};
    std::strcpy(sw.library_version, "1.9.0");
    std::strcpy(sw.llama_cpp_version, "b5434");
    for (const char* backend : {"onnx", "llama.cpp"}) {
        SCOPED_TRACE(backend);
        vorel_tune_cache_entry_t entry{};
        ASSERT_EQ(load_tune_cache_entry(kRecorded + "/tune_cache.json",
                                        tune_cache_key(&hw, &sw, "fixture-model", backend), entry),
                  VOREL_OK);
        // For index k the entries follow one pattern: sessions k+1, threads 2k+1, batch 16<<k (16,
        // 32, 64), throughput 100.5·k and latency 3.25+k. The best is the middle one.
        ASSERT_EQ(entry.config_count, 3);
        EXPECT_EQ(entry.best_idx, 1);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(entry.configs[k].sessions, k + 1);
            EXPECT_EQ(entry.configs[k].threads, 2 * k + 1);
            EXPECT_EQ(entry.configs[k].batch_size, 16 << k);
            EXPECT_FLOAT_EQ(entry.configs[k].throughput, 100.5f * k);
            EXPECT_FLOAT_EQ(entry.configs[k].latency_p50, 3.25f + k);
        }
    }
}

}  // namespace
