// Image handles on the generated vision models: creation from a directory,
// both embed calls, input names, batching, statistics and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "frame/error.h"
#include "image/image_support.h"
#include "support/hub_server.h"
#include "text/text_support.h"

namespace {

using namespace imagetest;
using texttest::Embeddings;
using ::testing::HasSubstr;

// Fixture: each test starts with a handle created from the default generated vision directory with
// quiet options. It also gets a temporary directory for the image files it writes.
class ImageHandle : public ::testing::Test {
protected:
    void SetUp() override {
        vorel_image_options_t o = quiet_options();
        // An ASSERT in SetUp stops the test before the body runs, so every body can rely on
        // handle.h being set.
        ASSERT_EQ(vorel_image_embedding_create_from_path(vision_dir().c_str(), &o, handle.out()), VOREL_OK)
            << vorel_last_error();
    }

    // Writes the bytes under the fixture's temporary directory and returns the path that
    // write_file reports.
    std::string file(const std::string& name, const std::string& bytes) {
        return write_file(tmp.path() + "/" + name, bytes);
    }

    // The five shapes and formats of the bad-input list that must still embed.
    std::vector<std::string> sample_files() {
        // PNG, BMP and JPEG at three different sizes, plus one-channel grey and four-channel RGBA.
        // Decoding and the resize plan therefore see several layouts and aspect ratios.
        return {file("a.png", png(300, 200)),
                file("b.bmp", encode(Format::Bmp, 64, 80, 3, raster(64, 80, 3, pattern))),
                file("c.jpg", encode(Format::Jpeg, 240, 240, 3, raster(240, 240, 3, pattern))),
                file("grey.png", png(50, 40, 1)),
                file("rgba.png", png(40, 50, 4))};
    }

    // Owns the image handle; out() is what the create calls write into.
    Handle handle;
    hubtest::TempDir tmp;
};

// A handle made from a path reports that path as its model name, width 16 and max_length 0. Every
// accessor tolerates a null handle: pointers come back null, numbers 0, and freeing null does
// nothing.
TEST_F(ImageHandle, DescriptionAndAccessors) {
    const vorel_image_embedding_desc_t* d = vorel_image_embedding_desc(handle.h);
    EXPECT_STREQ(d->model_name, vision_dir().c_str());
    EXPECT_EQ(d->dim, 16);
    EXPECT_EQ(d->max_length, 0);
    EXPECT_EQ(d->pooling, 1);
    EXPECT_EQ(d->batch_size, 256);
    EXPECT_EQ(vorel_image_embedding_dim(handle.h), 16);
    EXPECT_EQ(vorel_image_embedding_max_length(handle.h), 0);
    EXPECT_STREQ(vorel_image_embedding_model_name(handle.h), vision_dir().c_str());
    EXPECT_EQ(vorel_image_embedding_desc(nullptr), nullptr);
    EXPECT_EQ(vorel_image_embedding_model_name(nullptr), nullptr);
    EXPECT_EQ(vorel_image_embedding_dim(nullptr), 0);
    EXPECT_EQ(vorel_image_embedding_max_length(nullptr), 0);
    vorel_image_embedding_free(nullptr);
}

// The same five images are embedded once by path and once from memory. The rows must be exactly
// equal pair by pair, each of unit length. Every image after the first must differ from the first
// by over 1e-3, so a constant output fails.
TEST_F(ImageHandle, FilesAndBytesGiveTheSameUnitVectors) {
    const auto paths = sample_files();
    std::vector<const char*> cpaths;
    std::vector<std::string> bytes;
    for (const auto& p : paths) {
        cpaths.push_back(p.c_str());
        bytes.push_back(vorel::test::read_file(p));
    }
    std::vector<const unsigned char*> buffers;
    std::vector<int> sizes;
    for (const auto& b : bytes) {
        buffers.push_back(reinterpret_cast<const unsigned char*>(b.data()));
        sizes.push_back(static_cast<int>(b.size()));
    }
    const int n = static_cast<int>(paths.size());
    Embeddings from_files, from_bytes;
    // Batch size 0 is passed to both calls, so each call runs as one batch.
    ASSERT_EQ(vorel_image_embedding_embed_files(handle.h, cpaths.data(), n, 0, &from_files.e), VOREL_OK)
        << vorel_last_error();
    ASSERT_EQ(vorel_image_embedding_embed_bytes(handle.h, buffers.data(), sizes.data(), n, 0, &from_bytes.e),
              VOREL_OK)
        << vorel_last_error();
    ASSERT_EQ(from_files.e.count, n);
    ASSERT_EQ(from_files.e.dim, 16);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(texttest::norm(from_files.row(i), 16), 1.0f, 1e-5f);
        // Exact equality holds because both routes decode the same bytes.
        EXPECT_EQ(from_files.vec(i), from_bytes.vec(i));
        if (i > 0) {
            EXPECT_GT(texttest::max_abs_diff(from_files.vec(i), from_files.vec(0)), 1e-3f);
        }
    }
}

