// Downloads against a hub that misbehaves: silence, endless or oversized
// bodies, redirect loops, encoded path tricks; and offline misses that must
// leave the cache untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>

#include "models/hub.h"
#include "models/hub_fixture.h"

namespace {

using ::testing::IsEmpty;

class DownloadLimits : public LoopbackHub {};

// Each case gives the one file a hostile behaviour and its own pair of limits, then requires the
// same outcome: VOREL_ERR_DOWNLOAD, under ten seconds, the GGUF message prefix, and an empty model
// folder.
TEST_F(DownloadLimits, HostileAnswersFailWithinTheirBoundAndLeaveNoFile) {
    const struct {
        const char* name;
        hubtest::Behaviour behaviour;
        const char* low_speed_s;  // LIBVOREL_LOW_SPEED_TIMEOUT
        const char* max_size;     // LIBVOREL_MAX_DOWNLOAD_SIZE
    } cases[] = {
        // Without a low-speed bound each of the first two waits the full stall.
        {"never answers", {0, "", false, -1, 0, 30, -1, false}, "1", nullptr},
        {"stops mid-body and keeps the connection", {0, "", false, 1000, 0, 30, -1, false}, "1", nullptr},
        // Without a size bound this fills the disk.
        {"endless body without a length", {0, "", false, -1, 0, 0, -1, true}, "30", "1000000"},
        // Refused on the announcement: the stall after it is never waited for.
        {"announces 10 TB", {0, "", false, 1000, 0, 30, 10000000000000LL, false}, "30", nullptr},
        {"announces more than the limit", {0, "", false, 1000, 0, 30, 2000000, false}, "30", "1000000"},
    };
    // One file serves every case, and only its behaviour changes per iteration, so each case
    // starts from the same 200000-byte body.
    hub.add_file("owner/repo", "m.gguf", body(200000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.set_behaviour("owner/repo", "m.gguf", c.behaviour);
        // Both variables are set only while this iteration's ScopedEnv objects live. A nullptr
        // value stands for an unset variable, as the "(unset)" trace in ValuesAndFallbacks names
        // it.
        hubtest::ScopedEnv low_speed("LIBVOREL_LOW_SPEED_TIMEOUT", c.low_speed_s);
        hubtest::ScopedEnv max_size("LIBVOREL_MAX_DOWNLOAD_SIZE", c.max_size);
        // The clock starts after the environment is set, so only the call itself is timed.
        const auto start = std::chrono::steady_clock::now();
        char* out = nullptr;
        EXPECT_EQ(vorel_ensure_gguf_model("owner/repo", "m.gguf", nullptr, 0, 0, &out), VOREL_ERR_DOWNLOAD);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Ten seconds is below the full stalls the case comments describe. Passing therefore shows
        // that the low-speed or size bound ended the transfer.
        EXPECT_LT(seconds, 10.0);
        EXPECT_THAT(error(), ::testing::StartsWith("Failed to download GGUF model: owner/repo/m.gguf: "));
        // The folder is "models--" plus the repository with its slash turned into a dash, so
        // "owner/repo" gives "models--owner-repo".
        EXPECT_THAT(hubtest::list_files(model_dir("models--owner-repo")), IsEmpty());
    }
}

// The body is chunked, so the size bound is applied while bytes arrive rather than to an announced
// length. Because the 300000-byte body equals the limit, a bound that refused at equality would
// fail here.
TEST_F(DownloadLimits, BodyWithinTheLimitIsKept) {
    // The bound counts bytes exactly: a body of the limit's size passes.
    const std::string model = body(300000);
    hub.add_file("owner/repo", "m.gguf", model);
    hubtest::Behaviour chunked;  // no length announced
    chunked.chunked = true;
    hub.set_behaviour("owner/repo", "m.gguf", chunked);
    hubtest::ScopedEnv max_size("LIBVOREL_MAX_DOWNLOAD_SIZE", "300000");
    char* out = nullptr;
    // ASSERT rather than EXPECT, because out is read and freed below.
    ASSERT_EQ(vorel_ensure_gguf_model("owner/repo", "m.gguf", nullptr, 0, 0, &out), VOREL_OK) << error();
    EXPECT_EQ(hubtest::read_file(out), model);
    // The returned path belongs to the caller and is released through vorel_free_string.
    vorel_free_string(out);
}

TEST_F(DownloadLimits, RedirectLoopStopsAtTheRedirectLimit) {
    hub.add_file("owner/repo", "m.gguf", "x");
    // The redirect target is the file's own resolve path, so every answer sends the client back to
    // the same request.
    hub.set_behaviour("owner/repo", "m.gguf", {0, "/owner/repo/resolve/main/m.gguf", false, -1, 0});
    char* out = nullptr;
    EXPECT_EQ(vorel_ensure_gguf_model("owner/repo", "m.gguf", nullptr, 0, 0, &out), VOREL_ERR_DOWNLOAD);
    // The first request plus kMaxRedirects followed hops. One more request would mean the limit
    // was not applied.
    EXPECT_EQ(hub.requests().size(), static_cast<size_t>(vorel::detail::kMaxRedirects + 1));
    // The whole cache must be empty, not just the model folder, so no folder is created for a
    // failed redirect chain.
    EXPECT_THAT(hubtest::list_files(cache.path()), IsEmpty());
}

TEST_F(DownloadLimits, EncodedDotSegmentsAndSlashesNeverReachTheHub) {
    // A server that decodes and normalises these would serve another
    // repository's file, stored here under this one's name.
    hub.add_file("victim/repo", "m.gguf", "someone else's");
    for (const char* spec : {
             "https://huggingface.co/owner/repo/resolve/main/%2e%2e/%2E%2E/victim/repo/resolve/main/m.gguf",
             "https://huggingface.co/owner/%2e%2e/victim/repo/resolve/main/m.gguf",
             "https://huggingface.co/owner/repo/resolve/main/sub%2fm.gguf",
             "https://huggingface.co/owner/repo/resolve/main/sub%5Cm.gguf",
             "https://huggingface.co/owner/repo/resolve/main/%252e%252e/m.gguf",
             "https://huggingface.co/owner/repo/resolve/main/./m.gguf",
             "owner/repo/%2e%2e/m.gguf",
         }) {
        SCOPED_TRACE(spec);
        char* out = nullptr;
        // The third argument is 0, so this is online mode. Refusal without any request shows the
        // path check comes before the network. %252e decodes once to %2e and twice to a dot, and
        // %5C is a backslash.
        EXPECT_EQ(vorel_resolve_gguf_path(spec, nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(out, nullptr);
    }
    char* out = nullptr;
    // The repository argument of the ensure call is checked too: an encoded slash in it is refused
    // the same way.
    EXPECT_EQ(vorel_ensure_gguf_model("owner%2F..%2Fvictim/repo", "m.gguf", nullptr, 0, 0, &out),
              VOREL_ERR_INVALID_ARGUMENT);
    // The check covers every call in this test, both the resolve specs and the ensure call.
    EXPECT_THAT(hub.requests(), IsEmpty());
    EXPECT_THAT(hubtest::list_files(cache.path()), IsEmpty());
}

TEST_F(DownloadLimits, OfflineMissesCreateNoFolder) {
    // Offline flag 1 with an empty cache: each spec form, whether short path, URL or the other
    // two, must fail without creating its cache folder.
    for (const char* spec : {"owner/repo/m.gguf", "https://huggingface.co/a/b/resolve/main/c/d.gguf",
                             "MiniLM-L6-Q4", "x/y"}) {
        SCOPED_TRACE(spec);
        char* out = nullptr;
        EXPECT_EQ(vorel_resolve_gguf_path(spec, nullptr, 1, &out), VOREL_ERR_DOWNLOAD);
    }
    char* out = nullptr;
    // The catalogue path follows the same rule as the GGUF path when offline.
    EXPECT_EQ(vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, nullptr, 0, 1, &out), VOREL_ERR_DOWNLOAD);
    // The error_code overload returns false on failure, so this check also needs the cache
    // directory itself to exist.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(cache.path(), ec)) << ::testing::PrintToString(hubtest::list_files(cache.path()));
    EXPECT_THAT(hub.requests(), IsEmpty());
}

// Plain TEST with no hub: download_limits() only reads the three environment variables. Each case
// sets all three to the same text. Only "5" is taken; empty, zero, negative, suffixed and too
// large values fall back to the defaults.
TEST(DownloadLimitsEnv, ValuesAndFallbacks) {
    // A default-constructed DownloadLimits supplies the fallback values, so the test hardcodes
    // none of them.
    const vorel::detail::DownloadLimits defaults;
    const struct {
        const char* value;
        long expected_low_speed;
    } cases[] = {
        {nullptr, defaults.low_speed_timeout_s}, {"", defaults.low_speed_timeout_s},
        {"5", 5},                                {"0", defaults.low_speed_timeout_s},
        {"-3", defaults.low_speed_timeout_s},    {"5s", defaults.low_speed_timeout_s},
        {"99999999999999999999", defaults.low_speed_timeout_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        hubtest::ScopedEnv connect("LIBVOREL_CONNECT_TIMEOUT", c.value);
        hubtest::ScopedEnv low_speed("LIBVOREL_LOW_SPEED_TIMEOUT", c.value);
        hubtest::ScopedEnv max_size("LIBVOREL_MAX_DOWNLOAD_SIZE", c.value);
        const vorel::detail::DownloadLimits limits = vorel::detail::download_limits();
        EXPECT_EQ(limits.low_speed_timeout_s, c.expected_low_speed);
        // The connect timeout and the byte limit follow the same accept-or-default rule as the
        // low-speed timeout.
        EXPECT_EQ(limits.connect_timeout_s, c.value && std::string(c.value) == "5" ? 5 : defaults.connect_timeout_s);
        EXPECT_EQ(limits.max_bytes, c.value && std::string(c.value) == "5" ? 5 : defaults.max_bytes);
    }
}

}  // namespace
