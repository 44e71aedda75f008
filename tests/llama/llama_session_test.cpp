// llama.cpp sessions and session pools on a generated BERT GGUF model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <thread>

#include "runtime/cpu_budget.h"
#include "runtime/llama_session.h"
#include "support/model_fixtures.h"

namespace {

using namespace vorel::detail;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kF32 = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");

// Returns the what() text of a std::exception thrown by f, or an empty string when f returns
// normally; other exception types pass through.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(LlamaSession, DefaultsTakenFromTheModel) {
    LlamaSession s;
    // A thread count of 0 and a context size of 0 take the defaults checked below: cpu_budget()
    // threads and the model's 128-token context.
    s.load_from_file(kF32.c_str(), 0, 0, -1, 0, false);
    EXPECT_EQ(s.n_ctx(), 128);  // training context of the model
    EXPECT_EQ(s.threads(), cpu_budget());  // every processor the process may use
    EXPECT_EQ(s.n_embd(), 32);
    ASSERT_NE(s.vocab(), nullptr);
    EXPECT_EQ(llama_tokenize_text(s.vocab(), "hello world."), (std::vector<llama_token>{101, 7592, 2088, 1012, 102}));

    LlamaSession explicit_ctx;
    explicit_ctx.load_from_file(kF32.c_str(), 1, 64, 0, 64, true);
    EXPECT_EQ(explicit_ctx.n_ctx(), 64);
    EXPECT_EQ(explicit_ctx.threads(), 1);
}

TEST(LlamaSession, ThreadCountsBeyondGgmlsMaximumAreCapped) {
    // Past ggml's maximum, OpenMP fails to create the threads and exits the process.
    LlamaSession s;
    // INT_MAX threads are clamped to GGML_MAX_N_THREADS, both in the session and in the context it
    // made.
    s.load_from_file(kF32.c_str(), INT_MAX, 0, -1, 0, false);
    EXPECT_EQ(s.threads(), GGML_MAX_N_THREADS);
    EXPECT_EQ(llama_n_threads(s.ctx()), GGML_MAX_N_THREADS);
}

TEST(LlamaSession, LoadFailuresQuoteThePathAndLlamaCppsError) {
    const std::string missing = "/nonexistent/dir/model.gguf";
    LlamaSession s;
    // A failed load leaves no model and no context behind, and its message starts with the path;
    // the pool words its message differently.
    const std::string message = failure_of([&] { s.load_from_file(missing.c_str(), 1, 0, 0, 0, false); });
    EXPECT_THAT(message, StartsWith("Failed to load GGUF model: " + missing));
    EXPECT_EQ(s.model(), nullptr);
    EXPECT_EQ(s.ctx(), nullptr);

    LlamaSessionPool pool;
    EXPECT_THAT(failure_of([&] { pool.load_from_file(missing.c_str(), 2, 1, 0, 0, 0, false); }),
                StartsWith("Failed to load GGUF: " + missing));
    EXPECT_EQ(pool.size(), 0u);
}

TEST(LlamaSessionPool, ArgumentsAndEmptyPool) {
    LlamaSessionPool pool;
    // Zero sessions throws and leaves the pool empty; embedding on an empty pool throws instead of
    // returning a vector.
    EXPECT_EQ(failure_of([&] { pool.load_from_file(kF32.c_str(), 0, 1, 0, 0, 0, false); }),
              "LlamaSessionPool: n_sessions must be > 0");
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(failure_of([&] { pool.embed("text"); }), "LlamaSessionPool: no contexts available");
}

TEST(LlamaSessionPool, RoundRobinContextsGiveTheSessionsVectors) {
    LlamaSession session;
    session.load_from_file(kF32.c_str(), 1, 0, 0, 0, false);
    std::vector<float> expected(32);
    // The reference vector from one session. The first string argument becomes the exception
    // message on failure, as the last check of this test shows.
    llama_encode_pooled(session.ctx(), llama_tokenize_text(session.vocab(), "round robin"), 32, expected.data(), "e",
                        "n");

    LlamaSessionPool pool;
    pool.load_from_file(kF32.c_str(), 3, 1, 0, 0, 0, false);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.n_embd(), 32);
    EXPECT_EQ(pool.n_ctx(), 128);
    std::vector<std::thread> threads;
    std::vector<std::vector<float>> got(6);
    // Six embeds from six threads over three contexts must each match the single session's vector
    // within 1e-5.
    for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { got[i] = pool.embed("round robin"); });
    for (auto& t : threads) t.join();
    for (const auto& v : got) {
        ASSERT_EQ(v.size(), 32u);
        for (size_t k = 0; k < 32; ++k) EXPECT_NEAR(v[k], expected[k], 1e-5f);
    }
    // An empty token list cannot be encoded.
    EXPECT_EQ(failure_of([&] { pool.encode_on(0, {}, got[0].data(), "llama_encode failed", "x"); }),
              "llama_encode failed");
}

