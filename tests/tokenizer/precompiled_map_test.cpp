// The Precompiled character map on ASCII text takes a table of what each byte
// becomes; text with a carriage return still takes the grapheme walk (CR LF
// is one grapheme). Both must agree, byte for byte, on the reference file's map.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tokenizer/pipeline.h"

namespace vorel::detail {
namespace {

TEST(PrecompiledMap, AsciiTableMatchesTheGraphemeWalk) {
    std::ifstream file(std::string(VOREL_FIXTURES_DIR) + "/tokenizer-parity/unigram/tokenizer.json");
    ASSERT_TRUE(file) << "the parity fixtures are built with the tests";
    std::stringstream text;
    text << file.rdbuf();
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(text.str().c_str()), cJSON_Delete);
    ASSERT_TRUE(root);
    const cJSON* steps = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "normalizer"), "normalizers");
    const cJSON* precompiled = cJSON_GetArrayItem(steps, 0);
    ASSERT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(precompiled, "type")), "Precompiled");
    const std::unique_ptr<Normalizer> map = make_normalizer(precompiled);
    auto apply = [&map](std::string s) {
        map->apply(s);
        return s;
    };

    const std::string cr = apply("\r");
    int changed = 0;
    for (int b = 0; b < 128; ++b) {
        if (b == '\r') continue;
        const std::string one(1, static_cast<char>(b));
        const std::string table = apply("a" + one + "b");
        const std::string walk = apply("a" + one + "b\r");
        EXPECT_EQ(walk, table + cr) << "byte " << b;
        changed += apply(one) != one;
    }
    // A map that changes no ASCII byte would leave the table's replacements untested.
    EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace vorel::detail
