// Every way of calling a handle gives the vectors of its plainest call: each
// text alone, uncached, not streamed. The table covers the text handle's
// poolings, normalisation, output cuts, batch modes, batch sizes, the cache,
// dynamic quantization, the int8 and two-dimensional-output models, the
// stream and GGUF models; sparse and reranker handles by batch size.
//
// A run can also be compared with an earlier one, so that a change of the
// embedding code is checked against the vectors the code gave before it:
// VOREL_PLAN_RECORD=FILE writes every vector this test makes, and
// VOREL_PLAN_EXPECT=FILE compares them with such a file (within 1e-5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "vorel.h"

namespace {

using vorel::test::fixture_path;
using Rows = std::vector<std::vector<float>>;

std::string long_text() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "the year was " + std::to_string(1900 + i) + " and ";
    return text;  // well past tiny-bert's 128 tokens
}

// Lengths from none to past the model's length, and a repeat.
const std::vector<std::string> kTexts = {
    "it was the best of times, it was the worst of times",
    "",
    "a",
    long_text(),
    "what is the capital of france?",
    "   \t\n ",
    "the quick brown fox jumps over the lazy dog",
    "a",
    "in the year 1999 there were 42 of them and they were all there",
};

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());
    return p;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Every vector of the run by case name, written to or compared with a file
// named by the environment after the last test.
class Recorder : public ::testing::Environment {
public:
    void add(const std::string& name, const Rows& rows) { rows_[name] = rows; }

    void TearDown() override {
        if (const char* path = std::getenv("VOREL_PLAN_RECORD")) write(path);
        if (const char* path = std::getenv("VOREL_PLAN_EXPECT")) compare(path);
    }

private:
    void write(const char* path) const {
        std::ofstream file(path);
        for (const auto& [name, rows] : rows_) {
            for (size_t r = 0; r < rows.size(); ++r) {
                file << name << ' ' << r;
                for (const float v : rows[r]) {
                    char number[32];
                    std::snprintf(number, sizeof number, " %.9g", static_cast<double>(v));
                    file << number;
                }
                file << '\n';
            }
        }
    }
    void compare(const char* path) const {
        std::ifstream file(path);
        ASSERT_TRUE(file) << path;
        std::map<std::string, Rows> recorded;
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string name;
            size_t row = 0;
            fields >> name >> row;
            Rows& rows = recorded[name];
            rows.resize(std::max(rows.size(), row + 1));
            float v;
            while (fields >> v) rows[row].push_back(v);
        }
        for (const auto& [name, rows] : rows_) {
            const auto found = recorded.find(name);
            if (found == recorded.end()) continue;  // a case the recorded run did not have
            ASSERT_EQ(found->second.size(), rows.size()) << name;
            for (size_t r = 0; r < rows.size(); ++r) {
                EXPECT_LT(max_abs_diff(rows[r], found->second[r]), 1e-5f) << name << " row " << r;
            }
        }
    }

    std::map<std::string, Rows> rows_;
};

// Owned by gtest once registered.
Recorder* const kRecorder = static_cast<Recorder*>(::testing::AddGlobalTestEnvironment(new Recorder));

Recorder& recorder() { return *kRecorder; }

// Holds a text handle and the rows of its calls.
struct Text {
    vorel_text_embedding* h = nullptr;
    ~Text() { vorel_text_embedding_free(h); }

    Rows embed(const std::vector<std::string>& texts, int batch_size) {
        auto p = pointers(texts);
        vorel_embeddings_t e{};
        EXPECT_EQ(vorel_text_embedding_embed(h, p.data(), static_cast<int>(p.size()), batch_size, &e), VOREL_OK)
            << vorel_last_error();
        Rows rows;
        for (int i = 0; i < e.count; ++i) rows.emplace_back(e.data + i * e.dim, e.data + (i + 1) * e.dim);
        vorel_embeddings_free(&e);
        return rows;
    }
    Rows stream(const std::vector<std::string>& texts, int batch_size) {
        auto p = pointers(texts);
        Rows rows;
        auto collect = [](const float* v, int dim, void* user) { static_cast<Rows*>(user)->emplace_back(v, v + dim); };
        EXPECT_EQ(vorel_text_embedding_embed_stream(h, p.data(), static_cast<int>(p.size()), batch_size, collect, &rows),
                  VOREL_OK)
            << vorel_last_error();
        return rows;
    }
    // The reference: each text alone.
    Rows alone(const std::vector<std::string>& texts) {
        Rows rows;
        for (const auto& t : texts) rows.push_back(embed({t}, 1).at(0));
        return rows;
    }
};

