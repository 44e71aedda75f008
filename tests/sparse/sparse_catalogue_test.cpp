// Sparse catalogue creation through the loopback hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/hub_fixture.h"
#include "sparse/sparse_support.h"

namespace {

using namespace sparsetest;

// Each test starts with an empty loopback hub; serve_row0 publishes the three files of the local
// generated model under the catalogue repository, so creation from options can download them.
class SparseCatalogue : public LoopbackHub {
protected:
    const std::string repo = "Ostrum/Splade_PP_en_v1";  // sparse row 0

    void serve_row0() {
        const std::string src = splade_dir() + "/";
        for (const char* file : {"model.onnx", "tokenizer.json", "config.json"}) {
            hub.add_file(repo, file, vorel::test::read_file(src + file));
        }
    }
};

TEST_F(SparseCatalogue, DownloadsLoadsAndEmbedsWithTheRowSettings) {
    serve_row0();
    vorel_sparse_options_t o = quiet_options();
    Handle h;
    // Creation from options downloads the served files and then loads them; the description then
    // reports the row's name and limits rather than the files' own.
    ASSERT_EQ(vorel_sparse_text_embedding_create(&o, h.out()), VOREL_OK) << vorel_last_error();
    const vorel_sparse_text_embedding_desc_t* d = vorel_sparse_text_embedding_desc(h.h);
    EXPECT_STREQ(d->model_name, "tamsrud/Splade_PP_en_v1");
    EXPECT_EQ(d->max_length, 512);  // the row's, not config.json's
    EXPECT_EQ(d->batch_size, 256);

    const char* texts[] = {"the cat sat on the mat"};
    Result res;
    ASSERT_EQ(vorel_sparse_text_embedding_embed(h.h, texts, 1, 0, nullptr, &res.r), VOREL_OK) << vorel_last_error();
    EXPECT_GT(res.r.vectors[0].nnz, 0);

    // Offline from the cache, with the options' maximum length.
    o.offline = 1;
    o.max_length = 100;
    // The request count is taken before the offline creation; the same count afterwards shows the
    // second handle was built from the cache without contacting the hub.
    const size_t requests = hub.requests().size();
    Handle offline;
    ASSERT_EQ(vorel_sparse_text_embedding_create(&o, offline.out()), VOREL_OK) << vorel_last_error();
    EXPECT_EQ(hub.requests().size(), requests);
    // The offline handle reports the option's 100, not the row's 512, so a nonzero max_length
    // option takes precedence over the row value.
    EXPECT_EQ(vorel_sparse_text_embedding_max_length(offline.h), 100);
}

TEST_F(SparseCatalogue, EnsureFailuresKeepTheirStatusAndLoadFailuresAreRuntimeErrors) {
    vorel_sparse_options_t o = quiet_options();
    vorel_sparse_text_embedding* h = nullptr;
    o.offline = 1;
    // Nothing is cached and nothing is served, so offline and online creation both fail in the
    // ensure step, and the download status comes back unchanged.
    EXPECT_EQ(vorel_sparse_text_embedding_create(&o, &h), VOREL_ERR_DOWNLOAD);
    o.offline = 0;
    EXPECT_EQ(vorel_sparse_text_embedding_create(&o, &h), VOREL_ERR_DOWNLOAD);  // 404

    // The files now download, but the model bytes cannot be loaded, so the failure comes from the
    // load step as an ONNX runtime error and the output handle stays null.
    hub.add_file(repo, "model.onnx", "not a model");
    hub.add_file(repo, "tokenizer.json", "{}");
    EXPECT_EQ(vorel_sparse_text_embedding_create(&o, &h), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(h, nullptr);
}

}  // namespace
