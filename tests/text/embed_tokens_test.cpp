// Embedding texts the caller has tokenised with the handle: the vectors of
// the text calls, and the ids it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text/text_handle.h"
#include "text/text_support.h"

namespace {

using namespace texttest;
using ::testing::HasSubstr;

// Asks twice: first with a null buffer and capacity 0 so the call only reports the id count in n,
// then with a vector of exactly that size. The default add_special_tokens of 1 gives rows that
// begin and end with the special tokens, which the ids call requires.
std::vector<int32_t> tokenize(vorel_text_embedding* h, const std::string& text, int add_special_tokens = 1) {
    size_t n = 0;
    EXPECT_EQ(vorel_text_embedding_tokenize(h, text.c_str(), add_special_tokens, nullptr, 0, &n), VOREL_OK);
    std::vector<int32_t> ids(n);
    EXPECT_EQ(vorel_text_embedding_tokenize(h, text.c_str(), add_special_tokens, ids.data(), n, &n), VOREL_OK);
    return ids;
}

// Rows of token ids, as the call takes them.
struct TokenRows {
    // Owns the id storage. ids holds pointers into these vectors' buffers, so rows must not change
    // after construction or those pointers go stale.
    std::vector<std::vector<int32_t>> rows;
    std::vector<const int32_t*> ids;
    std::vector<size_t> lengths;

    // Builds the parallel arrays the C call takes: one pointer and one length per row, both in the
    // order of rows.
    explicit TokenRows(std::vector<std::vector<int32_t>> given) : rows(std::move(given)) {
        for (const auto& r : rows) {
            ids.push_back(r.data());
            lengths.push_back(r.size());
        }
    }
    // The row count comes from rows. params may be null, which RefusedIds relies on; the result
    // lands in out.e, which Embeddings releases.
    vorel_status_t embed(vorel_text_embedding* h, const vorel_text_embed_params_t* params, Embeddings& out) {
        return vorel_text_embedding_embed_tokens(h, ids.data(), lengths.data(), static_cast<int>(rows.size()), params,
                                                 &out.e);
    }
};

// 100 copies of a six-word phrase, so at least 600 words before tokenising.
std::string long_text() {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "it was the best of times, ";
    return text;  // past tiny-bert's 128 tokens
}

class EmbedTokens : public ::testing::Test {
protected:
    hubtest::TempDir tmp;

    // Each handle gets its own copy of the fixture model under the temp dir. cache 0 turns the
    // cache off unless a test asks for one. The query prompt is set so that QUERY input has a
    // non-empty prefix to carry into the token rows.
    Handle open(int dimensions = 0, int cache = 0) {
        const std::string dir = copy_model("tiny-bert", tmp.path(), "tiny");
        vorel_text_options_v3_t options = vorel_text_options_default_v3();
        options.base.base.show_progress = 0;
        options.base.base.cache_capacity = cache;
        options.dimensions = dimensions;
        options.query_prompt = "search_query: ";
        Handle h;
        EXPECT_EQ(vorel_text_embedding_create_from_path_v3(dir.c_str(), &options, h.out()), VOREL_OK)
            << vorel_last_error();
        return h;
    }
};

TEST_F(EmbedTokens, VectorsOfTheTextCalls) {
    // Empty and whitespace-only texts still yield rows of special tokens. The long text makes one
    // row longer than the model allows.
    const std::vector<std::string> texts = {"the cat sat on the mat", long_text(), "", "   ", "a", "what time is it?"};
    const struct {
        const char* name;
        vorel_text_input_t input;
        int handle_dimensions, call_dimensions, batch_size;
    } cases[] = {
        {"plain", VOREL_TEXT_INPUT_PLAIN, 0, 0, 0},
        {"query behind its prompt", VOREL_TEXT_INPUT_QUERY, 0, 0, 0},
        {"batches of two", VOREL_TEXT_INPUT_PLAIN, 0, 0, 2},
        {"handle cut to 8", VOREL_TEXT_INPUT_QUERY, 8, 0, 0},
        {"call cut to 12", VOREL_TEXT_INPUT_PLAIN, 0, 12, 3},
    };
    // Every case opens a fresh handle with a cache of 16, so the text call fills the cache and the
    // ids call can be shown not to touch it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = open(c.handle_dimensions, 16);
        ASSERT_NE(h.h, nullptr);
        // The ids call takes tokens as given and adds no prompt, so the test prepends the prompt
        // for the input kind itself. The rows then match what the text call tokenises internally.
        const std::string prompt = vorel_text_embedding_prompt(h.h, c.input);
        std::vector<std::vector<int32_t>> rows;
        for (const auto& t : texts) rows.push_back(tokenize(h.h, prompt + t));
        // Without this the case would never make the ids call truncate a row to the model's
        // maximum length.
        ASSERT_GT(rows[1].size(), static_cast<size_t>(vorel_text_embedding_max_length(h.h)));  // cut by the call

        vorel_text_embed_params_t params = vorel_text_embed_params_default();
        params.input = c.input;
        params.dimensions = c.call_dimensions;
        params.batch_size = c.batch_size;
        // Both calls take the same params, so batch size, output dimensions and input kind agree
        // between them.
        auto p = pointers(texts);
        Embeddings from_texts;
        ASSERT_EQ(vorel_text_embedding_embed_v2(h.h, p.data(), static_cast<int>(p.size()), &params, &from_texts.e,
                                                nullptr),
                  VOREL_OK);
        // Stats are read after the text call, so the difference to after covers the ids call
        // alone.
        vorel_text_embedding_stats_v2_t before;
        vorel_text_embedding_stats_v2(h.h, &before);

        TokenRows token_rows(rows);
        Embeddings from_ids;
        ASSERT_EQ(token_rows.embed(h.h, &params, from_ids), VOREL_OK) << vorel_last_error();
        ASSERT_EQ(from_ids.e.count, from_texts.e.count);
        ASSERT_EQ(from_ids.e.dim, from_texts.e.dim);
        for (int i = 0; i < from_ids.e.count; ++i) {
            EXPECT_LT(max_abs_diff(from_ids.vec(i), from_texts.vec(i)), 1e-6f) << "text " << i;
        }
        // The cache is keyed by text: untouched; the call is counted.
        vorel_text_embedding_stats_v2_t after;
        vorel_text_embedding_stats_v2(h.h, &after);
        EXPECT_EQ(after.cache_hits + after.cache_misses, before.cache_hits + before.cache_misses);
        // Six rows go in, so total_texts rises by 6 while hits plus misses stay put.
        EXPECT_EQ(after.total_texts, before.total_texts + texts.size());
    }
}