// Texts packed into one encode under their own sequence ids get the vectors
// they get alone: across more sequences than one encode takes, a sequence
// that fills the whole context, and empty ones.
TEST(LlamaSession, PackedSequencesGiveTheVectorsOfOneAtATime) {
    const std::string q8 = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-q8_0.gguf");
    // Both the f32 file and the q8_0 file are checked, each against its own one-at-a-time vectors.
    for (const std::string& path : {kF32, q8}) {
        SCOPED_TRACE(path);
        LlamaSession s;
        s.load_from_file(path.c_str(), 1, 0, 0, 0, false);
        std::vector<std::vector<llama_token>> sequences;
        for (int i = 0; i < 150; ++i) {
            std::string text = "text number " + std::to_string(i);
            // Each text grows by i % 23 extra phrases, so lengths differ across the 150 texts.
            for (int k = 0; k < i % 23; ++k) text += " more words";
            sequences.push_back(llama_tokenize_text(s.vocab(), text.c_str()));
        }
        sequences[7].clear();
        // Sequence 40 fills all 128 positions of the context, with its ends set to the ids the
        // tokenizer put at each end of "hello world.".
        sequences[40] = std::vector<llama_token>(128, 2088);  // the whole context
        sequences[40].front() = 101;
        sequences[40].back() = 102;
        // The -1 fill shows any row left unwritten. Empty sequence 7 must come out as 32 zeros,
        // which is what `alone` keeps for it.
        std::vector<float> packed(sequences.size() * 32, -1.0f);
        llama_encode_pooled_many(s.ctx(), sequences, 32, packed.data(), "e", "n");
        for (size_t k = 0; k < sequences.size(); ++k) {
            std::vector<float> alone(32, 0.0f);
            if (!sequences[k].empty()) llama_encode_pooled(s.ctx(), sequences[k], 32, alone.data(), "e", "n");
            for (size_t d = 0; d < 32; ++d) ASSERT_NEAR(packed[k * 32 + d], alone[d], 1e-5f) << "sequence " << k;
        }
    }
}

TEST(LlamaSession, PackedSequencesTooLongFailBeforeAnyEncode) {
    LlamaSession s;
    s.load_from_file(kF32.c_str(), 1, 0, 0, 0, false);
    // The second sequence has 129 tokens, one more than the 128-token context.
    std::vector<std::vector<llama_token>> sequences = {{101, 7592, 102}, std::vector<llama_token>(129, 2088)};
    std::vector<float> out(2 * 32, -1.0f);
    EXPECT_EQ(failure_of([&] { llama_encode_pooled_many(s.ctx(), sequences, 32, out.data(), "too long", "n"); }),
              "too long");
    // The output still holds its -1 fill, so the length check ran before the first sequence was
    // encoded.
    EXPECT_EQ(out, std::vector<float>(2 * 32, -1.0f));
}

TEST(LlamaLog, OnlyErrorsArePrintedAndKept) {
    // The last error is cleared at the start and at the end so that errors logged by other tests
    // neither leak in nor out.
    llama_clear_last_error();
    testing::internal::CaptureStderr();
    llama_log_callback(GGML_LOG_LEVEL_WARN, "a warning\n", nullptr);
    llama_log_callback(GGML_LOG_LEVEL_INFO, "some info\n", nullptr);
    EXPECT_EQ(llama_last_error(), "");
    // Warnings and info are neither printed nor kept. Each error is printed with a "[llama.cpp] "
    // prefix and replaces the kept error, so only the second one remains.
    llama_log_callback(GGML_LOG_LEVEL_ERROR, "first error\n", nullptr);
    llama_log_callback(GGML_LOG_LEVEL_ERROR, "second error\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[llama.cpp] first error\n[llama.cpp] second error\n");
    EXPECT_EQ(llama_last_error(), "second error\n");
    llama_clear_last_error();
}

}  // namespace
