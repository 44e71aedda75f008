// Whole-file reading of model, tokenizer, configuration and image files: only
// regular files, only up to a limit, and never a wait on a FIFO or a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "frame/error.h"
#include "frame/model_files.h"
#include "support/hub_server.h"
#include "support/model_fixtures.h"
#include "vorel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vorel::detail::Error;
using vorel::detail::read_file_to_string;

// Creates a FIFO with owner-only permissions and returns its path, so it can be called inside a
// case-table initializer; mkfifo fails if the path already exists, and that throws.
std::string fifo_at(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    return path;
}

// Returns the path like fifo_at; std::filesystem::create_symlink throws if the link cannot be
// made.
std::string link_at(const std::string& path, const std::string& target) {
    fs::create_symlink(target, path);
    return path;
}

// The limit is inclusive: the 5-byte file reads with limit 5 and fails with limit 4. Every failure
// must be an Error with VOREL_ERR_IO and exactly the given message, path included.
TEST(ReadFile, RegularFilesUpToTheLimitOnly) {
    hubtest::TempDir tmp;
    // The explicit length keeps the embedded NUL, which a C-string constructor would cut off, so
    // the read must not stop at a zero byte.
    const std::string bytes("ab\0cd", 5);
    hubtest::write_file(tmp.path() + "/five", bytes);
    hubtest::write_file(tmp.path() + "/empty", "");
    const struct {
        const char* name;
        std::string path;
        uint64_t limit;
        std::string content_or_message;
        bool fails;
    } cases[] = {
        {"whole file with its NUL byte", tmp.path() + "/five", 5, bytes, false},
        {"empty file", tmp.path() + "/empty", 0, "", false},
        {"one byte past the limit", tmp.path() + "/five", 4, "File too large (limit 4 bytes): " + tmp.path() + "/five",
         true},
        {"missing", tmp.path() + "/absent", 100, "Cannot open file: " + tmp.path() + "/absent", true},
        {"directory", tmp.path(), 100, "Not a regular file: " + tmp.path(), true},
        // Neither ends: the device never, the FIFO without a writer blocks.
        {"endless device", "/dev/zero", 100, "Not a regular file: /dev/zero", true},
        {"FIFO without a writer", fifo_at(tmp.path() + "/fifo"), 100, "Not a regular file: " + tmp.path() + "/fifo",
         true},
        {"link to a device", link_at(tmp.path() + "/zero", "/dev/zero"), 100,
         "Not a regular file: " + tmp.path() + "/zero", true},
    };
    // A successful read must belong to a case not marked to fail, and a caught Error to one that
    // is. Any other exception type escapes and fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EXPECT_EQ(read_file_to_string(c.path, c.limit), c.content_or_message);
            EXPECT_FALSE(c.fails);
        } catch (const Error& e) {
            EXPECT_TRUE(c.fails);
            EXPECT_EQ(e.status(), VOREL_ERR_IO);
            EXPECT_EQ(std::string(e.what()), c.content_or_message);
        }
    }
}

// A model directory of links to a fixture's files, one of them replaced.
struct HostileDir {
    hubtest::TempDir tmp;
    // Links every file of the fixture's model directory into a fresh temporary directory, then
    // replaces one of them with a FIFO or with a link to /dev/zero. The link is removed first
    // because both mkfifo and create_symlink fail on an existing path.
    HostileDir(const std::string& fixture, const std::string& replaced, bool fifo) {
        for (const auto& entry : fs::directory_iterator(vorel::test::fixture_path("models/" + fixture))) {
            fs::create_symlink(entry.path(), tmp.path() + "/" + entry.path().filename().string());
        }
        const std::string target = tmp.path() + "/" + replaced;
        fs::remove(target);
        if (fifo) {
            fifo_at(target);
        } else {
            link_at(target, "/dev/zero");
        }
    }
};

// Creates a handle of one kind from a directory with default options and frees it.
using Create = std::function<vorel_status_t(const char*)>;
// Folds one kind's defaults, create and free functions into a single callable that returns only
// the create status. Free is called even when create fails, with the handle still null from its
// initializer, so each free function must accept null.
template <typename Options, typename Handle>
Create creator(Options (*defaults)(), vorel_status_t (*create)(const char*, const Options*, Handle**),
               void (*release)(Handle*)) {
    return [=](const char* dir) {
        const Options options = defaults();
        Handle* handle = nullptr;
        const vorel_status_t status = create(dir, &options, &handle);
        release(handle);
        return status;
    };
}

// Every directory-based create call must refuse a model or tokenizer file that is a device link or
// a FIFO, and its error text must name the replaced file's full path. A FIFO with no writer would
// block a plain read, so if a check is missing the test hangs instead of failing.
TEST(HostileModelFiles, EveryCreateFromPathRefusesDevicesAndFifos) {
    const Create text = creator(vorel_text_options_default, vorel_text_embedding_create_from_path,
                                vorel_text_embedding_free);
    const Create sparse = creator(vorel_sparse_options_default, vorel_sparse_text_embedding_create_from_path,
                                  vorel_sparse_text_embedding_free);
    const Create rerank = creator(vorel_reranker_options_default, vorel_reranker_create_from_path, vorel_reranker_free);
    const Create image = creator(vorel_image_options_default, vorel_image_embedding_create_from_path,
                                 vorel_image_embedding_free);
    const struct {
        const char* kind;
        Create create;
        const char* fixture;
        const char* file;
    } cases[] = {
        {"text", text, "tiny-bert", "model.onnx"},          {"text", text, "tiny-bert", "tokenizer.json"},
        {"sparse", sparse, "tiny-splade", "model.onnx"},     {"sparse", sparse, "tiny-splade", "tokenizer.json"},
        {"rerank", rerank, "tiny-cross-encoder", "model.onnx"}, {"rerank", rerank, "tiny-cross-encoder", "tokenizer.json"},
        {"image", image, "tiny-vision", "model.onnx"},
    };
    for (const auto& c : cases) {
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + " " + c.file + (fifo ? " as a FIFO" : " as /dev/zero"));
            HostileDir dir(c.fixture, c.file, fifo);
            EXPECT_NE(c.create(dir.tmp.path().c_str()), VOREL_OK);
            EXPECT_THAT(vorel_last_error(), HasSubstr("Not a regular file: " + dir.tmp.path() + "/" + c.file));
        }
    }
}

// A handle built from the valid fixture must fail an embedding call whose image path is /dev/zero
// or a FIFO, and the error text must contain that path.
TEST(HostileModelFiles, ImagePathsThatAreDevicesOrFifosFailTheCall) {
    vorel_image_embedding* h = nullptr;
    const vorel_image_options_t o = vorel_image_options_default();
    ASSERT_EQ(vorel_image_embedding_create_from_path(vorel::test::fixture_path("models/tiny-vision").c_str(), &o, &h),
              VOREL_OK)
        << vorel_last_error();
    hubtest::TempDir tmp;
    for (const std::string& path : {std::string("/dev/zero"), fifo_at(tmp.path() + "/fifo")}) {
        SCOPED_TRACE(path);
        const char* paths[] = {path.c_str()};
        vorel_embeddings_t e{};
        EXPECT_NE(vorel_image_embedding_embed_files(h, paths, 1, 1, &e), VOREL_OK);
        EXPECT_THAT(vorel_last_error(), HasSubstr(path));
        // The result is released even after a failed call, which depends on vorel_embeddings_free
        // accepting a zero-initialised record.
        vorel_embeddings_free(&e);
    }
    vorel_image_embedding_free(h);
}

}  // namespace
