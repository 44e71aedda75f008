// Image catalogue creation through the loopback hub.
#include <gtest/gtest.h>

#include "image/image_support.h"
#include "models/hub_fixture.h"
#include "text/text_support.h"

namespace {

using namespace imagetest;

// A create with nothing served fails to download. A served model.onnx that is not a model then
// fails in ONNX Runtime and leaves the out-handle null. A real model served into a fresh cache
// directory finally creates a handle, and its one embedded image comes back as a unit vector of
// width 512.
TEST_F(LoopbackHub, ImageCatalogueRowDownloadsLoadsAndEmbeds) {
    const std::string repo = "Ostrum/clip-ViT-B-32-vision";  // image row 0
    vorel_image_options_t o = quiet_options();
    vorel_image_embedding* failed = nullptr;
    EXPECT_EQ(vorel_image_embedding_create(&o, &failed), VOREL_ERR_DOWNLOAD);  // nothing served yet
    hub.add_file(repo, "model.onnx", "not a model");
    EXPECT_EQ(vorel_image_embedding_create(&o, &failed), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(failed, nullptr);

    // A new cache directory, so that the replaced model.onnx is what the next create works from.
    hubtest::TempDir other_cache;
    o.cache_dir = other_cache.path().c_str();
    hub.add_file(repo, "model.onnx", vorel::test::read_file(vision_dir("clip-shaped-vision") + "/model.onnx"));
    Handle h;
    ASSERT_EQ(vorel_image_embedding_create(&o, h.out()), VOREL_OK) << vorel_last_error();
    const vorel_image_embedding_desc_t* d = vorel_image_embedding_desc(h.h);
    // The description names the catalogue model, not the hub repo the file was served from.
    EXPECT_STREQ(d->model_name, "openai/clip-vit-base-patch32");
    EXPECT_EQ(d->dim, 512);
    EXPECT_EQ(d->batch_size, 256);

    const std::string bytes = png(100, 60);
    const unsigned char* buffers[] = {reinterpret_cast<const unsigned char*>(bytes.data())};
    const int sizes[] = {static_cast<int>(bytes.size())};
    texttest::Embeddings e;
    ASSERT_EQ(vorel_image_embedding_embed_bytes(h.h, buffers, sizes, 1, 0, &e.e), VOREL_OK) << vorel_last_error();
    EXPECT_EQ(e.e.dim, 512);
    // Rows come back normalised to unit length.
    EXPECT_NEAR(texttest::norm(e.row(0), 512), 1.0f, 1e-5f);
}

}  // namespace
