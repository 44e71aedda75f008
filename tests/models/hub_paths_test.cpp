// Cache directory precedence, hub URLs, path safety and the local file helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "models/gguf.h"
#include "models/hub.h"
#include "support/hub_server.h"

namespace {

using hubtest::ScopedEnv;
using hubtest::TempDir;
using vorel::detail::get_cache_dir;

// One row of the precedence table: nullptr leaves a source unset, while "" sets it to empty.
struct CacheDirCase {
    const char* name;
    const char* explicit_dir;
    const char* libvorel;
    const char* morvane;
    const char* home;
    const char* userprofile;
    const char* expected;
};

// Precedence runs from the explicit argument to LIBVOREL_CACHE_DIR, then MORVANE_CACHE_DIR, then
// HOME or USERPROFILE plus "/.cache/libvorel", then "/tmp/.cache/libvorel". An empty directory
// value falls through, but an empty HOME still wins and gives "/.cache/libvorel". An explicit
// value comes back unchanged.
TEST(CacheDir, PrecedenceOfSources) {
    const CacheDirCase cases[] = {
        {"explicit wins", "/x", "/l", "/m", "/h", "/u", "/x"},
        {"empty explicit falls through", "", "/l", "/m", "/h", "/u", "/l"},
        {"LIBVOREL_CACHE_DIR", nullptr, "/l", "/m", "/h", "/u", "/l"},
        {"empty LIBVOREL_CACHE_DIR falls through", nullptr, "", "/m", "/h", "/u", "/m"},
        {"MORVANE_CACHE_DIR", nullptr, nullptr, "/m", "/h", "/u", "/m"},
        {"HOME", nullptr, nullptr, "", "/h", "/u", "/h/.cache/libvorel"},
        {"empty HOME counts as set", nullptr, nullptr, nullptr, "", "/u", "/.cache/libvorel"},
        {"USERPROFILE", nullptr, nullptr, nullptr, nullptr, "/u", "/u/.cache/libvorel"},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, nullptr, "/tmp/.cache/libvorel"},
        {"trailing separator kept", "/x/", nullptr, nullptr, "/h", nullptr, "/x/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All four variables are set, or unset, for each case and restored when the iteration
        // ends.
        ScopedEnv a("LIBVOREL_CACHE_DIR", c.libvorel), b("MORVANE_CACHE_DIR", c.morvane), h("HOME", c.home),
            u("USERPROFILE", c.userprofile);
        EXPECT_EQ(get_cache_dir(c.explicit_dir), c.expected);
    }
}

TEST(HubUrl, EndpointReplacesBaseWithoutDoubleSlash) {
    const struct {
        const char* endpoint;
        const char* expected;
    } cases[] = {
        {nullptr, "https://huggingface.co/BAAI/bge-m3/resolve/main/onnx/model.onnx"},
        {"", "https://huggingface.co/BAAI/bge-m3/resolve/main/onnx/model.onnx"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9/BAAI/bge-m3/resolve/main/onnx/model.onnx"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/BAAI/bge-m3/resolve/main/onnx/model.onnx"},
        {"http://127.0.0.1:9/mirror//", "http://127.0.0.1:9/mirror/BAAI/bge-m3/resolve/main/onnx/model.onnx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint ? c.endpoint : "(unset)");
        ScopedEnv endpoint("HF_ENDPOINT", c.endpoint);
        EXPECT_EQ(vorel::detail::hub_file_url("BAAI/bge-m3", "onnx/model.onnx"), c.expected);
    }
}

// A safe path is relative, has no empty, "." or ".." segment and no CR or LF; "..a" and "a.." are
// plain names. "%2" and "a%" are incomplete escapes and pass, and "a%20b" or "a%41" decode to
// harmless characters. "x%2e" is refused although it would only decode to "x.".
TEST(HubPaths, OnlyPathsThatStayInsideTheirFolderAreSafe) {
    for (const char* ok : {"BAAI/bge-m3", "onnx/model.onnx", "model.onnx_data", "..a", "a..", ".hidden", "a%20b",
                           "a%41", "%2", "a%"}) {
        EXPECT_TRUE(vorel::detail::is_safe_hub_path(ok)) << ok;
    }
    // Percent-encoded '.', '/', '\\' and '%' of either case: a decoding server
    // would turn them into the dot segments and separators refused as such.
    for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../b", "a/..", "a//b", "a/", "a\nb", "a\rb", ".",
                            "a/./b", "%2e%2e/x", "a/%2E%2E", "a%2fb", "a%2Fb", "a%5cb", "a%5C..", "%252e%252e",
                            "x%2e"}) {
        EXPECT_FALSE(vorel::detail::is_safe_hub_path(bad)) << bad;
    }
}