// Statistics accumulate on the handle across calls. Splitting into batches changes only the batch
// count, not the rows.
TEST_F(ImageHandle, BatchesRunSeparatelyAndGiveTheSameRows) {
    const auto paths = sample_files();
    std::vector<const char*> cpaths;
    for (const auto& p : paths) cpaths.push_back(p.c_str());
    Embeddings one_batch, pairs;
    // Batch size 0 puts all five images in one batch: 1 batch, 5 images.
    ASSERT_EQ(vorel_image_embedding_embed_files(handle.h, cpaths.data(), 5, 0, &one_batch.e), VOREL_OK);
    vorel_image_embedding_stats_t s;
    vorel_image_embedding_stats(handle.h, &s);
    EXPECT_EQ(s.total_images, 5u);
    EXPECT_EQ(s.total_batches, 1u);

    // Batch size 2 splits 5 images into batches of 2, 2 and 1. The totals become 10 images and 1 +
    // 3 = 4 batches.
    ASSERT_EQ(vorel_image_embedding_embed_files(handle.h, cpaths.data(), 5, 2, &pairs.e), VOREL_OK);
    vorel_image_embedding_stats(handle.h, &s);
    EXPECT_EQ(s.total_images, 10u);
    EXPECT_EQ(s.total_batches, 4u);  // 1 + (2, 2, 1)
    EXPECT_GT(s.avg_latency_ms, 0.0);
    for (int i = 0; i < 5; ++i) EXPECT_LT(texttest::max_abs_diff(one_batch.vec(i), pairs.vec(i)), 1e-5f);

    vorel_image_embedding_stats_v2_t v2;
    // Filling the struct with 0xff bytes first means that the zeros checked below must have been
    // written by the call.
    std::memset(&v2, 0xff, sizeof v2);
    vorel_image_embedding_stats_v2(handle.h, &v2);
    EXPECT_EQ(v2.total_images, 10u);
    // No cache is in use on this handle, so the cache counters and capacity read 0.
    EXPECT_EQ(v2.cache_hits, 0u);
    EXPECT_EQ(v2.cache_misses, 0u);
    EXPECT_EQ(v2.cache_capacity, 0);
    // A null handle zeroes the stats struct, and a null stats pointer is accepted without effect.
    vorel_image_embedding_stats(nullptr, &s);
    EXPECT_EQ(s.total_images, 0u);
    EXPECT_EQ(s.avg_latency_ms, 0.0);
    vorel_image_embedding_stats_v2(nullptr, &v2);
    EXPECT_EQ(v2.total_images, 0u);
    vorel_image_embedding_stats(handle.h, nullptr);
}

// 1x1, 1x5000 and 5000x1 images all embed. The resize plan stretches each shorter side to 224
// before the centre crop.
TEST_F(ImageHandle, ExtremeSizesEmbed) {
    const std::string tiny = file("1x1.png", png(1, 1));
    const std::string sliver = file("1x5000.png", png(1, 5000));
    const std::string band = file("5000x1.png", png(5000, 1));
    const char* paths[] = {tiny.c_str(), sliver.c_str(), band.c_str()};
    Embeddings e;
    ASSERT_EQ(vorel_image_embedding_embed_files(handle.h, paths, 3, 0, &e.e), VOREL_OK) << vorel_last_error();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(texttest::norm(e.row(i), 16), 1.0f, 1e-5f);
}

// One bad-file case: name becomes the test-name suffix, and make builds the bad input inside the
// given directory and returns its path.
struct BadFileCase {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the path
};

class ImageBadFiles : public ImageHandle, public ::testing::WithParamInterface<BadFileCase> {};

