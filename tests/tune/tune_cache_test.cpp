/*
 * Exercises the tune cache in three layers: the 16-hex-digit key built from hardware, software,
 * model and backend; the in-memory helpers that add configurations to an entry and pick its best
 * one; and the JSON file that save_tune_cache_entry merges into and load_tune_cache_entry reads
 * back. File tests use the TuneFile fixture, which keeps its own tune_cache.json in a scratch
 * directory and fills the output entry with 0xAB bytes, so out_untouched can prove that a miss
 * wrote nothing. The public vorel_tune_cache_* calls use vorel_tune_cache_path, which the
 * PinnedHome environment fixes below a scratch HOME before any test runs. make_entry builds the
 * three-configuration entry most tests share, and names_in lists a directory in sorted order, so
 * that leftover lock, temporary and set-aside files can be compared exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cjson/cJSON.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/error.h"
#include "frame/model_files.h"
#include "tune/tune_cache.h"
#include "tune/tune_test_support.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using namespace vorel::detail;
using vorel_test::read_file;
using vorel_test::ScopedEnv;
using vorel_test::ScratchDir;
using vorel_test::write_file;

// The path of tune_cache.json is fixed by the first use in a process: pin it
// to a scratch home before any test runs, and restore HOME afterwards.
class PinnedHome : public ::testing::Environment {
public:
    // Static, so tests can build the expected cache path without holding the registered
    // environment object.
    static std::string home() { return dir().path(); }
    void SetUp() override {
        // HOME must be replaced before the first path query, or the cache path would be fixed
        // below the real home directory.
        env_ = std::make_unique<ScopedEnv>("HOME", home());
        // The result is dropped: this call only fixes the path while HOME still points at the
        // scratch directory.
        vorel_tune_cache_path();
    }
    void TearDown() override { env_.reset(); }

private:
    // A function-local static, so the directory is created once on first use and outlives SetUp
    // and TearDown. It is shared by home() and by SetUp.
    static ScratchDir& dir() {
        static ScratchDir d;
        return d;
    }
    // Held by pointer so the ScopedEnv is built in SetUp, when the environment runs, and not when
    // it is registered.
    std::unique_ptr<ScopedEnv> env_;
};
// Registration at namespace scope happens before RUN_ALL_TESTS. gtest takes ownership of the
// object, and the variable exists only to force the call.
[[maybe_unused]] auto* const g_pinned = ::testing::AddGlobalTestEnvironment(new PinnedHome);

// Deleter that frees a whole cJSON tree, so a Json handle releases every parsed node.
struct DeleteJson {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, DeleteJson>;
// Text that does not parse gives a null handle. cJSON_IsObject returns false on null, and the
// tests rely on that.
Json parse(const std::string& text) { return Json(cJSON_Parse(text.c_str())); }

// Copies at most N-1 characters and always terminates, so longer text is cut to fit the fixed
// array.
template <size_t N>
void set(char (&dst)[N], const char* text) {
    std::strncpy(dst, text, N - 1);
    dst[N - 1] = '\0';
}

// Builds a complete entry whose key depends only on model and backend. Each configuration i is
// {i+1, 2i+1, 32<<i, 100.25+i, 1.5i, 3.75+i}, so index 1 is {2, 3, 64, 101.25, 1.5, 4.75}.
vorel_tune_cache_entry_t make_entry(const char* model, const char* backend = "onnx") {
    vorel_tune_cache_entry_t e;
    // Zeroing first makes padding and unused configuration slots compare equal under memcmp.
    std::memset(&e, 0, sizeof e);
    vorel_cache_detect_hardware(&e.hardware);
    vorel_cache_detect_software(&e.software);
    set(e.model, model);
    set(e.backend, backend);
    set(e.quantization, "int8");
    e.dim = 384;
    // Never written
    e.schema_version = 9;  // never written: the file always says 2
    for (int i = 0; i < 3; ++i) {
        // Fields in order: sessions, threads, batch_size, throughput, latency_p50, latency_p95.
        const vorel_tune_config_t c = {i + 1, 2 * i + 1, 32 << i, 100.25f + i, 1.5f * i, 3.75f + i};
        vorel_tune_cache_add_config(&e, &c);
    }
    // Index 2 is accepted because three configurations are stored.
    vorel_tune_cache_set_best(&e, 2);
    return e;
}

// The key under which a save stores this entry, computed from the same inputs a lookup uses.
std::string key_of(const vorel_tune_cache_entry_t& e) {
    return tune_cache_key(&e.hardware, &e.software, e.model, e.backend);
}

// directory_iterator gives no fixed order, so the names are sorted before they are compared with
// expected lists.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file where the tests put their own tune_cache.json.
struct TuneFile : ::testing::Test {
    ScratchDir dir;
    // Each test gets its own directory, so no test sees another's file or lock.
    std::string path = dir / "tune_cache.json";
    vorel_tune_cache_entry_t out;
    // Fills every byte, padding included, with a marker, so any write by load shows up in
    // out_untouched.
    void SetUp() override { std::memset(&out, 0xAB, sizeof out); }
    vorel_status_t load(const std::string& key) { return load_tune_cache_entry(path, key, out); }
    // True only if every byte of out still holds the 0xAB marker.
    bool out_untouched() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
        for (size_t i = 0; i < sizeof out; ++i)
            if (bytes[i] != 0xAB) return false;
        return true;
    }
};

// With every input null, each of the six key parts reads as "unknown". The 'z' fill shows that all
// 17 bytes, terminator included, are written.
TEST(TuneCacheKey, AllNullInputsGiveTheStoredConstant) {
    char key[17];
    std::memset(key, 'z', sizeof key);
    vorel_tune_cache_key(nullptr, nullptr, nullptr, nullptr, key);
    // The expected value is tune_cache_hash of the joined text below, written as 16 lowercase hex
    // digits.
    EXPECT_STREQ(key, "65f5719736cfabfb");
    const std::string text = "unknown|unknown|unknown|unknown|unknown|unknown";
    // Six parts of 7 characters plus 5 '|' separators give 47.
    ASSERT_EQ(text.size(), 47u);
    EXPECT_EQ(tune_cache_hash(text), 0x65f5719736cfabfbULL);
    vorel_tune_cache_key(nullptr, nullptr, nullptr, nullptr, nullptr);  // no output: nothing happens
}

TEST(TuneCacheKey, EveryPartChangesTheKeyAndDefaultsEqualUnknown) {
    vorel_hardware_info_t hw;
    vorel_software_info_t sw;
    vorel_cache_detect_hardware(&hw);
    vorel_cache_detect_software(&sw);
    // A software record whose two version strings are "unknown" must key the same as a null
    // record.
    vorel_software_info_t unknown_sw = sw;
    set(unknown_sw.library_version, "unknown");
    set(unknown_sw.llama_cpp_version, "unknown");
    // Detected hardware says "unknown" for both parts, like a null record.
    EXPECT_EQ(tune_cache_key(&hw, nullptr, "m", "b"), tune_cache_key(nullptr, nullptr, "m", "b"));
    EXPECT_EQ(tune_cache_key(nullptr, &unknown_sw, "m", "b"), tune_cache_key(nullptr, nullptr, "m", "b"));

    // Equal inputs must give equal keys, or lookups could never hit.
    const std::string base = tune_cache_key(&hw, &sw, "m", "b");
    EXPECT_EQ(base, tune_cache_key(&hw, &sw, "m", "b"));
    // "m|b" with an empty backend joins to different text than "m" and "b", so the separators
    // cannot make distinct inputs collide. A null software record differs from the detected one
    // because the detected versions are not "unknown".
    std::vector<std::string> keys = {base, tune_cache_key(&hw, &sw, "m2", "b"), tune_cache_key(&hw, &sw, "m", "b2"),
                                     tune_cache_key(&hw, &sw, "m|b", ""), tune_cache_key(&hw, nullptr, "m", "b")};
    vorel_hardware_info_t hw2 = hw;
    set(hw2.cpu, "other");
    keys.push_back(tune_cache_key(&hw2, &sw, "m", "b"));
    hw2 = hw;
    set(hw2.os, "linux");
    keys.push_back(tune_cache_key(&hw2, &sw, "m", "b"));
    vorel_software_info_t sw2 = sw;
    set(sw2.llama_cpp_version, "b1");
    keys.push_back(tune_cache_key(&hw, &sw2, "m", "b"));
    // Every key must be 16 lowercase hex digits and differ from every key before it. The inner
    // loop compares each pair once.
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].size(), 16u);
        EXPECT_EQ(keys[i].find_first_not_of("0123456789abcdef"), std::string::npos);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(keys[i], keys[j]) << i << " vs " << j;
    }
    // Counters and reserved bytes are not part of the key.
    hw2 = hw;
    hw2.cpu_cores = 64;
    hw2.reserved[0] = 1;
    EXPECT_EQ(tune_cache_key(&hw2, &sw, "m", "b"), base);
}

// A field without a terminator is read only up to its array size: 128 bytes of cpu, 64 of os and
// 32 of each version string. It never runs into the field that follows.
TEST(TuneCacheKey, UnterminatedFieldsAreReadToTheirEndOnly) {
    vorel_hardware_info_t hw;
    vorel_cache_detect_hardware(&hw);
    std::memset(hw.cpu, 'c', sizeof hw.cpu);  // no terminator; os follows
    std::memset(hw.os, 'o', sizeof hw.os);
    vorel_software_info_t sw;
    // Every byte of the software record is 'v', but only its two version strings enter the key
    // text.
    std::memset(&sw, 'v', sizeof sw);
    const std::string expected_text = std::string(128, 'c') + "|" + std::string(64, 'o') + "|" + std::string(32, 'v') +
                                      "|" + std::string(32, 'v') + "|m|b";
    char hex[17];
    // Formats the expected key exactly as the key function must: 16 zero-padded lowercase hex
    // digits.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tune_cache_hash(expected_text)));
    EXPECT_EQ(tune_cache_key(&hw, &sw, "m", "b"), hex);
}

// Detection must overwrite every byte. The 0x5A fill and the byte-wise memcmp show that padding
// and reserved bytes end up zero, and that only the defaults "unknown", one core and one thread
// are set.
TEST(TuneCacheRecords, DetectFillsDefaultsOnly) {
    vorel_hardware_info_t hw, expected_hw;
    std::memset(&hw, 0x5A, sizeof hw);
    std::memset(&expected_hw, 0, sizeof expected_hw);
    std::strcpy(expected_hw.cpu, "unknown");
    std::strcpy(expected_hw.os, "unknown");
    expected_hw.cpu_cores = expected_hw.cpu_threads = 1;
    EXPECT_EQ(vorel_cache_detect_hardware(&hw), VOREL_OK);
    EXPECT_EQ(std::memcmp(&hw, &expected_hw, sizeof hw), 0);

    vorel_software_info_t sw, expected_sw;
    std::memset(&sw, 0x5A, sizeof sw);
    std::memset(&expected_sw, 0, sizeof expected_sw);
    // The software record holds fixed strings, the same ones the written file shows as libvorel
    // and llama_cpp.
    std::strcpy(expected_sw.library_version, "1.9.0");
    std::strcpy(expected_sw.llama_cpp_version, "b5434");
    EXPECT_EQ(vorel_cache_detect_software(&sw), VOREL_OK);
    EXPECT_EQ(std::memcmp(&sw, &expected_sw, sizeof sw), 0);

    // A null record is refused with an error code instead of being written through.
    EXPECT_EQ(vorel_cache_detect_hardware(nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_cache_detect_software(nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

TEST(TuneCacheRecords, AddConfigStopsAtSixteenAndIgnoresBadEntries) {
    vorel_tune_cache_entry_t e;
    std::memset(&e, 0, sizeof e);
    vorel_tune_config_t c = {1, 2, 3, 4, 5, 6};
    // Seventeen adds with sessions 0 to 16. Only the first 16 are stored, so slot 15 holds
    // sessions 15.
    for (int i = 0; i < 17; ++i) {
        c.sessions = i;
        vorel_tune_cache_add_config(&e, &c);
    }
    EXPECT_EQ(e.config_count, 16);
    EXPECT_EQ(e.configs[15].sessions, 15);
    EXPECT_EQ(e.best_idx, 0);  // the 17th went nowhere, not even past the array

    // A null entry or a null configuration is ignored, and the count stays as it was.
    vorel_tune_cache_add_config(nullptr, &c);
    e.config_count = 0;
    vorel_tune_cache_add_config(&e, nullptr);
    EXPECT_EQ(e.config_count, 0);
    // A negative count must not cause a write anywhere. After the count is restored, memcmp shows
    // that no byte of the entry changed.
    const vorel_tune_cache_entry_t before = e;
    e.config_count = -1;
    vorel_tune_cache_add_config(&e, &c);
    e.config_count = 0;
    EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
}

TEST(TuneCacheRecords, SetBestAcceptsOnlyStoredIndices) {
    vorel_tune_cache_entry_t e = make_entry("m");
    ASSERT_EQ(e.config_count, 3);
    struct Case {
        int index;
        int best;
    };
    // In-range indices 0 to 2 are taken. 3, -1 and INT32_MIN are refused and leave the previous
    // best, 2, in place. Then 1 is taken again.
    for (const Case& tc : std::vector<Case>{{0, 0}, {2, 2}, {3, 2}, {-1, 2}, {INT32_MIN, 2}, {1, 1}}) {
        vorel_tune_cache_set_best(&e, tc.index);
        EXPECT_EQ(e.best_idx, tc.best) << tc.index;
    }
    // A null entry is ignored.
    vorel_tune_cache_set_best(nullptr, 0);
}

// The file stores model, backend, hardware and the rest, but load fills only the schema version,
// configurations, count and best index. Every other field comes back zeroed.
TEST_F(TuneFile, SaveThenLoadRestoresConfigsAndBestOnly) {
    const vorel_tune_cache_entry_t e = make_entry("org/model");
    ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);
    ASSERT_EQ(load(key_of(e)), VOREL_OK);
    // make_entry set 9, yet the reloaded value is 2.
    EXPECT_EQ(out.schema_version, 2);
    EXPECT_EQ(out.config_count, 3);
    EXPECT_EQ(std::memcmp(out.configs, e.configs, sizeof(vorel_tune_config_t) * 3), 0);
    EXPECT_EQ(out.best_idx, 2);
    vorel_tune_cache_entry_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&out.hardware, &zero.hardware, sizeof zero.hardware), 0);
    EXPECT_EQ(std::memcmp(&out.software, &zero.software, sizeof zero.software), 0);
    EXPECT_STREQ(out.model, "");
    EXPECT_STREQ(out.backend, "");
    EXPECT_STREQ(out.quantization, "");
    EXPECT_EQ(out.dim, 0);
    // Slots past the stored count are zero, not the 0xAB marker.
    EXPECT_EQ(std::memcmp(&out.configs[3], &zero.configs[3], sizeof(vorel_tune_config_t) * 13), 0);
}

TEST_F(TuneFile, WritesTheFormattedMembersInOrder) {
    ASSERT_EQ(save_tune_cache_entry(path, make_entry("org/model")), VOREL_OK);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("\n\t"), std::string::npos);  // formatted printer
    // The file ends at the closing brace, with no trailing newline.
    EXPECT_EQ(text.back(), '}');
    const Json root = parse(text);
    ASSERT_TRUE(cJSON_IsObject(root.get()));
    // The root's first child is the one entry, named by its key, and it must have no sibling.
    const cJSON* entry = root->child;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->next, nullptr);
    std::vector<std::string> names;
    // Member names in the order the file lists them. The entry's own fields come first and its
    // hardware and software strings follow the configs.
    for (const cJSON* m = entry->child; m != nullptr; m = m->next) names.push_back(m->string);
    EXPECT_EQ(names, (std::vector<std::string>{"schema_version", "model", "backend", "dim", "best_idx", "configs",
                                               "cpu", "os", "libvorel", "llama_cpp", "quantization"}));
    const auto number = [](const cJSON* o, const char* n) { return cJSON_GetObjectItemCaseSensitive(o, n)->valuedouble; };
    const auto string = [](const cJSON* o, const char* n) {
        return std::string(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, n)));
    };
    EXPECT_EQ(number(entry, "schema_version"), 2);
    EXPECT_EQ(string(entry, "model"), "org/model");
    EXPECT_EQ(string(entry, "backend"), "onnx");
    EXPECT_EQ(number(entry, "dim"), 384);
    EXPECT_EQ(string(entry, "cpu"), "unknown");
    EXPECT_EQ(string(entry, "libvorel"), "1.9.0");
    EXPECT_EQ(string(entry, "llama_cpp"), "b5434");
    EXPECT_EQ(string(entry, "quantization"), "int8");
    // Configuration 1 from make_entry: batch_size is 32<<1 = 64 and throughput is 100.25+1.
    const cJSON* config = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(entry, "configs"), 1);
    names.clear();
    for (const cJSON* m = config->child; m != nullptr; m = m->next) names.push_back(m->string);
    EXPECT_EQ(names, (std::vector<std::string>{"sessions", "threads", "batch_size", "throughput", "latency_p50",
                                               "latency_p95"}));
    EXPECT_EQ(number(config, "batch_size"), 64);
    EXPECT_EQ(number(config, "throughput"), 101.25);
}

// A second save under the same key replaces the member instead of adding one, and the reloaded
// best index is the newer value, 1.
TEST_F(TuneFile, OneMemberPerKey) {
    vorel_tune_cache_entry_t e = make_entry("a");
    ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);
    vorel_tune_cache_set_best(&e, 1);
    ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);
    EXPECT_EQ(cJSON_GetArraySize(parse(read_file(path)).get()), 1);
    ASSERT_EQ(load(key_of(e)), VOREL_OK);
    EXPECT_EQ(out.best_idx, 1);

    // A different model gives a different key, so the file now holds two members.
    ASSERT_EQ(save_tune_cache_entry(path, make_entry("b")), VOREL_OK);
    EXPECT_EQ(cJSON_GetArraySize(parse(read_file(path)).get()), 2);

    // A hand-edited file with the key twice keeps one member after a save.
    const std::string key = key_of(e);
    // Hand-written text with the key twice around another member "x". The save leaves exactly the
    // key and "x", with the key still first.
    write_file(path, "{\"" + key + "\": {}, \"x\": {}, \"" + key + "\": {}}");
    ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);
    const Json root = parse(read_file(path));
    EXPECT_EQ(cJSON_GetArraySize(root.get()), 2);
    EXPECT_STREQ(root->child->string, key.c_str());  // replaced where it stood
}

// Every content below makes a load miss without writing to out. A save over it still succeeds and
// leaves an object that holds the key.
TEST_F(TuneFile, CorruptOrForeignContentReadsAsEmpty) {
    const vorel_tune_cache_entry_t e = make_entry("m");
    const std::string key = key_of(e);
    const std::vector<std::string> contents = {
        "",
        "not json",
        "{\"" + key + "\": {\"best_idx\": 1",  // cut short
        "[{\"" + key + "\": {}}]",
        "42",
        "{\"" + key + "\": [1, 2]}",
        "{\"" + key + "\": \"text\"}",
        "{\"" + key.substr(0, 15) + "\": {}}",
        std::string("{\"k\":\0{}}", 9),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        write_file(path, content);
        EXPECT_EQ(load(key), VOREL_ERR_CACHE_MISS);
        EXPECT_TRUE(out_untouched());
        ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);
        const Json root = parse(read_file(path));
        ASSERT_TRUE(cJSON_IsObject(root.get()));
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(root.get(), key.c_str())));
    }
    // A missing file and a directory at the path are misses too, not errors.
    EXPECT_EQ(load_tune_cache_entry(dir / "absent.json", key, out), VOREL_ERR_CACHE_MISS);
    EXPECT_EQ(load_tune_cache_entry(dir.path(), key, out), VOREL_ERR_CACHE_MISS);  // a directory
}

// Each case gives the expected schema_version, best_idx, config_count and first configuration. An
// absent or non-numeric schema_version reads as 2, and a wrong-typed member reads as 0.
TEST_F(TuneFile, MembersOfTheWrongTypeReadAsAbsentOrZero) {
    struct Case {
        const char* name;
        const char* entry_json;
        int schema_version, best_idx, config_count;
        vorel_tune_config_t first;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", 2, 0, 0, {}},
        {"strings for numbers", R"({"schema_version": "2", "best_idx": "1", "configs": []})", 2, 0, 0, {}},
        {"stored values", R"({"schema_version": 1, "best_idx": 0, "configs": [{"sessions": 2}]})", 1, 0, 1,
         {2, 0, 0, 0, 0, 0}},
        {"configs not an array", R"({"configs": {"sessions": 3}})", 2, 0, 0, {}},
        {"element not an object", R"({"configs": [5, {"threads": 4}]})", 2, 0, 2, {}},
        {"members of wrong types",
         R"({"configs": [{"sessions": "1", "threads": null, "batch_size": true, "throughput": [1],
             "latency_p50": {}, "latency_p95": 2.5}]})",
         2, 0, 1, {0, 0, 0, 0, 0, 2.5f}},
        {"huge values saturate", R"({"best_idx": 0, "configs": [{"batch_size": -1e30, "throughput": 1e300}]})", 2,
         0, 1, {0, 0, INT32_MIN, std::numeric_limits<float>::infinity(), 0, 0}},
    };
    // load takes the key as given, so any name works here. It need not be a real hash.
    const std::string key = "0123456789abcdef";
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        write_file(path, "{\"" + key + "\": " + tc.entry_json + "}");
        ASSERT_EQ(load(key), VOREL_OK);
        EXPECT_EQ(out.schema_version, tc.schema_version);
        EXPECT_EQ(out.best_idx, tc.best_idx);
        ASSERT_EQ(out.config_count, tc.config_count);
        // With no configurations there is no first one to compare.
        if (tc.config_count > 0) {
            EXPECT_EQ(std::memcmp(&out.configs[0], &tc.first, sizeof tc.first), 0);
        }
    }
}

// A stored best_idx outside [0, config_count) is reset to 0, just as vorel_tune_cache_set_best
// refuses it. Huge values are refused too, not saturated into range.
TEST_F(TuneFile, BestIndexOutsideTheConfigsIsResetLikeTheSetterRefusesIt) {
    const struct {
        const char* best_idx;
        int expected;
    } cases[] = {{"2", 2}, {"0", 0}, {"3", 0}, {"99", 0}, {"-1", 0}, {"2147483647", 0}, {"1e30", 0}, {"-1e30", 0}};
    const std::string configs = R"("configs": [{"sessions": 1}, {"sessions": 2}, {"sessions": 3}])";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.best_idx);
        write_file(path, std::string("{\"k\": {\"best_idx\": ") + c.best_idx + ", " + configs + "}}");
        ASSERT_EQ(load("k"), VOREL_OK);
        EXPECT_EQ(out.best_idx, c.expected);
        ASSERT_EQ(out.config_count, 3);
        // Sessions 1, 2 and 3 sit at indices 0, 1 and 2, so the chosen slot must hold expected +
        // 1.
        EXPECT_EQ(out.configs[out.best_idx].sessions, c.expected + 1);
    }
    // Without configurations no index is inside them.
    write_file(path, R"({"k": {"best_idx": 5}})");
    ASSERT_EQ(load("k"), VOREL_OK);
    EXPECT_EQ(out.best_idx, 0);
}

// A load must miss on a FIFO without blocking, and a save must refuse it with an IO error.
TEST_F(TuneFile, FilesThatAreNotRegularOrTooLargeAreRefusedAndKept) {
    const vorel_tune_cache_entry_t e = make_entry("m");
    const std::string key = key_of(e);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // no writer: reading it would block for ever
    EXPECT_EQ(load(key), VOREL_ERR_CACHE_MISS);
    EXPECT_EQ(save_tune_cache_entry(path, e), VOREL_ERR_IO);
    fs::remove(path);

    // Past the size limit: a miss, and a save leaves the file as it was
    // instead of replacing it by this one entry.
    write_file(path, "{}");
    // One byte past the limit. resize_file pads the small file with zero bytes.
    fs::resize_file(path, kMaxTuneFileBytes + 1);
    EXPECT_EQ(load(key), VOREL_ERR_CACHE_MISS);
    EXPECT_EQ(save_tune_cache_entry(path, e), VOREL_ERR_IO);
    // The refused save left the oversized file at its full size.
    EXPECT_EQ(fs::file_size(path), kMaxTuneFileBytes + 1);
}

// Twenty configurations in the file, with sessions 0 to 19. Only the first 16 are read.
TEST_F(TuneFile, AtMostSixteenConfigsAreRead) {
    std::string configs;
    for (int i = 0; i < 20; ++i) configs += (i ? "," : "") + std::string("{\"sessions\": ") + std::to_string(i) + "}";
    write_file(path, "{\"k\": {\"configs\": [" + configs + "]}}");
    ASSERT_EQ(load("k"), VOREL_OK);
    EXPECT_EQ(out.config_count, 16);
    EXPECT_EQ(out.configs[15].sessions, 15);
}

// An out-of-range count is clamped when written: 99 writes all 16 slots and -5 writes none.
TEST_F(TuneFile, ConfigCountOutsideTheArrayIsClamped) {
    struct Case {
        int count;
        int written;
    };
    for (const Case& tc : std::vector<Case>{{99, 16}, {-5, 0}}) {
        SCOPED_TRACE(tc.count);
        vorel_tune_cache_entry_t e = make_entry("m");
        e.config_count = tc.count;
        ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);
        const Json root = parse(read_file(path));
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(root->child, "configs")), tc.written);
    }
}

TEST_F(TuneFile, UnwritableLocationsFailWithIoAndLeaveNothingBehind) {
    write_file(dir / "file", "x");
    // A regular file where a parent directory must go fails with IO, whether it is the direct
    // parent or a deeper one.
    EXPECT_EQ(save_tune_cache_entry(dir / "file/tune_cache.json", make_entry("m")), VOREL_ERR_IO);
    EXPECT_EQ(save_tune_cache_entry(dir / "file/sub/tune_cache.json", make_entry("m")), VOREL_ERR_IO);
    // The blocking file keeps its content.
    EXPECT_EQ(read_file(dir / "file"), "x");

    fs::create_directory(path);  // a directory where the file must go
    EXPECT_EQ(save_tune_cache_entry(path, make_entry("m")), VOREL_ERR_IO);
    EXPECT_TRUE(fs::is_directory(path));
    // The failed save leaves its lock file beside the path, but no temporary file.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "tune_cache.json", "tune_cache.json.lock"}));
    // Removing a directory where the cache file should be also fails with IO.
    EXPECT_EQ(remove_tune_cache(path), VOREL_ERR_IO);
}

TEST_F(TuneFile, SaveCreatesParentsReplacesAtomicallyAndKeepsPermissions) {
    // Both missing parent directories, a and b, must be created by the save.
    const std::string nested = dir / "a/b/tune_cache.json";
    ASSERT_EQ(save_tune_cache_entry(nested, make_entry("m")), VOREL_OK);
    EXPECT_TRUE(fs::is_regular_file(nested));

    ASSERT_EQ(save_tune_cache_entry(path, make_entry("m")), VOREL_OK);
    // A replacing save must keep the file's mode: it stays 0600 after the next save.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(save_tune_cache_entry(path, make_entry("n")), VOREL_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file and its lock file are left: no temporary siblings.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "tune_cache.json", "tune_cache.json.lock"}));
}

// Two threads each save 150 times under their own key while a third keeps reading the file. Every
// non-empty read must parse as an object, so a reader never sees a half-written file.
TEST_F(TuneFile, RacingSavesNeverLeaveAnUnparsableFile) {
    constexpr int kSaves = 150;
    std::atomic<bool> done{false};
    std::atomic<int> failed_saves{0};
    std::vector<std::thread> writers;
    for (const char* model : {"writer-a", "writer-b"}) {
        // model is captured by value: the loop variable would otherwise change while the thread
        // runs.
        writers.emplace_back([&, model] {
            vorel_tune_cache_entry_t e = make_entry(model);
            for (int i = 0; i < kSaves; ++i) {
                // Changing dim on each pass makes every save write different content.
                e.dim = i;
                if (save_tune_cache_entry(path, e) != VOREL_OK) ++failed_saves;
            }
        });
    }
    std::thread reader([&] {
        int bad = 0;
        // done is set only after both writers have joined, so the reader covers the whole race.
        while (!done) {
            const std::string text = read_file(path);
            if (!text.empty() && !cJSON_IsObject(parse(text).get())) ++bad;
        }
        EXPECT_EQ(bad, 0);
    });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failed_saves.load(), 0);
    const Json root = parse(read_file(path));
    ASSERT_TRUE(cJSON_IsObject(root.get()));
    // Two writers with two keys leave exactly two members.
    EXPECT_EQ(cJSON_GetArraySize(root.get()), 2);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"tune_cache.json", "tune_cache.json.lock"}));
}

// Row 19: saves of several processes or threads at once, each of its own
// entries, all survive: the read-merge-replace runs under the file's lock.
TEST_F(TuneFile, ConcurrentSavesKeepEveryEntry) {
    // 4 workers with 50 entries each make 200 distinct keys. All of them must be loadable
    // afterwards, so no save lost another's entry.
    constexpr int kWorkers = 4, kEntriesEach = 50;
    const auto save_all = [this](int worker) {
        int failed = 0;
        for (int i = 0; i < kEntriesEach; ++i) {
            const std::string model = "w" + std::to_string(worker) + "-m" + std::to_string(i);
            failed += save_tune_cache_entry(path, make_entry(model.c_str())) != VOREL_OK;
        }
        return failed;
    };
    // The same run is done once with processes and once with threads. The file is removed first so
    // each round starts empty.
    for (const bool processes : {true, false}) {
        SCOPED_TRACE(processes ? "four processes" : "four threads");
        fs::remove(path);
        int failed = 0;
        if (processes) {
            std::vector<pid_t> children;
            for (int w = 0; w < kWorkers; ++w) {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                // The child leaves with _exit, which skips gtest teardown and static destructors.
                // Its exit status is 0 only if all 50 of its saves succeeded.
                if (child == 0) ::_exit(save_all(w) == 0 ? 0 : 1);
                children.push_back(child);
            }
            for (const pid_t child : children) {
                // Starting at -1 means a failed waitpid does not read as a clean exit under the
                // WIFEXITED test below.
                int status = -1;
                ::waitpid(child, &status, 0);
                failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        } else {
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int w = 0; w < kWorkers; ++w) threads.emplace_back([&, w] { failures += save_all(w); });
            for (auto& t : threads) t.join();
            failed = failures;
        }
        EXPECT_EQ(failed, 0);
        int found = 0;
        for (int w = 0; w < kWorkers; ++w) {
            for (int i = 0; i < kEntriesEach; ++i) {
                const std::string model = "w" + std::to_string(w) + "-m" + std::to_string(i);
                // The key is recomputed from a fresh make_entry with the same model name, since
                // the key depends only on that and the detected records.
                found += load(key_of(make_entry(model.c_str()))) == VOREL_OK;
            }
        }
        EXPECT_EQ(found, kWorkers * kEntriesEach);
    }
}

// Row 20: a file that does not parse is kept aside, never silently replaced.
TEST_F(TuneFile, UnparsableFileIsKeptAsideAndTheSaveStartsAFreshOne) {
    // Forty entries make the file long enough that cutting 30 bytes still leaves non-empty, broken
    // text.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(save_tune_cache_entry(path, make_entry(("m" + std::to_string(i)).c_str())), VOREL_OK);
    const std::string whole = read_file(path);
    const std::vector<std::string> contents = {
        whole.substr(0, whole.size() - 30),  // cut by 30 bytes
        "not json",
        "[1, 2]",
    };
    const vorel_tune_cache_entry_t e = make_entry("new");
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.substr(0, 20));
        // Set-aside files from earlier cases are removed first, so each case must produce exactly
        // one.
        for (const auto& name : names_in(dir.path()))
            if (name.find(".unreadable-") != std::string::npos) fs::remove(dir / name);
        write_file(path, content);
        ASSERT_EQ(save_tune_cache_entry(path, e), VOREL_OK);

        std::vector<std::string> aside;
        for (const auto& name : names_in(dir.path()))
            if (name.rfind("tune_cache.json.unreadable-", 0) == 0) aside.push_back(name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(dir / aside[0]), content);
        const Json root = parse(read_file(path));
        ASSERT_TRUE(cJSON_IsObject(root.get()));
        // The fresh file holds only the new entry, because nothing is recovered from the broken
        // text.
        EXPECT_EQ(cJSON_GetArraySize(root.get()), 1);
        EXPECT_EQ(load(key_of(e)), VOREL_OK);

        // The fresh file parses: the next save merges into it.
        ASSERT_EQ(save_tune_cache_entry(path, make_entry("newer")), VOREL_OK);
        EXPECT_EQ(cJSON_GetArraySize(parse(read_file(path)).get()), 2);
    }
}

// Row 16: a save sweeps the temporary files that killed savers left behind.
TEST_F(TuneFile, SaveSweepsTemporaryFilesOfDeadProcesses) {
    // A child that exits at once and is reaped yields a process id with no running process behind
    // it.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // Temporary files are named tune_cache.json.tmp.<pid>.<n>. The one carrying the dead id must
    // be swept, and the one carrying this process's id must be kept.
    const std::string stale = "tune_cache.json.tmp." + std::to_string(dead) + ".0";
    const std::string live = "tune_cache.json.tmp." + std::to_string(::getpid()) + ".9";
    write_file(dir / stale, "{");
    write_file(dir / live, "{");
    ASSERT_EQ(save_tune_cache_entry(path, make_entry("m")), VOREL_OK);
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_TRUE(fs::exists(dir / live));
}

TEST(TuneCacheApi, PathIsFixedBelowTheHomeOfTheFirstCall) {
    // The path is HOME followed by .cache/libvorel/autotune/tune_cache.json, as it stood when
    // PinnedHome made the first call.
    const std::string expected = PinnedHome::home() + "/.cache/libvorel/autotune/tune_cache.json";
    EXPECT_EQ(vorel_tune_cache_path(), expected);
    // Changing HOME afterwards does not move the path.
    ScopedEnv moved("HOME", std::string("/elsewhere"));
    EXPECT_EQ(vorel_tune_cache_path(), expected);
}

TEST(TuneCacheApi, SaveLoadClearThroughTheInterface) {
    // The marker must survive every call below, misses included. None of them may set the last
    // error.
    vorel::detail::set_last_error("untouched");
    ASSERT_EQ(vorel_tune_cache_clear(), VOREL_OK);
    ASSERT_EQ(vorel_tune_cache_clear(), VOREL_OK);  // nothing to delete is fine

    const vorel_tune_cache_entry_t e = make_entry("org/model", "llama.cpp");
    vorel_tune_cache_entry_t out;
    EXPECT_EQ(vorel_tune_cache_load(&e.hardware, &e.software, e.model, e.backend, &out), VOREL_ERR_CACHE_MISS);
    ASSERT_EQ(vorel_tune_cache_save(&e), VOREL_OK);
    EXPECT_TRUE(fs::is_regular_file(vorel_tune_cache_path()));
    ASSERT_EQ(vorel_tune_cache_load(&e.hardware, &e.software, "org/model", "llama.cpp", &out), VOREL_OK);
    EXPECT_EQ(out.config_count, 3);
    EXPECT_EQ(out.best_idx, 2);
    // Same records and model, but a different backend gives a different key and so a miss.
    EXPECT_EQ(vorel_tune_cache_load(&e.hardware, &e.software, "org/model", "onnx", &out), VOREL_ERR_CACHE_MISS);

    {
        // Clearing removes the file that save wrote, whatever HOME says now.
        ScopedEnv moved("HOME", std::string("/nonexistent-home"));
        EXPECT_EQ(vorel_tune_cache_clear(), VOREL_OK);
    }
    EXPECT_FALSE(fs::exists(vorel_tune_cache_path()));
    EXPECT_EQ(vorel_tune_cache_load(&e.hardware, &e.software, e.model, e.backend, &out), VOREL_ERR_CACHE_MISS);
    EXPECT_STREQ(vorel_last_error(), "untouched");
}

// Each argument in turn is passed as null, and every one must be refused without setting the last
// error.
TEST(TuneCacheApi, NullArgumentsAreRefused) {
    vorel::detail::set_last_error("untouched");
    const vorel_tune_cache_entry_t e = make_entry("m");
    vorel_tune_cache_entry_t out;
    const auto load = [&](bool hw, bool sw, bool model, bool backend, bool o) {
        return vorel_tune_cache_load(hw ? &e.hardware : nullptr, sw ? &e.software : nullptr, model ? "m" : nullptr,
                                     backend ? "onnx" : nullptr, o ? &out : nullptr);
    };
    EXPECT_EQ(load(false, true, true, true, true), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(load(true, false, true, true, true), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(load(true, true, false, true, true), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(load(true, true, true, false, true), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(load(true, true, true, true, false), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_tune_cache_save(nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(), "untouched");
}

}  // namespace
