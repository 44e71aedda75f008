// Image tuning: the synthetic BMP, medians and choices on given times, and
// one real search on a generated vision model served as catalogue row 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <tuple>

#include "image/image_support.h"
#include "image/image_tune.h"
#include "models/hub_fixture.h"
#include "support/tuning_timers.h"

namespace {

using namespace vorel::detail;
using ::testing::StartsWith;

// Reads four bytes at `at` as a little-endian unsigned value: the loop starts at the highest byte
// and shifts each earlier byte in below it, so bytes 01 00 18 00 give 1 | (24 << 16), the value
// checked at offset 26.
uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The size is the 54-byte header plus 224 x 224 pixels of 3 bytes each: 54 + 150528 = 150582. Each
// row is 672 bytes, a multiple of four, so no row padding is added. The fields checked are file
// size, reserved, pixel offset, info header size, width and height.
TEST(ImageTuneBmp, BytesOfTheSyntheticImage) {
    const std::string bmp = image_tune_bmp();
    ASSERT_EQ(bmp.size(), 150582u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    struct Field {
        size_t at;
        uint32_t value;
    };
    for (const Field& f : std::vector<Field>{{2, 150582}, {6, 0}, {10, 54}, {14, 40}, {18, 224}, {22, 224}}) {
        EXPECT_EQ(le32(bmp, f.at), f.value) << "offset " << f.at;
    }
    EXPECT_EQ(le32(bmp, 26), 1u | (24u << 16));  // one plane, 24 bits per pixel
    // The 24 bytes from offset 30 up to the pixels hold compression, image size, resolutions and
    // colour counts, and all of them are zero.
    EXPECT_EQ(bmp.substr(30, 24), std::string(24, '\0'));

    struct Pixel {
        int x, y;
        int blue, green, red;
    };
    const std::vector<Pixel> pixels = {
        {0, 0, 0, 0, 128},       {223, 0, 253, 0, 128},     {0, 223, 0, 253, 128},
        {100, 50, 113, 56, 128}, {112, 112, 127, 127, 128},
    };
    for (const Pixel& p : pixels) {
        // Pixel (x, y) sits at 54 + (y * 224 + x) * 3 and is stored as blue, green, red; for (100,
        // 50) that is 54 + 11300 * 3 = 33954.
        const size_t at = 54 + (static_cast<size_t>(p.y) * 224 + p.x) * 3;
        EXPECT_EQ(std::make_tuple(static_cast<unsigned char>(bmp[at]), static_cast<unsigned char>(bmp[at + 1]),
                                  static_cast<unsigned char>(bmp[at + 2])),
                  std::make_tuple(p.blue, p.green, p.red))
            << p.x << "," << p.y;
    }
}

// Index 4 being (2, 1) shows four batch sizes per thread count, so a configuration's index is
// thread position * 4 + batch position, and the 16 entries end at (8, 16).
TEST(ImageTuneGrid, ThreadsOuterBatchesInner) {
    const auto grid = image_tune_grid();
    ASSERT_EQ(grid.size(), 16u);
    std::vector<std::pair<int, int>> pairs;
    for (const auto& t : grid) pairs.emplace_back(t.threads, t.batch_size);
    EXPECT_EQ(pairs[0], std::make_pair(1, 1));
    EXPECT_EQ(pairs[1], std::make_pair(1, 4));
    EXPECT_EQ(pairs[4], std::make_pair(2, 1));
    EXPECT_EQ(pairs[15], std::make_pair(8, 16));
}

// Gives fifteen times whose eighth smallest is the argument, as long as the argument exceeds 6:
// seven values 0..6 fall below it and seven from argument + 100 sit above it. fifteen(20) sorts to
// 0..6, 20, 120..126, so its median is 20.
std::vector<double> fifteen(double eighth_smallest) {
    std::vector<double> v;
    for (int i = 0; i < 7; ++i) v.push_back(eighth_smallest + 100 + i);
    v.push_back(eighth_smallest);
    for (int i = 0; i < 7; ++i) v.push_back(i);
    return v;
}

TEST(ImageAutotune, MediansChoicesAndProgressLines) {
    struct Case {
        const char* name;
        vorel_autotune_mode_t mode;
        std::map<int, std::vector<double>> times;
        const char* word;
        int calls;
        int threads, batch;
        double median;
    };
    // Map keys are grid indexes. In the first case index 0 sorts to 1, 2, 30, 40, 50 (median 30)
    // and index 9 sorts to 1, 1, 31, 31, 31 (median 31), so index 0, (1, 1), wins. Index 14 in the
    // last case is (8, 8).
    const std::vector<Case> cases = {
        {"median of five is the third smallest",
         VOREL_AUTOTUNE_FAST,
         {{0, {50, 1, 40, 2, 30}}, {9, {31, 31, 31, 1, 1}}},
         "QUICK",
         5,
         1,
         1,
         30},
        {"median of fifteen is the eighth smallest",
         VOREL_AUTOTUNE_BALANCED,
         {{3, fifteen(20)}, {6, fifteen(21)}},
         "FULL",
         15,
         1,
         16,
         20},
        {"ties keep the first", VOREL_AUTOTUNE_QUALITY, {{0, {8}}, {4, {8}}, {13, {9}}}, "FULL", 15, 1, 1, 8},
        {"lower later wins", VOREL_AUTOTUNE_FAST, {{0, {8}}, {14, {7.5}}}, "QUICK", 5, 8, 8, 7.5},
    };
    // FAST takes five timings per configuration and prints QUICK; BALANCED and QUALITY both take
    // fifteen and print FULL.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> calls;
        testing::internal::CaptureStderr();
        const vorel_image_tuning_result_t r =
            image_autotune_search(vorel::test::scripted_times(c.times, &calls), c.mode);
        char best[128];
        std::snprintf(best, sizeof best, "image_autotune: best config: threads=%d batch=%d (P50=%.1fms)\n", c.threads,
                      c.batch, c.median);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("image_autotune: testing 16 configurations (mode=") + c.word + ")...\n" + best);
        // Every configuration is timed the mode's number of times, including those the map gives
        // no times for.
        EXPECT_EQ(calls, std::vector<int>(16, c.calls));
        EXPECT_EQ(std::make_pair(r.threads, r.batch_size), std::make_pair(c.threads, c.batch));
        EXPECT_EQ(r.latency_ms, c.median);
        // Throughput is 16000 divided by the median latency, so 30 ms gives about 533.3.
        EXPECT_EQ(r.throughput, 16000 / r.latency_ms);
        EXPECT_EQ(r.memory_mb, 0);
    }

