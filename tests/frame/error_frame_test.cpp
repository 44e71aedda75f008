/*
 * Tests the C boundary. guarded runs a callable and turns any exception into a status, and stores
 * the exception's text in a per-thread buffer that vorel_last_error reads. std::bad_alloc maps to
 * out-of-memory, Error carries its own status, and other exceptions take the fallback status
 * passed to guarded. Further tests cover the fixed status texts, the release functions for
 * library-allocated results, and the reported version and backend.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "frame/c_boundary.h"
#include "vorel.h"

namespace {

using vorel::detail::Error;
using vorel::detail::guarded;

// The fallback is VOREL_ERR_ONNX_RUNTIME, so a return of any other status proves that the status
// carried by the Error, not the fallback, was used.
vorel_status_t fail_with(vorel_status_t status, const std::string& message) {
    return guarded(VOREL_ERR_ONNX_RUNTIME, [&]() -> vorel_status_t { throw Error(status, message); });
}

// Every listed status has a fixed text, and any value outside the listed set, including negative
// ones and INT32_MIN, gives "Unknown error" rather than a null or out-of-bounds read.
TEST(StatusMessage, FixedTextsAndUnknownValues) {
    const struct {
        vorel_status_t status;
        const char* text;
    } cases[] = {
        {VOREL_OK, "Success"},
        {VOREL_ERR_INVALID_ARGUMENT, "Invalid argument"},
        {VOREL_ERR_OUT_OF_MEMORY, "Out of memory"},
        {VOREL_ERR_ONNX_RUNTIME, "ONNX Runtime error"},
        {VOREL_ERR_TOKENIZER, "Tokenizer error"},
        {VOREL_ERR_DOWNLOAD, "Download error"},
        {VOREL_ERR_IO, "I/O error"},
        {VOREL_ERR_MODEL_NOT_FOUND, "Model not found"},
        {VOREL_ERR_UNSUPPORTED, "Unsupported operation"},
        {VOREL_ERR_INVALID_BATCH_SIZE, "Invalid batch size for quantization mode"},
        {VOREL_ERR_LLAMA, "llama.cpp error"},
        {VOREL_ERR_CACHE_MISS, "Cache miss"},
        {12, "Unknown error"},
        {-1, "Unknown error"},
        {INT32_MIN, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(vorel_status_message(c.status), c.text) << c.status;
}

// The buffer is per thread, so a new thread gets an empty, non-null string even after earlier
// tests on the main thread stored failures.
TEST(ErrorBuffer, EmptyOnAFreshThread) {
    std::thread([] {
        const char* text = vorel_last_error();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }).join();
}

// A 1500-byte message is cut, not rejected: exactly its first 1023 bytes remain, and the Error's
// status still comes through.
TEST(ErrorBuffer, LongMessageIsCutAt1023Bytes) {
    const std::string message(1500, 'x');
    EXPECT_EQ(fail_with(VOREL_ERR_IO, message), VOREL_ERR_IO);
    EXPECT_EQ(std::strlen(vorel_last_error()), 1023u);
    EXPECT_EQ(std::string(vorel_last_error()), message.substr(0, 1023));
}

// A successful guarded call leaves the buffer alone, so vorel_last_error is meaningful only right
// after a call that returned a failure status.
TEST(ErrorBuffer, SuccessKeepsTheEarlierFailure) {
    fail_with(VOREL_ERR_DOWNLOAD, "first failure");
    EXPECT_EQ(guarded(VOREL_ERR_ONNX_RUNTIME, [] { return VOREL_OK; }), VOREL_OK);
    EXPECT_STREQ(vorel_last_error(), "first failure");
}

// The other thread reads an empty buffer before its own failure, and its failure does not
// overwrite the text stored by the main thread.
TEST(ErrorBuffer, EachThreadSeesOnlyItsOwnText) {
    fail_with(VOREL_ERR_IO, "main thread failure");
    std::string seen_by_other;
    std::thread([&] {
        seen_by_other = vorel_last_error();
        fail_with(VOREL_ERR_IO, "other thread failure");
    }).join();
    EXPECT_EQ(seen_by_other, "");
    EXPECT_STREQ(vorel_last_error(), "main thread failure");
}

TEST(CBoundary, ExceptionsBecomeStatuses) {
    EXPECT_EQ(fail_with(VOREL_ERR_MODEL_NOT_FOUND, "no such model"), VOREL_ERR_MODEL_NOT_FOUND);
    EXPECT_STREQ(vorel_last_error(), "no such model");

    // std::bad_alloc becomes VOREL_ERR_OUT_OF_MEMORY whatever the fallback, and its text is the
    // same as vorel_status_message gives for that status.
    EXPECT_EQ(guarded(VOREL_ERR_LLAMA, []() -> vorel_status_t { throw std::bad_alloc(); }), VOREL_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(vorel_last_error(), "Out of memory");

    // Foreign exceptions take the status of the surrounding runtime, with their text.
    EXPECT_EQ(guarded(VOREL_ERR_LLAMA, []() -> vorel_status_t { throw std::runtime_error("decode failed"); }),
              VOREL_ERR_LLAMA);
    EXPECT_STREQ(vorel_last_error(), "decode failed");

    // A thrown value that is not a std::exception still comes back as the fallback status instead
    // of escaping the C boundary.
    EXPECT_EQ(guarded(VOREL_ERR_IO, []() -> vorel_status_t { throw 42; }), VOREL_ERR_IO);

    // guarded_value is the variant for callables that return something other than a status: on an
    // exception it returns the fallback value given, here -1.
    EXPECT_EQ(vorel::detail::guarded_value(-1, []() -> int { throw std::bad_alloc(); }), -1);
}

// The release functions take memory from std::malloc and std::calloc, accept null, and zero the
// fields of what they free, which makes a second call a no-op. The sparse release frees each
// vector's arrays as well as the vector array; the calloc'd second vector checks that null arrays
// are accepted.
TEST(ReleaseFunctions, AcceptNullAndResetWhatTheyFree) {
    vorel_free_string(nullptr);
    vorel_free_string(static_cast<char*>(std::malloc(8)));

    vorel_embeddings_free(nullptr);
    vorel_embeddings_t e{static_cast<float*>(std::malloc(6 * sizeof(float))), 2, 3};
    vorel_embeddings_free(&e);
    EXPECT_EQ(e.data, nullptr);
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(e.dim, 0);
    vorel_embeddings_free(&e);  // second call is harmless

    vorel_sparse_embeddings_free(nullptr);
    vorel_sparse_embeddings_t s{static_cast<vorel_sparse_vector_t*>(std::calloc(2, sizeof(vorel_sparse_vector_t))), 2};
    s.vectors[0].indices = static_cast<int32_t*>(std::malloc(3 * sizeof(int32_t)));
    s.vectors[0].values = static_cast<float*>(std::malloc(3 * sizeof(float)));
    s.vectors[0].nnz = 3;  // the second vector is empty: null arrays
    vorel_sparse_embeddings_free(&s);
    EXPECT_EQ(s.vectors, nullptr);
    EXPECT_EQ(s.count, 0);
    vorel_sparse_embeddings_free(&s);

    vorel_rerank_results_free(nullptr);
    vorel_rerank_results_t r{static_cast<vorel_rerank_result_t*>(std::malloc(4 * sizeof(vorel_rerank_result_t))), 4};
    vorel_rerank_results_free(&r);
    EXPECT_EQ(r.results, nullptr);
    EXPECT_EQ(r.count, 0);
    vorel_rerank_results_free(&r);
}

// Pins the exact version text and requires this build to report the llama backend as available,
// with its fixed version text.
TEST(LibraryInfo, VersionAndBackend) {
    EXPECT_STREQ(vorel_version(), "1.9.0");
    EXPECT_EQ(vorel_llama_backend_available(), 1);
    EXPECT_STREQ(vorel_llama_version(), "llama.cpp enabled");
}

}  // namespace
