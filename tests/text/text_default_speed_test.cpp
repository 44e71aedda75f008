// The speed settings a handle picks by itself must not change its vectors:
// all-core threads against one thread, and the dynamic int8 form of a model
// against its float graph, within the int8 form's own tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/cpu_budget.h"
#include "text/text_support.h"

namespace {

using namespace texttest;

const std::string kFloatModel = vorel::test::fixture_path("models/tiny-bert");
const std::string kInt8Model = vorel::test::fixture_path("models/tiny-bert-int8");

// Long and short texts, so that runs hold several rows of several lengths.
std::vector<std::string> corpus() {
    std::vector<std::string> texts = {"a", "", "the cat sat on the mat", "what is the capital of france?"};
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "search engines rank documents by meaning ";
    texts.push_back(long_text);
    for (int i = 0; i < 60; ++i) texts.push_back("sentence number " + std::to_string(i) + " of the corpus");
    return texts;
}

Handle open(const std::string& dir, int threads) {
    vorel_text_options_t options = quiet_options();
    options.num_threads = threads;
    Handle h;
    EXPECT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &options, h.out()), VOREL_OK) << vorel_last_error();
    return h;
}

TEST(TextDefaultSpeed, AllCoreDefaultGivesTheVectorsOfOneThread) {
    Handle defaults = open(kFloatModel, 0);
    Handle one = open(kFloatModel, 1);
    ASSERT_NE(defaults.h, nullptr);
    ASSERT_NE(one.h, nullptr);
    EXPECT_EQ(vorel_text_embedding_desc(defaults.h)->num_threads, vorel::detail::cpu_budget());
    EXPECT_EQ(vorel_text_embedding_desc(one.h)->num_threads, 1);
    const auto texts = corpus();
    const auto a = embed_rows(defaults.h, texts);
    const auto b = embed_rows(one.h, texts);
    ASSERT_EQ(a.size(), texts.size());
    ASSERT_EQ(b.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_LT(max_abs_diff(a[i], b[i]), 1e-5f) << "text " << i;
}

// Weights quantised symmetrically to int8 and activations to uint8 per run
// move every vector a little; the form is usable while each stays within a
// cosine of 0.99 of its float vector.
TEST(TextDefaultSpeed, Int8FormStaysWithinItsToleranceOfTheFloatGraph) {
    Handle float_model = open(kFloatModel, 0);
    Handle int8_model = open(kInt8Model, 0);
    ASSERT_NE(int8_model.h, nullptr);
    const auto texts = corpus();
    const auto a = embed_rows(float_model.h, texts);
    const auto b = embed_rows(int8_model.h, texts);
    ASSERT_EQ(b.size(), texts.size());
    float worst = 1.0f;
    for (size_t i = 0; i < texts.size(); ++i) {
        const float cosine = vorel_cosine_similarity(a[i].data(), b[i].data(), static_cast<int>(a[i].size()));
        worst = std::min(worst, cosine);
        EXPECT_GE(cosine, 0.99f) << "text " << i;
        EXPECT_GT(max_abs_diff(a[i], b[i]), 0.0f) << "text " << i << ": the int8 graph ran as float";
    }
    RecordProperty("worst_cosine", std::to_string(worst));
}

}  // namespace