    // With no times at all nothing is chosen: threads and batch stay 0, latency is 999999.0 and
    // throughput is 0.
    std::vector<int> calls;
    testing::internal::CaptureStderr();
    const vorel_image_tuning_result_t none =
        image_autotune_search(vorel::test::scripted_times({}, &calls), VOREL_AUTOTUNE_FAST);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::EndsWith("image_autotune: best config: threads=0 batch=0 (P50=999999.0ms)\n"));
    EXPECT_EQ(std::make_tuple(none.threads, none.batch_size, none.throughput, none.latency_ms, none.memory_mb),
              std::make_tuple(0, 0, 0.0, 999999.0, 0.0));
}

// A null model code or a null result pointer is rejected before anything is tuned.
TEST(ImageTuneApi, ArgumentChecks) {
    vorel_image_tuning_result_t out{};
    EXPECT_EQ(vorel_image_autotune(nullptr, 0, &out), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_image_autotune("m", 0, nullptr), VOREL_ERR_INVALID_ARGUMENT);
}

TEST_F(LoopbackHub, ImageAutotuneMeasuresTheSyntheticImage) {
    hub.add_file("Ostrum/clip-ViT-B-32-vision", "model.onnx",
                 vorel::test::read_file(imagetest::vision_dir("clip-shaped-vision") + "/model.onnx"));
    // The library's measuring step on the first two configurations.
    testing::internal::CaptureStderr();
    // Only the first two configurations, (1, 1) and (1, 4), are measured on the model served for
    // catalogue row 0, so the winner has one thread and batch 1 or 4.
    const vorel_image_tuning_result_t out =
        image_autotune_search(vorel::test::first_configurations(catalogue_image_timer(0), 2), VOREL_AUTOTUNE_FAST);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("image_autotune: testing 16 configurations (mode=QUICK)...\n"
                           "image_autotune: best config: threads=1 batch="));
    EXPECT_EQ(out.threads, 1);
    EXPECT_THAT((std::vector<int>{1, 4}), testing::Contains(out.batch_size));
    EXPECT_GT(out.latency_ms, 0);
    EXPECT_LT(out.latency_ms, 999999);
    EXPECT_EQ(out.throughput, 16000 / out.latency_ms);
}

TEST_F(LoopbackHub, ImageAutotuneOfAnUnknownCodeTriesRowZero) {
    // Nothing is served: every configuration is skipped.
    vorel_image_tuning_result_t out{};
    testing::internal::CaptureStderr();
    // An unknown code still reports VOREL_OK. The search falls back to row 0, and with nothing
    // served each configuration is skipped, which leaves the empty-result values.
    ASSERT_EQ(vorel_image_autotune("unknown/vision", VOREL_AUTOTUNE_QUALITY, &out), VOREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "image_autotune: testing 16 configurations (mode=FULL)...\n"
              "image_autotune: best config: threads=0 batch=0 (P50=999999.0ms)\n");
    EXPECT_EQ(std::make_tuple(out.threads, out.batch_size, out.throughput, out.latency_ms, out.memory_mb),
              std::make_tuple(0, 0, 0.0, 999999.0, 0.0));
    ASSERT_FALSE(request_paths().empty());
    // Every request went to row 0's repository, which shows the model that stood in for the
    // unknown code.
    for (const auto& path : request_paths()) {
        EXPECT_THAT(path, StartsWith("/Ostrum/clip-ViT-B-32-vision/resolve/main/"));
    }
}

}  // namespace
