/*
 * Checks that every default-options function returns a record equal byte for byte to one built
 * from zeroed memory with only the listed fields set, so padding and every field not named must be
 * zero. The stack is filled with 0xA5 before each call, so padding a default function leaves unset
 * would differ from the zeroed expectation. Each v2 record embeds the matching v1 record as base,
 * filled with the same defaults.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vorel.h"

namespace {

template <typename Record>
bool bytes_equal(const Record& a, const Record& b) {
    // memcmp covers padding bytes too, which a comparison field by field would miss.
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

// Builds the expected record from zeroed memory so padding is zero too.
template <typename Record, typename Fill>
Record expected(Fill fill) {
    Record r;
    std::memset(&r, 0, sizeof r);
    // fill sets only the non-zero defaults; every other field, including pointers such as a cache
    // directory, is expected to stay zero.
    fill(r);
    return r;
}

void text_defaults(vorel_text_options_t& o) {
    o.model = VOREL_TEXT_BGE_SMALL_EN_V1_5;
    o.show_progress = 1;
    o.batch_size = 256;
    o.mean_pooling = 1;
    o.backend = VOREL_BACKEND_AUTO;
    o.batch_mode = VOREL_BATCH_BY_LENGTH;
}

void reranker_defaults(vorel_reranker_options_t& o) {
    o.model = VOREL_RERANKER_JINA_RERANKER_V1_TURBO_EN_Q;
    o.show_progress = 1;
    o.batch_size = 256;
    o.backend = VOREL_BACKEND_AUTO;
}

// Dirties the stack where the next record will be built, so that padding left
// unset by a default function would show.
void scribble_stack() {
    // volatile keeps the compiler from dropping these writes as dead stores; the 4096 bytes cover
    // the stack region the next record is built in.
    volatile unsigned char junk[4096];
    for (auto& b : junk) b = 0xA5;
}

TEST(OptionDefaults, EveryRecordMatchesItsTableByteForByte) {
    scribble_stack();
    const auto text = vorel_text_options_default();
    EXPECT_TRUE(bytes_equal(text, expected<vorel_text_options_t>(text_defaults)));

    scribble_stack();
    const auto text_v2 = vorel_text_options_default_v2();
    EXPECT_TRUE(bytes_equal(text_v2, expected<vorel_text_options_v2_t>([](auto& o) { text_defaults(o.base); })));

    scribble_stack();
    const auto sparse = vorel_sparse_options_default();
    EXPECT_TRUE(bytes_equal(sparse, expected<vorel_sparse_options_t>([](auto& o) {
                                o.model = VOREL_SPARSE_SPLADE_PP_EN_V1;
                                o.show_progress = 1;
                                o.batch_size = 256;
                            })));

    scribble_stack();
    const auto image = vorel_image_options_default();
    EXPECT_TRUE(bytes_equal(image, expected<vorel_image_options_t>([](auto& o) {
                                o.model = VOREL_IMAGE_CLIP_VIT_B_32;
                                o.show_progress = 1;
                                o.batch_size = 256;
                            })));

    scribble_stack();
    const auto reranker = vorel_reranker_options_default();
    EXPECT_TRUE(bytes_equal(reranker, expected<vorel_reranker_options_t>(reranker_defaults)));

    scribble_stack();
    const auto reranker_v2 = vorel_reranker_options_default_v2();
    EXPECT_TRUE(bytes_equal(reranker_v2,
                            expected<vorel_reranker_options_v2_t>([](auto& o) { reranker_defaults(o.base); })));
}

// Two v2 defaults built over freshly dirtied stack must still match byte for byte, and the v2
// record's cache directory is null and its quantization is none.
TEST(OptionDefaults, TwoDefaultsCompareEqual) {
    scribble_stack();
    const auto a = vorel_text_options_default_v2();
    scribble_stack();
    const auto b = vorel_text_options_default_v2();
    EXPECT_TRUE(bytes_equal(a, b));
    EXPECT_EQ(a.base.cache_dir, nullptr);
    EXPECT_EQ(a.quantization, VOREL_QUANT_NONE);
}

}  // namespace
