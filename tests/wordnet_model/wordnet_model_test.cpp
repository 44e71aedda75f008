// The WordNet demo model through the library. The model takes minutes
// to build, so it is made by `make demo` (target vorel_wordnet_model), which
// then runs this program; without it these tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/corpus.h"
#include "vorel.h"

namespace {

const std::string kModelDir = VOREL_BINARY_DIR "/demo/wordnet-static";

class WordNetModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kModelDir + "/model.onnx")) {
            GTEST_SKIP() << "no " << kModelDir << " (built by make demo)";
        }
        vorel_text_options_t options = vorel_text_options_default();
        options.show_progress = 0;
        ASSERT_EQ(vorel_text_embedding_create_from_path(kModelDir.c_str(), &options, &handle_), VOREL_OK)
            << vorel_last_error();
    }
    void TearDown() override {
        if (handle_ != nullptr) vorel_text_embedding_free(handle_);
    }

    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) {
        std::vector<const char*> ptrs;
        for (const auto& t : texts) ptrs.push_back(t.c_str());
        vorel_embeddings_t out{};
        EXPECT_EQ(vorel_text_embedding_embed(handle_, ptrs.data(), static_cast<int>(ptrs.size()), 0, &out),
                  VOREL_OK)
            << vorel_last_error();
        std::vector<std::vector<float>> rows;
        for (int i = 0; i < out.count; ++i) {
            rows.emplace_back(out.data + static_cast<size_t>(i) * out.dim, out.data + static_cast<size_t>(i + 1) * out.dim);
        }
        vorel_embeddings_free(&out);
        return rows;
    }

    float cosine(const std::string& a, const std::string& b) {
        const auto v = embed({a, b});
        return vorel_cosine_similarity(v[0].data(), v[1].data(), static_cast<int>(v[0].size()));
    }

    vorel_text_embedding* handle_ = nullptr;
};

struct Pair {
    const char* a;
    const char* b;
};

// Written before the model was first built; not tuned to its results.
const Pair kRelated[] = {
    {"A man is playing a guitar.", "Someone is playing an instrument."},
    {"The stock market fell sharply today.", "Shares dropped on Wall Street."},
    {"The doctor examined the patient.", "A physician treated someone who was ill."},
    {"The cat sat on the mat.", "A kitten rested on the rug."},
    {"He drove his car to the city.", "She took the automobile downtown."},
    {"The chef cooked a delicious meal.", "A cook prepared tasty food."},
    {"Heavy rain flooded the streets.", "A storm brought water into the roads."},
    {"The child is reading a book.", "A kid looks at a novel."},
};
const Pair kUnrelated[] = {
    {"A man is playing a guitar.", "The stock market fell sharply today."},
    {"How do I bake bread?", "Shares dropped on Wall Street."},
    {"The doctor examined the patient.", "Heavy rain flooded the streets."},
    {"The cat sat on the mat.", "The stock market fell sharply today."},
    {"He drove his car to the city.", "The child is reading a book."},
    {"The chef cooked a delicious meal.", "Someone is playing an instrument."},
    {"A kitten rested on the rug.", "A physician treated someone who was ill."},
    {"A storm brought water into the roads.", "A cook prepared tasty food."},
};

TEST_F(WordNetModel, RelatedPairsScoreClearlyAboveUnrelatedOnes) {
    double related_sum = 0, unrelated_sum = 0;
    std::vector<float> related;
    for (const auto& p : kRelated) {
        related.push_back(cosine(p.a, p.b));
        related_sum += related.back();
    }
    for (const auto& p : kUnrelated) unrelated_sum += cosine(p.a, p.b);
    const double related_mean = related_sum / std::size(kRelated);
    const double unrelated_mean = unrelated_sum / std::size(kUnrelated);
    EXPECT_GE(related_mean - unrelated_mean, 0.2) << "related " << related_mean << ", unrelated " << unrelated_mean;
    for (size_t i = 0; i < related.size(); ++i) {
        EXPECT_GT(related[i], unrelated_mean + 0.1) << kRelated[i].a << " / " << kRelated[i].b;
    }
}

// The built-in retrieval test set: a hit is a relevant document among the three
// most similar (ties broken towards the higher index).
TEST_F(WordNetModel, RetrievalSetHitRate) {
    // The set the benchmarks score retrieval with.
    const std::vector<std::string> documents(vorel::detail::q_corpus.begin(), vorel::detail::q_corpus.end());
    const auto docs = embed(documents);
    ASSERT_EQ(docs.size(), documents.size());
    int hits = 0;
    for (const auto& [query, relevant] : vorel::detail::q_tests) {
        const auto q = embed({query});
        std::vector<std::pair<float, size_t>> ranked;
        for (size_t d = 0; d < docs.size(); ++d) {
            ranked.emplace_back(vorel_cosine_similarity(q[0].data(), docs[d].data(), static_cast<int>(q[0].size())), d);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second > b.second;
        });
        const bool hit = std::any_of(ranked.begin(), ranked.begin() + 3, [&](const auto& r) {
            return std::find(relevant.begin(), relevant.end(), static_cast<int>(r.second)) != relevant.end();
        });
        hits += hit;
        std::printf("%-34s %s  top 3: %zu %zu %zu\n", query, hit ? "hit " : "miss", ranked[0].second,
                    ranked[1].second, ranked[2].second);
    }
    std::printf("retrieval hit rate: %d/7\n", hits);
    EXPECT_GE(hits, 5);
}

// Padding must not leak into the mean: a text embeds the same alone and next
// to a much longer one.
TEST_F(WordNetModel, VectorDoesNotDependOnBatchPadding) {
    const auto alone = embed({"guitar music"});
    const auto batched = embed({"guitar music", "a much longer sentence about the weather, the sea and the mountains"});
    ASSERT_EQ(alone[0].size(), batched[0].size());
    for (size_t i = 0; i < alone[0].size(); ++i) EXPECT_NEAR(alone[0][i], batched[0][i], 1e-5f);
}

}  // namespace
