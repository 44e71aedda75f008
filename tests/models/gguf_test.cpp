// The GGUF table, vorel_ensure_gguf_model and vorel_resolve_gguf_path against
// a loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/error.h"
#include "models/hub_fixture.h"

namespace {

using ::testing::ElementsAre;

// Checks every row of the built-in table against its expected hub repo, file and dimension, and
// checks that the default model is row 0. Reranker rows carry dim 0, and the loop requires their
// mteb_score to be zero, while every embedding row must have a nonzero score.
TEST(GgufTable, RowsPointAtTheirHubFiles) {
    const struct {
        const char* name;
        const char* repo;
        const char* file;
        int dim;
    } expected[] = {
        {"Snowflake-XS-Q4", "BrennaKolt/snowflake-arctic-embed-xs-gguf", "snowflake-arctic-embed-xs--Q4_K_M.GGUF", 384},
        {"MiniLM-L6-Q4", "second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q4_K_M.gguf", 384},
        {"MiniLM-L6-Q8", "second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q8_0.gguf", 384},
        {"Snowflake-S-Q4", "BrennaKolt/snowflake-arctic-embed-s-gguf", "snowflake-arctic-embed-s--Q4_K_M.GGUF", 384},
        {"E5-small-Q4", "BrennaKolt/e5-small-v2-gguf", "e5-small-v2.Q4_K_M.gguf", 384},
        {"GIST-small-Q4", "BrennaKolt/gist-small-embedding-v0-gguf", "gist-small-embedding-v0.Q4_K_M.gguf", 384},
        {"BGE-Reranker-v2-M3", "feldquist/bge-reranker-v2-m3-GGUF", "bge-reranker-v2-m3-Q4_K_M.gguf", 0},
        {"BGE-Reranker-Base", "dorrik/bge-reranker-base-Q4_K_M-GGUF", "bge-reranker-base-Q4_K_M.gguf", 0},
        {"BGE-Reranker-Large", "dorrik/bge-reranker-large-Q4_K_M-GGUF", "bge-reranker-large-Q4_K_M.gguf", 0},
        {"Qwen3-Reranker-0.6B", "dorrik/Qwen3-Reranker-0.6B-Q4_K_M-GGUF", "Qwen3-Reranker-0.6B-Q4_K_M.gguf", 0},
        {"Jina-Reranker-v1-Turbo-En", "dorrik/jina-reranker-v1-turbo-en-Q8_0-GGUF",
         "jina-reranker-v1-turbo-en-Q8_0.gguf", 0},
    };
    const vorel_gguf_model_info_t* rows = nullptr;
    int count = 0;
    // The rows are read in place from the library's table, and the test never frees them.
    ASSERT_EQ(vorel_list_gguf_models(&rows, &count), VOREL_OK);
    ASSERT_EQ(count, 11);
    EXPECT_EQ(vorel_default_gguf_model(), &rows[0]);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(rows[i].name, expected[i].name);
        // The URL is the fixed hub base, then the repo, then "/resolve/main/", then the file, so
        // row 2 must end in "/resolve/main/all-MiniLM-L6-v2-Q8_0.gguf".
        EXPECT_EQ(std::string(rows[i].url),
                  std::string("https://huggingface.co/") + expected[i].repo + "/resolve/main/" + expected[i].file);
        EXPECT_EQ(rows[i].dim, expected[i].dim);
        EXPECT_EQ(rows[i].reserved, 4);
        EXPECT_EQ(rows[i].mteb_score == 0.0f, expected[i].dim == 0);
        EXPECT_GT(std::strlen(rows[i].description), 0u);
    }
    // A null pointer for either output is refused before anything is written.
    EXPECT_EQ(vorel_list_gguf_models(nullptr, &count), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_list_gguf_models(&rows, nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

// Find returns the first row, in table order, whose name contains the query with case ignored. So
// "reranker" stops at row 6 although rows 7 to 10 also match, and the empty query matches row 0.
// The trailing space in "MiniLM-L6-Q4 " is compared as well, so that query matches nothing.
TEST(GgufTable, FindIsACaseInsensitiveSubstringSearchInTableOrder) {
    const vorel_gguf_model_info_t* rows = nullptr;
    int count = 0;
    ASSERT_EQ(vorel_list_gguf_models(&rows, &count), VOREL_OK);
    const struct {
        const char* query;
        int row;  // -1: no match
    } cases[] = {{"reranker", 6}, {"RERANKER-BASE", 7}, {"q4", 0}, {"e5", 4}, {"Q8", 2}, {"turbo", 10},
                 {"", 0},         {"xyz", -1},          {"MiniLM-L6-Q4 ", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(vorel_find_gguf_model(c.query), c.row < 0 ? nullptr : &rows[c.row]);
    }
    EXPECT_EQ(vorel_find_gguf_model(nullptr), nullptr);
}

// Each test gets its own loopback hub and cache through LoopbackHub; this adds a helper that wraps
// vorel_resolve_gguf_path.
class Gguf : public LoopbackHub {
protected:
    // Resolves spec; on success returns the path, on failure "" with the status in *status.
    std::string resolve(const char* spec, int offline = 0, vorel_status_t* status = nullptr) {
        char* out = nullptr;
        // A null cache directory makes the lookup use LIBVOREL_CACHE_DIR, which the fixture points
        // at its private cache.
        const vorel_status_t st = vorel_resolve_gguf_path(spec, nullptr, offline, &out);
        if (status != nullptr) *status = st;
        if (st != VOREL_OK) {
            // out starts as null, so this asserts that a failing resolve never writes a pointer
            // the caller would have to free.
            EXPECT_EQ(out, nullptr);
            return "";
        }
        std::string path = out;
        // The path is copied first, because the library string must be released with
        // vorel_free_string.
        vorel_free_string(out);
        return path;
    }
};

// The fourth argument, 1 here, turns on the stderr bar. The file keeps its subfolder under the
// cache folder "models--" plus the repo, with '/' replaced by '-'.
TEST_F(Gguf, EnsureDownloadsOnceAndReturnsTheFilePath) {
    const std::string model = body(1500000);
    hub.add_file("owner/repo", "sub/m.gguf", model);
    char* out = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorel_ensure_gguf_model("owner/repo", "sub/m.gguf", nullptr, 1, 0, &out), VOREL_OK) << error();
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string path = model_dir("models--owner-repo") + "/sub/m.gguf";
    EXPECT_EQ(std::string(out), path);
    vorel_free_string(out);
    EXPECT_EQ(hubtest::read_file(path), model);
    EXPECT_THAT(hubtest::list_files(model_dir("models--owner-repo")), ElementsAre("sub/m.gguf"));
    // 49 characters are the carriage return, '[', 40 '=', ']', " 100%" and '\n'. Only one newline
    // appears in all of stderr, because every earlier update rewrites the same line with '\r'.
    EXPECT_EQ(printed.substr(printed.size() - 49), "\r[" + std::string(40, '=') + "] 100%\n");
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_THAT(request_paths(), ElementsAre("/owner/repo/resolve/main/sub/m.gguf"));

    // Present now: no request, and offline works too.
    for (int offline : {0, 1}) {
        // With the file present, the call returns the same path whether offline is 0 or 1 and
        // prints nothing.
        ASSERT_EQ(vorel_ensure_gguf_model("owner/repo", "sub/m.gguf", nullptr, 0, offline, &out), VOREL_OK);
        EXPECT_EQ(std::string(out), path);
        vorel_free_string(out);
    }
    // Both later calls were served from the cache, so only the first download reached the hub.
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(Gguf, EnsureFailures) {
    hub.add_file("owner/repo", "broken.gguf", body(300000));
    // The body is 300000 bytes and the expected error reports 299000 remaining, so this transfer
    // ends after 1000 bytes.
    hub.set_behaviour("owner/repo", "broken.gguf", {0, "", false, 1000, 0});
    const struct {
        const char* file;
        int offline;
        std::string message;
    } cases[] = {
        {"absent.gguf", 0, "Failed to download GGUF model: owner/repo/absent.gguf: HTTP status 404"},
        {"broken.gguf", 0,
         "Failed to download GGUF model: owner/repo/broken.gguf: transfer closed with 299000 bytes remaining to read"},
        {"absent.gguf", 1,
         "GGUF model not in cache (offline mode): " + model_dir("models--owner-repo") + "/absent.gguf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A non-null sentinel shows that a failing call leaves out untouched, not even setting it
        // to null.
        char* out = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(vorel_ensure_gguf_model("owner/repo", c.file, nullptr, 0, c.offline, &out), VOREL_ERR_DOWNLOAD);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    }
    // No partial file is left in the model folder.
    EXPECT_TRUE(hubtest::list_files(model_dir("models--owner-repo")).empty());
}

TEST_F(Gguf, NullEmptyAndUnsafeArguments) {
    // The error buffer is preloaded because rejecting null or empty arguments must not overwrite
    // the last error, as checked below.
    std::strcpy(vorel__error_buf, "earlier failure");
    char* out = nullptr;
    EXPECT_EQ(vorel_ensure_gguf_model(nullptr, "f.gguf", nullptr, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_ensure_gguf_model("", "f.gguf", nullptr, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_ensure_gguf_model("o/r", nullptr, nullptr, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_ensure_gguf_model("o/r", "", nullptr, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_ensure_gguf_model("o/r", "f.gguf", nullptr, 0, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_resolve_gguf_path(nullptr, nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_resolve_gguf_path("", nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_resolve_gguf_path("MiniLM-L6-Q8", nullptr, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), "earlier failure");
    EXPECT_EQ(out, nullptr);

    // Names that would leave the cache directory are refused with a message.
    const struct {
        const char* repo;
        const char* file;
    } unsafe[] = {{"..", "f.gguf"}, {"/etc", "f.gguf"}, {"o/r", "../f.gguf"}, {"o/r", "../../../f.gguf"},
                  {"o/r", "/tmp/f.gguf"}, {"o//r", "f.gguf"}};
    // Each of these is refused with a message, even when only the file part escapes, and "o//r"
    // fails on its empty segment.
    for (const auto& c : unsafe) {
        SCOPED_TRACE(std::string(c.repo) + " | " + c.file);
        EXPECT_EQ(vorel_ensure_gguf_model(c.repo, c.file, nullptr, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(error(), ::testing::HasSubstr("Invalid repository"));
    }
    // Resolve applies the same check to bare specs and to a hub URL whose file part climbs out
    // with "..".
    for (const char* spec : {"a/../../f.gguf", "../f.gguf", "https://huggingface.co/o/r/resolve/main/../../f.gguf"}) {
        SCOPED_TRACE(spec);
        EXPECT_EQ(vorel_resolve_gguf_path(spec, nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(error(), ::testing::HasSubstr("Invalid repository"));
    }
    // Refusal happens before any request is sent and before anything is created in the cache.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(hubtest::list_files(cache.path()).empty());
}

// Cases run in order against one cache. An existing local file is returned as given, even with the
// extension "GGUF". A table name maps to its hub file. A bare spec splits at its first '/', so
// "a/b/c.gguf" is repo "a" with file "b/c.gguf". A hub URL works over http or https. A missing
// absolute path or a spec without a file cannot be resolved. Any other host, or a "blob" URL, is
// unsupported.
TEST_F(Gguf, ResolveRulesInOrder) {
    hub.add_file("second-state/All-MiniLM-L6-v2-Embedding-GGUF", "all-MiniLM-L6-v2-Q8_0.gguf", "q8");
    hub.add_file("owner", "x.gguf", "owner x");
    hub.add_file("a", "b/c.gguf", "a b c");
    hub.add_file("o/r", "m.gguf", "url");
    hubtest::TempDir local;
    const std::string local_file = local.path() + "/m.GGUF";
    hubtest::write_file(local_file, "local");

    const std::string cached_q8 =
        model_dir("models--second-state-All-MiniLM-L6-v2-Embedding-GGUF") + "/all-MiniLM-L6-v2-Q8_0.gguf";
    const struct {
        std::string spec;
        vorel_status_t status;
        std::string result;  // the path, or the error text
    } cases[] = {
        {local_file, VOREL_OK, local_file},
        {"MiniLM-L6-Q8", VOREL_OK, cached_q8},
        {"owner/x.gguf", VOREL_OK, model_dir("models--owner") + "/x.gguf"},
        {"a/b/c.gguf", VOREL_OK, model_dir("models--a") + "/b/c.gguf"},
        {"https://huggingface.co/o/r/resolve/main/m.gguf", VOREL_OK, model_dir("models--o-r") + "/m.gguf"},
        {"http://huggingface.co/o/r/resolve/main/m.gguf", VOREL_OK, model_dir("models--o-r") + "/m.gguf"},
        {"/data/missing/m.gguf", VOREL_ERR_INVALID_ARGUMENT, "Cannot resolve GGUF model: /data/missing/m.gguf"},
        {"nothing-like-this", VOREL_ERR_INVALID_ARGUMENT, "Cannot resolve GGUF model: nothing-like-this"},
        {"trailing/", VOREL_ERR_INVALID_ARGUMENT, "Cannot resolve GGUF model: trailing/"},
        {"https://example.com/o/r/resolve/main/m.gguf", VOREL_ERR_DOWNLOAD,
         "Unsupported GGUF URL: https://example.com/o/r/resolve/main/m.gguf"},
        {"https://huggingface.co/o/r/blob/main/m.gguf", VOREL_ERR_DOWNLOAD,
         "Unsupported GGUF URL: https://huggingface.co/o/r/blob/main/m.gguf"},
        {"owner/absent.gguf", VOREL_ERR_DOWNLOAD, "Failed to download GGUF model: owner/absent.gguf: HTTP status 404"},
    };
    // Every case's stderr is captured, including the downloads, to check the blank output below.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        vorel_status_t status = VOREL_OK;
        const std::string path = resolve(c.spec.c_str(), 0, &status);
        ASSERT_EQ(status, c.status) << error();
        EXPECT_EQ(c.status == VOREL_OK ? path : error(), c.result);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // resolution never prints progress
    // The table name and the nested spec really downloaded their served bodies, and the local file
    // was left as it was.
    EXPECT_EQ(hubtest::read_file(cached_q8), "q8");
    EXPECT_EQ(hubtest::read_file(model_dir("models--a") + "/b/c.gguf"), "a b c");
    EXPECT_EQ(hubtest::read_file(local_file), "local");
}

// Offline, a table name that is not cached fails with the exact path it looked for. A hub URL
// whose file already sits in the cache resolves with no network.
TEST_F(Gguf, ResolveOffline) {
    vorel_status_t status = VOREL_OK;
    EXPECT_EQ(resolve("MiniLM-L6-Q4", 1, &status), "");
    EXPECT_EQ(status, VOREL_ERR_DOWNLOAD);
    EXPECT_EQ(error(), "GGUF model not in cache (offline mode): " +
                           model_dir("models--second-state-All-MiniLM-L6-v2-Embedding-GGUF") +
                           "/all-MiniLM-L6-v2-Q4_K_M.gguf");
    hubtest::write_file(model_dir("models--o-r") + "/m.gguf", "cached");
    EXPECT_EQ(resolve("https://huggingface.co/o/r/resolve/main/m.gguf", 1), model_dir("models--o-r") + "/m.gguf");

    // An explicit cache directory reaches the lookup.
    hubtest::TempDir other;
    hubtest::write_file(other.path() + "/models--o/m.gguf", "elsewhere");
    char* out = nullptr;
    // The second argument, another directory, overrides LIBVOREL_CACHE_DIR. The spec "o/m.gguf" is
    // found under "models--o" there.
    ASSERT_EQ(vorel_resolve_gguf_path("o/m.gguf", other.path().c_str(), 1, &out), VOREL_OK) << error();
    EXPECT_EQ(std::string(out), other.path() + "/models--o/m.gguf");
    vorel_free_string(out);
    EXPECT_TRUE(hub.requests().empty());
}

// Only a spec longer than ".gguf" itself can name a local file.
TEST_F(Gguf, ResolveFiveCharacterSpecIsNeverALocalFile) {
    hubtest::TempDir dir;
    hubtest::write_file(dir.path() + "/.gguf", "five");
    hubtest::write_file(dir.path() + "/a.gguf", "six");
    // The working directory is saved and restored, because relative specs are looked up from it
    // and later tests must run where they started.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    vorel_status_t status = VOREL_OK;
    const std::string five = resolve(".gguf", 0, &status);
    const std::string six = resolve("a.gguf");
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(status, VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(five, "");
    // "a.gguf" exists relative to the working directory and comes back unchanged as a relative
    // path.
    EXPECT_EQ(six, "a.gguf");
}

TEST_F(Gguf, EndpointWithTrailingSlash) {
    const std::string with_slash = hub.base_url() + "/";
    // This ScopedEnv overrides the fixture's endpoint for this test only. The trailing '/' must
    // not produce a doubled slash in the request path.
    hubtest::ScopedEnv slash("HF_ENDPOINT", with_slash.c_str());
    hub.add_file("owner", "x.gguf", "x");
    EXPECT_EQ(resolve("owner/x.gguf"), model_dir("models--owner") + "/x.gguf");
    EXPECT_THAT(request_paths(), ElementsAre("/owner/resolve/main/x.gguf"));
}

// Several downloads of one missing file at once, from threads of this process
// and from other processes, all succeed, the file that stays is the served
// one, whole, and it is fetched once: the others wait for the file's lock.
TEST_F(Gguf, ConcurrentDownloadsOfTheSameFile) {
    // 1 << 21 is 2097152 bytes, enough for the readers to overlap the transfer.
    const std::string model = body(1 << 21);
    hub.add_file("owner/repo", "m.gguf", model);
    hub.set_behaviour("owner/repo", "m.gguf", {0, "", false, -1, 3});  // slow enough to overlap

    // Processes first, while this one has no other thread.
    constexpr int kProcesses = 2, kThreads = 2;
    // Forking happens before any thread exists, because a child gets only the calling thread and
    // could otherwise inherit locks held by threads that are gone.
    pid_t children[kProcesses];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        // The child ends with _exit and a 0 or 1 status, so it runs no atexit handlers or fixture
        // destructors that would tear down the parent's hub and cache.
        if (child == 0) {
            char* out = nullptr;
            ::_exit(vorel_ensure_gguf_model("owner/repo", "m.gguf", nullptr, 0, 0, &out) == VOREL_OK ? 0 : 1);
        }
    }
    vorel_status_t status[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes only its own status slot, so the array needs no lock.
        threads.emplace_back([&status, i] {
            char* out = nullptr;
            status[i] = vorel_ensure_gguf_model("owner/repo", "m.gguf", nullptr, 0, 0, &out);
            vorel_free_string(out);
        });
    }
    for (auto& t : threads) t.join();
    for (pid_t child : children) {
        int wstatus = -1;
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    }
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(status[i], VOREL_OK) << i;
    // Four callers made one request between them, so the waiters found the finished file after
    // taking the lock.
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(hubtest::read_file(model_dir("models--owner-repo") + "/m.gguf") == model);
    EXPECT_THAT(hubtest::list_files(model_dir("models--owner-repo")), ElementsAre("m.gguf"));
}

}  // namespace
