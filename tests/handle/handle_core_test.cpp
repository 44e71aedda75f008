// The shared core of the handle kinds: the working-memory estimate behind the
// run splitting, the model shape it reads, the GGUF suffix rules and the null
// entry rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "frame/error.h"
#include "handle/handle_core.h"

namespace {

using vorel::detail::HandleCore;
using vorel::detail::ModelShape;
using vorel::detail::parse_model_shape;

TEST(ModelShapeOfConfig, ReadsThePositiveMembers) {
    const struct {
        const char* json;
        ModelShape expected;
    } cases[] = {
        {R"({"hidden_size": 384, "num_attention_heads": 12, "intermediate_size": 1536})", {384, 12, 1536}},
        {R"({"hidden_size": 768})", {768, 0, 0}},
        {R"({"hidden_size": -1, "num_attention_heads": "12"})", {0, 0, 0}},
        {"not json", {0, 0, 0}},
        {"[1, 2]", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ModelShape shape = parse_model_shape(c.json);
        EXPECT_EQ(shape.hidden, c.expected.hidden);
        EXPECT_EQ(shape.heads, c.expected.heads);
        EXPECT_EQ(shape.intermediate, c.expected.intermediate);
    }
}

TEST(WorkingMemory, RowsPerRunShrinkWithLengthAndOutput) {
    HandleCore core;
    core.shape = {384, 12, 1536};
    core.working_memory = size_t{384} << 20;
    // Attention grows with the square of the length: four times the length
    // costs more than four times the memory.
    EXPECT_GT(core.run_bytes_per_row(512, 0), 4 * core.run_bytes_per_row(128, 0));
    // The realistic encoder's rows at its lengths: long texts run in small groups.
    EXPECT_LT(core.rows_within_budget(core.run_bytes_per_row(512, 512 * 384)), 32u);
    EXPECT_GE(core.rows_within_budget(core.run_bytes_per_row(32, 32 * 384)), 256u);
    // A wide output (vocabulary logits) counts too.
    EXPECT_GT(core.run_bytes_per_row(128, 128 * 30522), 4 * core.run_bytes_per_row(128, 128 * 384));
    // Never fewer than one row, even when one row is above the budget.
    core.working_memory = 1;
    EXPECT_EQ(core.rows_within_budget(core.run_bytes_per_row(512, 0)), 1u);
}

TEST(WorkingMemory, UnknownShapeIsEstimatedAsAtLeastBertBase) {
    HandleCore unknown;
    HandleCore base;
    base.shape = {768, 12, 3072};
    EXPECT_EQ(unknown.run_bytes_per_row(256, 0), base.run_bytes_per_row(256, 0));
    unknown.dim = 1024;  // a wider model without config.json
    EXPECT_GT(unknown.run_bytes_per_row(256, 0), base.run_bytes_per_row(256, 0));
}

TEST(EffectiveBatch, CallThenHandleThenEverything) {
    HandleCore core;
    core.batch_size = 16;
    EXPECT_EQ(core.effective_batch(4, 100), 4);
    EXPECT_EQ(core.effective_batch(0, 100), 16);
    EXPECT_EQ(core.effective_batch(-3, 100), 16);
    core.batch_size = 0;
    EXPECT_EQ(core.effective_batch(0, 100), 100);
}

TEST(ForEachBatch, CoversEveryItemOnceWithoutOverflow) {
    std::vector<std::pair<int, int>> seen;
    EXPECT_EQ(vorel::detail::for_each_batch(5, 2, [&](int a, int b) { seen.emplace_back(a, b); }), 3);
    EXPECT_THAT(seen, ::testing::ElementsAre(std::make_pair(0, 2), std::make_pair(2, 4), std::make_pair(4, 5)));
    int calls = 0;
    EXPECT_EQ(vorel::detail::for_each_batch(3, INT_MAX, [&](int a, int b) { calls += (a == 0 && b == 3); }), 1);
    EXPECT_EQ(calls, 1);
}

TEST(RequireEntries, FirstNullEntryFailsWithTheGivenStatus) {
    const char* entries[] = {"a", nullptr, nullptr};
    try {
        vorel::detail::require_entries(entries, 3, "texts", VOREL_ERR_LLAMA);
        FAIL() << "no failure";
    } catch (const vorel::detail::Error& e) {
        EXPECT_EQ(e.status(), VOREL_ERR_LLAMA);
        EXPECT_STREQ(e.what(), "texts[1] is NULL");
    }
    EXPECT_NO_THROW(vorel::detail::require_entries(entries, 1, "texts", VOREL_ERR_LLAMA));
}

}  // namespace
