// The version is written once (VOREL_VERSION in the public header); every
// other place that shows it takes it from there.
#include <gtest/gtest.h>

#include <string>

#include "frame/version.h"
#include "models/hub.h"
#include "tune/autotune_files.h"
#include "vorel.h"

namespace {

using namespace vorel::detail;

// The cache key ends in "_v<major>.<minor>" taken from the version number: 1009000 gives 1009000 /
// 1000000 = 1 and 1009000 / 1000 % 1000 = 9, so "_v1.9". rfind takes the last "_v" in case the
// model name holds one.
TEST(Version, OneVersionEverywhere) {
    EXPECT_STREQ(vorel_version(), VOREL_VERSION);
    EXPECT_EQ(version_number_of(vorel_version()), VOREL_VERSION_NUMBER);
    EXPECT_EQ(std::string(kUserAgent), std::string("libvorel/") + vorel_version());
    const std::string key = get_cache_key("m");
    EXPECT_EQ(key.substr(key.rfind("_v")),
              "_v" + std::to_string(VOREL_VERSION_NUMBER / 1000000) + "." +
                  std::to_string(VOREL_VERSION_NUMBER / 1000 % 1000));
    vorel_software_info_t software{};
    ASSERT_EQ(vorel_cache_detect_software(&software), VOREL_OK);
    EXPECT_STREQ(software.library_version, VOREL_VERSION);
}

// The number is major * 1000000 + minor * 1000 + patch, and a missing patch counts as 0. For
// example, "2.10" gives 2 * 1000000 + 10 * 1000 = 2010000, so each part must stay below 1000.
TEST(Version, NumberOfAVersionText) {
    const struct {
        const char* text;
        int number;
    } cases[] = {{"1.9.0", 1009000}, {"0.0.1", 1}, {"12.345.678", 12345678}, {"2.10", 2010000}};
    for (const auto& c : cases) EXPECT_EQ(version_number_of(c.text), c.number) << c.text;
}

}  // namespace