void expect_rows(const Rows& got, const Rows& expected, float tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // Unnormalised rows are as large as the model's values: compare relative to them.
        float scale = 1;
        for (const float v : expected[i]) scale = std::max(scale, std::fabs(v));
        EXPECT_LT(max_abs_diff(got[i], expected[i]), tolerance * scale) << what << ", text " << i;
    }
}

// The call paths every text handle is checked on.
enum class Path { kByLength, kByLengthOf2, kInOrderOf3, kSingle, kDynamic, kStream, kStreamOf3, kCachedTwice };

const struct {
    Path path;
    const char* name;
} kPaths[] = {
    {Path::kByLength, "by_length"},     {Path::kByLengthOf2, "by_length_2"}, {Path::kInOrderOf3, "in_order_3"},
    {Path::kSingle, "single"},          {Path::kDynamic, "dynamic"},         {Path::kStream, "stream"},
    {Path::kStreamOf3, "stream_3"},     {Path::kCachedTwice, "cached"},
};

Rows run_path(Text& t, Path path, const std::vector<std::string>& texts) {
    switch (path) {
        case Path::kByLength:
            return t.embed(texts, 0);
        case Path::kByLengthOf2:
            return t.embed(texts, 2);
        case Path::kInOrderOf3:
            return t.embed(texts, 3);
        case Path::kSingle:
            return t.embed(texts, 4);
        case Path::kDynamic:
            return t.embed(texts, 0);
        case Path::kStream:
            return t.stream(texts, 0);
        case Path::kStreamOf3:
            return t.stream(texts, 3);
        case Path::kCachedTwice: {
            const Rows first = t.embed(texts, 0);
            const Rows second = t.embed(texts, 2);  // every text from the cache
            // A repeated text is stored once, so its rows may differ in the last bits in `first`.
            expect_rows(second, first, 2e-5f, "from the cache");
            return second;
        }
    }
    return {};
}

struct TextCase {
    const char* name;
    const char* fixture;  // a model directory, or a .gguf file below models/
    vorel_pooling_t pooling;
    int dimensions;
    bool normalize;
    float tolerance;  // against each text alone
};

vorel_text_options_v3_t options_for(const TextCase& c, Path path) {
    vorel_text_options_v3_t o = vorel_text_options_default_v3();
    o.base.base.show_progress = 0;
    o.pooling = c.pooling;
    o.dimensions = c.dimensions;
    o.normalize = c.normalize ? 1 : 0;
    if (path == Path::kCachedTwice) o.base.base.cache_capacity = 64;
    if (path == Path::kInOrderOf3) o.base.base.batch_mode = VOREL_BATCH_IN_ORDER;
    if (path == Path::kSingle) o.base.base.batch_mode = VOREL_BATCH_SINGLE;
    if (path == Path::kDynamic) o.base.quantization = VOREL_QUANT_DYNAMIC;
    return o;
}