TEST_F(EmbedTokens, RefusedIds) {
    Handle h = open();
    ASSERT_NE(h.h, nullptr);
    const std::vector<int32_t> good = tokenize(h.h, "a cat");
    // The id equal to the vocabulary size is the first one past the end, so it must be refused.
    const int32_t vocabulary = static_cast<int32_t>(h.h->tokenizer.id_to_token.size());
    // Copies the good row and overwrites one position, which must lie inside that row.
    auto with = [&](size_t at, int32_t id) {
        std::vector<int32_t> ids = good;
        ids[at] = id;
        return ids;
    };
    // In the first case the good row comes first, so the error names ids[1][1]. The special-token
    // cases show that rows without a leading and trailing special token are refused, including
    // empty and one-token rows.
    const struct {
        const char* name;
        std::vector<std::vector<int32_t>> rows;
        const char* message;
    } cases[] = {
        {"negative id", {good, with(1, -1)}, "ids[1][1] = -1 is outside the vocabulary"},
        {"id past the vocabulary", {with(2, vocabulary)}, "is outside the vocabulary"},
        {"no special tokens", {good, tokenize(h.h, "a cat", 0)}, "ids[1] does not begin and end with the special tokens"},
        {"empty row of a model with special tokens", {{}}, "ids[0] does not begin and end"},
        {"first special token only", {{good.front()}}, "ids[0] does not begin and end"},
    };
    // A refusal must leave no output allocated, which the check on out.e.data enforces.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenRows rows(c.rows);
        Embeddings out;
        EXPECT_EQ(rows.embed(h.h, nullptr, out), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(vorel_last_error(), HasSubstr(c.message));
        EXPECT_EQ(out.e.data, nullptr);
    }

    // Each of the following calls breaks exactly one argument: a null row pointer, the handle, the
    // row array, the lengths, a count of 0, or the output.
    TokenRows one({good});
    const size_t length = good.size();
    const int32_t* null_row[] = {nullptr};
    Embeddings out;
    EXPECT_EQ(vorel_text_embedding_embed_tokens(h.h, null_row, &length, 1, nullptr, &out.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_THAT(vorel_last_error(), HasSubstr("ids[0] is NULL"));
    EXPECT_EQ(vorel_text_embedding_embed_tokens(nullptr, one.ids.data(), &length, 1, nullptr, &out.e),
              VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_tokens(h.h, nullptr, &length, 1, nullptr, &out.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_tokens(h.h, one.ids.data(), nullptr, 1, nullptr, &out.e),
              VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_tokens(h.h, one.ids.data(), &length, 0, nullptr, &out.e),
              VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_tokens(h.h, one.ids.data(), &length, 1, nullptr, nullptr),
              VOREL_ERR_INVALID_ARGUMENT);
    // 33 is one above the fixture's 32-wide output.
    vorel_text_embed_params_t wide = vorel_text_embed_params_default();
    wide.dimensions = 33;
    EXPECT_EQ(one.embed(h.h, &wide, out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_THAT(vorel_last_error(), HasSubstr("Output dimensions 33"));

    // After every refusal the handle still embeds.
    ASSERT_EQ(one.embed(h.h, nullptr, out), VOREL_OK);
    // One row in gives one vector out.
    EXPECT_EQ(out.e.count, 1);
}

// The GGUF model tokenises normally, but embedding from ids is refused as unsupported and nothing
// is allocated.
TEST(EmbedTokensGguf, Unsupported) {
    const std::string path = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
    vorel_text_options_t options = quiet_options();
    Handle h;
    ASSERT_EQ(vorel_text_embedding_create_from_gguf_path(path.c_str(), &options, h.out()), VOREL_OK);
    TokenRows rows({tokenize(h.h, "a cat")});
    Embeddings out;
    EXPECT_EQ(rows.embed(h.h, nullptr, out), VOREL_ERR_UNSUPPORTED);
    EXPECT_THAT(vorel_last_error(), HasSubstr("GGUF"));
    EXPECT_EQ(out.e.data, nullptr);
}

}  // namespace