// A good file comes first and batch size 1 gives it a batch of its own. Even so, the bad second
// file fails the whole call. The error names the bad path, no output is returned, and the
// statistics count nothing.
TEST_P(ImageBadFiles, FailTheCallWithThePath) {
    const std::string good = file("good.png", png(30, 30));
    const std::string bad = GetParam().make(tmp.path());
    const char* paths[] = {good.c_str(), bad.c_str()};
    Embeddings e;
    EXPECT_EQ(vorel_image_embedding_embed_files(handle.h, paths, 2, 1, &e.e), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(std::string(vorel_last_error()), "Failed to load image: " + bad);
    EXPECT_EQ(e.e.data, nullptr);
    vorel_image_embedding_stats_t s;
    vorel_image_embedding_stats(handle.h, &s);
    // The fixture's handle is new for each test, so 0 means not even the good file's batch was
    // counted.
    EXPECT_EQ(s.total_images, 0u);  // a failed call does not count
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ImageBadFiles,
    ::testing::Values(BadFileCase{"Missing", [](const std::string& d) { return d + "/missing.png"; }},
                      BadFileCase{"TruncatedPng",
                                  [](const std::string& d) {
                                      // The first third of a valid PNG.
                                      const std::string b = png(64, 64);
                                      return write_file(d + "/cut.png", b.substr(0, b.size() / 3));
                                  }},
                      BadFileCase{"RandomBytes",
                                  [](const std::string& d) {
                                      // A fixed seed keeps the noise the same on every run.
                                      std::mt19937 rng(3);
                                      std::string b(2048, '\0');
                                      for (char& c : b) c = static_cast<char>(rng());
                                      // A .jpg name on random bytes.
                                      return write_file(d + "/noise.jpg", b);
                                  }},
                      BadFileCase{"EmptyFile", [](const std::string& d) { return write_file(d + "/empty.png", ""); }},
                      BadFileCase{"Directory", [](const std::string& d) { return d; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Four bad second buffers: truncated PNG bytes, a null pointer with size 100, size 0 and size -1.
// Each fails the two-image call with the same message, which names no index, and returns no
// output.
TEST_F(ImageHandle, BadBuffersFailWithTheMemoryMessage) {
    const std::string good = png(30, 30);
    const std::string truncated = good.substr(0, good.size() / 2);
    const auto* g = reinterpret_cast<const unsigned char*>(good.data());
    const auto* t = reinterpret_cast<const unsigned char*>(truncated.data());
    struct Case {
        const unsigned char* buffer;
        int size;
    };
    // Each case is paired after a good buffer, so a failure cannot come from the first entry.
    for (const Case c : {Case{t, static_cast<int>(truncated.size())}, Case{nullptr, 100}, Case{g, 0}, Case{g, -1}}) {
        const unsigned char* buffers[] = {g, c.buffer};
        const int sizes[] = {static_cast<int>(good.size()), c.size};
        Embeddings e;
        EXPECT_EQ(vorel_image_embedding_embed_bytes(handle.h, buffers, sizes, 2, 0, &e.e), VOREL_ERR_ONNX_RUNTIME);
        EXPECT_STREQ(vorel_last_error(), "Failed to decode image from memory");
        EXPECT_EQ(e.e.data, nullptr);
    }
}

// A null entry in paths fails the call, and the message gives its index.
TEST_F(ImageHandle, NullPathEntryFails) {
    const std::string good = file("good.png", png(30, 30));
    const char* paths[] = {good.c_str(), nullptr};
    Embeddings e;
    EXPECT_EQ(vorel_image_embedding_embed_files(handle.h, paths, 2, 0, &e.e), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_STREQ(vorel_last_error(), "paths[1] is NULL");
    EXPECT_EQ(e.e.data, nullptr);
}

// Null handles, null arrays, a null output and counts of 0 or -2 are refused with
// INVALID_ARGUMENT. The error text set beforehand must survive every one of these calls, and the
// output's sentinel values must stay unchanged.
TEST_F(ImageHandle, ArgumentChecksLeaveTheErrorTextAndOutputAlone) {
    vorel::detail::set_last_error("earlier failure");
    const char* paths[] = {"x.png"};
    const unsigned char* buffers[] = {reinterpret_cast<const unsigned char*>("x")};
    const int sizes[] = {1};
    // Sentinel contents: an arbitrary non-null data pointer with count and dim set to 9.
    vorel_embeddings_t out{reinterpret_cast<float*>(0x1), 9, 9};
    EXPECT_EQ(vorel_image_embedding_embed_files(nullptr, paths, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_files(handle.h, nullptr, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_files(handle.h, paths, 0, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_files(handle.h, paths, 1, 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_bytes(handle.h, nullptr, sizes, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_bytes(handle.h, buffers, nullptr, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_bytes(handle.h, buffers, sizes, -2, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_embed_bytes(nullptr, buffers, sizes, 1, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(), "earlier failure");
    EXPECT_EQ(out.count, 9);
}

// The three generated models differ only in the name of their single input. The same PNG must give
// rows within 1e-6 of each other, so creation must find each model's input by name.
TEST(ImageInputName, EachModelIsFedThroughItsOwnInput) {
    // pixel_values, input, and a model whose only input has another name.
    const std::string png_bytes = png(64, 48);
    const unsigned char* buffers[] = {reinterpret_cast<const unsigned char*>(png_bytes.data())};
    const int sizes[] = {static_cast<int>(png_bytes.size())};
    std::vector<std::vector<float>> rows;
    for (const char* model : {"tiny-vision", "tiny-vision-input", "tiny-vision-other-input"}) {
        vorel_image_options_t o = quiet_options();
        Handle h;
        ASSERT_EQ(vorel_image_embedding_create_from_path(vision_dir(model).c_str(), &o, h.out()), VOREL_OK);
        Embeddings e;
        ASSERT_EQ(vorel_image_embedding_embed_bytes(h.h, buffers, sizes, 1, 0, &e.e), VOREL_OK)
            << model << ": " << vorel_last_error();
        rows.push_back(e.vec(0));
    }
    // Same seed, same weights: only the input name differs.
    EXPECT_LT(texttest::max_abs_diff(rows[0], rows[1]), 1e-6f);
    EXPECT_LT(texttest::max_abs_diff(rows[0], rows[2]), 1e-6f);
}

// Creation failures, each followed by the output pointer staying null where checked.
TEST(ImageCreate, DimensionSourcesAndTheirFailures) {
    hubtest::TempDir tmp;
    vorel_image_options_t o = quiet_options();
    vorel_image_embedding* h = nullptr;

    // A copy of tiny-vision without config.json; the last argument lists the files left out.
    const std::string no_config = texttest::copy_model("tiny-vision", tmp.path(), "no-config", {"config.json"});
    EXPECT_EQ(vorel_image_embedding_create_from_path(no_config.c_str(), &o, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(),
                 "Cannot determine model dimension: no config.json found and options.dim not set");
    EXPECT_EQ(h, nullptr);

    // Without config.json, options.dim supplies the dimension.
    o.dim = 16;
    Handle with_dim;
    ASSERT_EQ(vorel_image_embedding_create_from_path(no_config.c_str(), &o, with_dim.out()), VOREL_OK);
    EXPECT_EQ(vorel_image_embedding_dim(with_dim.h), 16);

    // 65537 is one above the widest supported dimension of 65536, and the message reports both
    // numbers.
    o.dim = 65537;
    EXPECT_EQ(vorel_image_embedding_create_from_path(no_config.c_str(), &o, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorel_last_error(),
                 "Model dimension 65537 (config.json hidden_size or options.dim) is above the widest supported, 65536");
    EXPECT_EQ(h, nullptr);

    // Reset dim so that the over-wide value does not fail the following cases first.
    o.dim = 0;
    const std::string no_model = texttest::copy_model("tiny-vision", tmp.path(), "no-model", {"model.onnx"});
    EXPECT_EQ(vorel_image_embedding_create_from_path(no_model.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_EQ(std::string(vorel_last_error()), "Cannot open file: " + no_model + "/model.onnx");

    // A readable model.onnx holding non-model bytes fails creation from a path with an IO error.
    const std::string corrupt = texttest::copy_model("tiny-vision", tmp.path(), "corrupt");
    write_file(corrupt + "/model.onnx", "garbage");
    EXPECT_EQ(vorel_image_embedding_create_from_path(corrupt.c_str(), &o, &h), VOREL_ERR_IO);
    EXPECT_EQ(h, nullptr);

    // An empty path, null options to either create call, and a catalogue index of 6 are all
    // refused as invalid arguments.
    EXPECT_EQ(vorel_image_embedding_create_from_path("", &o, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_create_from_path(corrupt.c_str(), nullptr, &h), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_embedding_create(nullptr, &h), VOREL_ERR_INVALID_ARGUMENT);
    o.model = 6;  // outside the image catalogue
    EXPECT_EQ(vorel_image_embedding_create(&o, &h), VOREL_ERR_INVALID_ARGUMENT);
}

// config.json gives 8 while the model outputs 16 values per image. Creation compares the two and
// refuses the model, leaving the handle null.
TEST(ImageOutputShape, RowWidthOtherThanDimIsRefused) {
    // config.json claims 8 values per image; the model declares 16, which
    // creation compares.
    hubtest::TempDir tmp;
    const std::string dir = texttest::copy_model("tiny-vision", tmp.path(), "m");
    write_file(dir + "/config.json", R"({"hidden_size": 8})");
    vorel_image_options_t o = quiet_options();
    Handle h;
    EXPECT_EQ(vorel_image_embedding_create_from_path(dir.c_str(), &o, h.out()), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(h.h, nullptr);
    EXPECT_THAT(vorel_last_error(), HasSubstr("gives 16 values per image, not the dimension 8"));
}

}  // namespace