TEST(CallPlan, EveryTextPathGivesTheVectorsOfEachTextAlone) {
    const TextCase cases[] = {
        {"cls", "tiny-bert", VOREL_POOLING_CLS, 0, true, 2e-5f},
        {"mean", "tiny-bert", VOREL_POOLING_MEAN, 0, true, 2e-5f},
        {"max", "tiny-bert", VOREL_POOLING_MAX, 0, true, 2e-5f},
        {"last", "tiny-bert", VOREL_POOLING_LAST, 0, true, 2e-5f},
        {"mean_raw", "tiny-bert", VOREL_POOLING_MEAN, 0, false, 2e-5f},
        {"mean_cut8", "tiny-bert", VOREL_POOLING_MEAN, 8, true, 2e-5f},
        {"max_cut12_raw", "tiny-bert", VOREL_POOLING_MAX, 12, false, 2e-5f},
        {"no_token_types", "tiny-bert-no-token-types", VOREL_POOLING_MEAN, 0, true, 2e-5f},
        {"per_text_output", "tiny-bert-sentence-embedding", VOREL_POOLING_MODEL, 0, true, 2e-5f},
        // Quantized activations depend on the whole run's range.
        {"int8", "tiny-bert-int8", VOREL_POOLING_MEAN, 0, true, 5e-2f},
        {"gguf", "tiny-bert-full-vocab/model-f32.gguf", VOREL_POOLING_MODEL, 0, true, 2e-5f},
        {"gguf_q8", "tiny-bert-full-vocab/model-q8_0.gguf", VOREL_POOLING_MODEL, 0, true, 2e-5f},
        {"gguf_cut8", "tiny-bert-full-vocab/model-f32.gguf", VOREL_POOLING_MODEL, 8, true, 2e-5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fixture_path(std::string("models/") + c.fixture);
        Rows reference;
        for (const auto& p : kPaths) {
            SCOPED_TRACE(p.name);
            const vorel_text_options_v3_t options = options_for(c, p.path);
            Text t;
            ASSERT_EQ(vorel_text_embedding_create_from_path_v3(path.c_str(), &options, &t.h), VOREL_OK)
                << vorel_last_error();
            if (reference.empty()) {
                reference = t.alone(kTexts);
                recorder().add(std::string(c.name) + "/alone", reference);
            }
            const Rows rows = run_path(t, p.path, kTexts);
            recorder().add(std::string(c.name) + "/" + p.name, rows);
            expect_rows(rows, reference, c.tolerance, p.name);
        }
    }
}

TEST(CallPlan, GgufContextPoolGivesTheVectorsOfOneSession) {
    const std::string path = fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
    vorel_text_options_t options = vorel_text_options_default();
    options.show_progress = 0;
    Text single, pooled;
    ASSERT_EQ(vorel_text_embedding_create_from_gguf_path(path.c_str(), &options, &single.h), VOREL_OK);
    options.llama_pool = 1;
    ASSERT_EQ(vorel_text_embedding_create_from_gguf_path(path.c_str(), &options, &pooled.h), VOREL_OK);
    const Rows reference = single.alone(kTexts);
    for (const int batch : {0, 3}) {
        expect_rows(pooled.embed(kTexts, batch), reference, 2e-5f, "pool embed " + std::to_string(batch));
        expect_rows(pooled.stream(kTexts, batch), reference, 2e-5f, "pool stream " + std::to_string(batch));
    }
    recorder().add("gguf_pool/embed", pooled.embed(kTexts, 0));
}

TEST(CallPlan, SparseVectorsDoNotDependOnTheBatch) {
    vorel_sparse_options_t options = vorel_sparse_options_default();
    options.show_progress = 0;
    vorel_sparse_text_embedding* h = nullptr;
    ASSERT_EQ(vorel_sparse_text_embedding_create_from_path(fixture_path("models/tiny-splade").c_str(), &options, &h),
              VOREL_OK)
        << vorel_last_error();
    auto p = pointers(kTexts);
    // A sparse vector as a dense row over the indices the call returned.
    auto rows_of = [&](int batch) {
        vorel_sparse_embeddings_t out{};
        EXPECT_EQ(vorel_sparse_text_embedding_embed(h, p.data(), static_cast<int>(p.size()), batch, nullptr, &out),
                  VOREL_OK)
            << vorel_last_error();
        Rows rows;
        for (int i = 0; i < out.count; ++i) {
            std::vector<float> row;
            for (int k = 0; k < out.vectors[i].nnz; ++k) {
                row.push_back(static_cast<float>(out.vectors[i].indices[k]));
                row.push_back(out.vectors[i].values[k]);
            }
            rows.push_back(row);
        }
        vorel_sparse_embeddings_free(&out);
        return rows;
    };
    const Rows reference = rows_of(1);
    recorder().add("sparse/alone", reference);
    for (const int batch : {0, 2, 4}) {
        const Rows rows = rows_of(batch);
        recorder().add("sparse/batch_" + std::to_string(batch), rows);
        expect_rows(rows, reference, 2e-5f, "batch " + std::to_string(batch));
    }
    vorel_sparse_text_embedding_free(h);
}

TEST(CallPlan, RerankScoresDoNotDependOnTheBatch) {
    vorel_reranker_options_t options = vorel_reranker_options_default();
    options.show_progress = 0;
    vorel_reranker* h = nullptr;
    ASSERT_EQ(vorel_reranker_create_from_path(fixture_path("models/tiny-cross-encoder").c_str(), &options, &h),
              VOREL_OK)
        << vorel_last_error();
    auto p = pointers(kTexts);
    const int n = static_cast<int>(p.size());
    // Scores in the caller's document order.
    auto scores_of = [&](int batch) {
        vorel_rerank_results_t out{};
        EXPECT_EQ(vorel_reranker_rerank(h, "what happened in 1999?", p.data(), n, batch, &out), VOREL_OK)
            << vorel_last_error();
        std::vector<float> scores(static_cast<size_t>(n), NAN);
        for (int k = 0; k < out.count; ++k) scores[static_cast<size_t>(out.results[k].index)] = out.results[k].score;
        vorel_rerank_results_free(&out);
        return Rows{scores};
    };
    const Rows reference = scores_of(1);
    recorder().add("rerank/alone", reference);
    for (const int batch : {0, 2, 4}) {
        const Rows rows = scores_of(batch);
        recorder().add("rerank/batch_" + std::to_string(batch), rows);
        expect_rows(rows, reference, 2e-5f, "batch " + std::to_string(batch));
    }
    vorel_reranker_free(h);
}

}  // namespace