// Only http or https is accepted, with the host exactly huggingface.co in any case, then owner,
// name, "resolve/main/" and a nonempty file. A host that merely starts with that name, or a path
// that contains it, fails. The file keeps its subfolders, for example "sub/m.gguf".
TEST(HubSplit, OnlyFileUrlsOfTheHubHostSplit) {
    const struct {
        const char* url;
        bool ok;
        const char* repo;
        const char* file;
    } cases[] = {
        {"https://huggingface.co/o/r/resolve/main/m.gguf", true, "o/r", "m.gguf"},
        {"http://huggingface.co/o/r/resolve/main/sub/m.gguf", true, "o/r", "sub/m.gguf"},
        {"https://HuggingFace.co/o/r/resolve/main/m.gguf", true, "o/r", "m.gguf"},
        {"https://example.com/o/r/resolve/main/m.gguf", false, "", ""},
        {"https://example.com/huggingface.co/o/r/resolve/main/m.gguf", false, "", ""},
        {"https://huggingface.co.evil/o/r/resolve/main/m.gguf", false, "", ""},
        {"https://huggingface.co/o/r/blob/main/m.gguf", false, "", ""},
        {"https://huggingface.co//resolve/main/m.gguf", false, "", ""},
        {"https://huggingface.co/o/r/resolve/main/", false, "", ""},
        {"https://huggingface.co", false, "", ""},
        {"ftp://huggingface.co/o/r/resolve/main/m.gguf", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string repo, file;
        ASSERT_EQ(vorel::detail::split_hub_url(c.url, repo, file), c.ok);
        if (c.ok) {
            EXPECT_EQ(repo, c.repo);
            EXPECT_EQ(file, c.file);
        }
    }
}

// file_exists follows symlinks, so a link to a regular file counts but a dangling link does not. A
// directory and "" are also rejected.
TEST(LocalFiles, OnlyRegularFilesExist) {
    TempDir dir;
    const std::string file = dir.path() + "/f";
    hubtest::write_file(file, "x");
    ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir.path() + "/none").c_str(), (dir.path() + "/dangling").c_str()), 0);

    EXPECT_TRUE(vorel::detail::file_exists(file));
    EXPECT_TRUE(vorel::detail::file_exists(dir.path() + "/link"));
    EXPECT_FALSE(vorel::detail::file_exists(dir.path()));
    EXPECT_FALSE(vorel::detail::file_exists(dir.path() + "/none"));
    EXPECT_FALSE(vorel::detail::file_exists(dir.path() + "/dangling"));
    EXPECT_FALSE(vorel::detail::file_exists(""));
}

// A trailing slash on an existing path is accepted. With a regular file in the way, nothing is
// created and the call returns without throwing, or the test would fail.
TEST(LocalFiles, MakeDirsCreatesParentsAndStopsQuietlyBelowAFile) {
    TempDir dir;
    vorel::detail::make_dirs(dir.path() + "/a/b/c");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
    vorel::detail::make_dirs(dir.path() + "/a/b/c/");  // already there
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));

    hubtest::write_file(dir.path() + "/file", "x");
    vorel::detail::make_dirs(dir.path() + "/file/sub/dir");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/file/sub"));
}

// Runs one progress printer with a null user pointer and returns exactly what it wrote to stderr.
std::string captured(void (*printer)(float, void*), float fraction) {
    testing::internal::CaptureStderr();
    printer(fraction, nullptr);
    return testing::internal::GetCapturedStderr();
}

// One decimal follows '\r', so 0.4567 prints 45.7, and only the 1.0 call ends the line.
TEST(ProgressPrinters, DownloadingLine) {
    EXPECT_EQ(captured(vorel::detail::downloading_progress, 0.0f), "\rDownloading... 0.0%");
    EXPECT_EQ(captured(vorel::detail::downloading_progress, 0.4567f), "\rDownloading... 45.7%");
    EXPECT_EQ(captured(vorel::detail::downloading_progress, 1.0f), "\rDownloading... 100.0%\n");
}

// The bar fills floor(fraction × 40) columns with '=', then a '>' unless the bar is full, then
// spaces. The percent is rounded and padded to three places. For example, 0.025 gives one '=' and
// prints 3%, and 0.999 gives 39 '=' and a '>' but prints 100%.
TEST(ProgressPrinters, GgufBarOfFortyColumns) {
    const struct {
        float fraction;
        std::string expected;
    } cases[] = {
        {0.0f, "\r[>" + std::string(39, ' ') + "]   0%"},
        {0.024f, "\r[>" + std::string(39, ' ') + "]   2%"},
        {0.025f, "\r[=>" + std::string(38, ' ') + "]   3%"},
        {0.5f, "\r[" + std::string(20, '=') + ">" + std::string(19, ' ') + "]  50%"},
        {0.999f, "\r[" + std::string(39, '=') + ">] 100%"},
        {1.0f, "\r[" + std::string(40, '=') + "] 100%\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(captured(vorel::detail::gguf_download_progress, c.fraction), c.expected);
    }
}

}  // namespace
