/*
 * Times image-model configurations and keeps the fastest. image_tune_grid lists 16 thread and
 * batch pairs, and image_autotune_search hands each pair to an ImageTimer, keeping the result with
 * the lowest median latency. catalogue_image_timer is the timer: for every trial it creates a
 * handle and embeds copies of the synthetic BMP built by image_tune_bmp. The BMP is assembled byte
 * by byte in memory, so no file is read. A trial whose handle cannot be created yields no result
 * and so can never beat the starting value.
 */
#include "image/image_tune.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "tune/autotune_files.h"
#include "tune/measure.h"

namespace vorel::detail {

namespace {

// Starting latency and median fallback: any real measurement below 999999 ms beats it.
constexpr double kUnmeasuredMs = 999999.0;
constexpr int kSide = 224;
// A 14-byte file header plus a 40-byte info header; the pixel data starts right after them.
constexpr int kHeaderSize = 54;

// Little-endian, as BMP requires: the file size 150582 = 0x24C36 is stored as 36 4C 02 00.
void put_le32(std::string& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_le16(std::string& bytes, std::size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

struct FreeImage {
    void operator()(vorel_image_embedding* h) const noexcept { vorel_image_embedding_free(h); }
};
using ImagePtr = std::unique_ptr<vorel_image_embedding, FreeImage>;

}  // namespace

std::vector<ImageTrial> image_tune_grid() {
    std::vector<ImageTrial> grid;
    for (const int threads : {1, 2, 4, 8}) {
        for (const int batch : {1, 4, 8, 16}) grid.push_back({threads, batch});
    }
    return grid;
}

std::string image_tune_bmp() {
    // 224 * 3 = 672 = 4 * 168.
    const std::size_t row_bytes = kSide * 3;  // a multiple of 4: rows need no padding
    const std::size_t size = kHeaderSize + row_bytes * kSide;
    std::string bytes(size, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le32(bytes, 2, static_cast<uint32_t>(size));
    put_le32(bytes, 10, kHeaderSize);
    put_le32(bytes, 14, 40);
    put_le32(bytes, 18, kSide);
    // A positive height marks the rows as bottom-up; compression and the remaining header fields
    // stay zero from the string's fill.
    put_le32(bytes, 22, kSide);
    put_le16(bytes, 26, 1);
    put_le16(bytes, 28, 24);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const std::size_t at = kHeaderSize + y * row_bytes + x * 3;
            // Pixels are stored blue, green, red, so this first byte is blue: x = 112 gives 255 *
            // 112 / 224 = 127.
            bytes[at] = static_cast<char>(255 * x / kSide);
            bytes[at + 1] = static_cast<char>(255 * y / kSide);
            bytes[at + 2] = static_cast<char>(128);
        }
    }
    return bytes;
}

vorel_image_tuning_result_t image_autotune_search(const ImageTimer& timer, vorel_autotune_mode_t mode) {
    const std::vector<ImageTrial> grid = image_tune_grid();
    tune_log("image_autotune: testing %d configurations (mode=%s)...\n", static_cast<int>(grid.size()),
             search_mode_word(mode));
    const int calls = timed_calls_for_mode(mode);
    const vorel_image_tuning_result_t best =
        best_of(grid, vorel_image_tuning_result_t{0, 0, 0.0, kUnmeasuredMs, 0.0},
                [&](const ImageTrial& trial) -> std::optional<vorel_image_tuning_result_t> {
                    std::optional<std::vector<double>> times = timer(trial, calls);
                    if (!times) return std::nullopt;  // no handle: median 999999 never wins
                    const double median = median_sample(*times, kUnmeasuredMs);
                    // Throughput in images per second: a 40 ms median over 16 copies gives 16 *
                    // 1000 / 40 = 400.
                    return vorel_image_tuning_result_t{trial.threads, trial.batch_size,
                                                       median > 0 ? kImageTuneCopies * 1000.0 / median : 0.0, median,
                                                       0.0};
                },
                [](const vorel_image_tuning_result_t& candidate, const vorel_image_tuning_result_t& best) {
                    // The comparison is strictly less-than, so an equal latency never replaces the
                    // current best.
                    return candidate.latency_ms < best.latency_ms;
                })
            .best;
    tune_log("image_autotune: best config: threads=%d batch=%d (P50=%.1fms)\n", best.threads, best.batch_size,
             best.latency_ms);
    return best;
}

ImageTimer catalogue_image_timer(int row) {
    // row is captured by value. Every call builds, times and frees its own handle, using the
    // trial's thread count and batch size.
    return [row](const ImageTrial& trial, int calls) -> std::optional<std::vector<double>> {
        vorel_image_options_t options = vorel_image_options_default();
        options.model = row;
        options.num_threads = trial.threads;
        options.show_progress = 0;
        options.batch_size = trial.batch_size;
        vorel_image_embedding* raw = nullptr;
        if (vorel_image_embedding_create(&options, &raw) != VOREL_OK) return std::nullopt;
        const ImagePtr handle(raw);

        const std::string image = image_tune_bmp();
        // All 16 entries point at the same buffer, so only one copy of the image is held.
        std::vector<const unsigned char*> buffers(kImageTuneCopies,
                                                  reinterpret_cast<const unsigned char*>(image.data()));
        const std::vector<int> sizes(kImageTuneCopies, static_cast<int>(image.size()));
        // Reused by every call; the release callback frees its data after each one.
        vorel_embeddings_t result{};
        // Every call is timed, whatever its status; the result is released outside the time.
        return time_calls(
            2, calls, FailedCalls::kTimed,
            [&] {
                return vorel_image_embedding_embed_bytes(handle.get(), buffers.data(), sizes.data(), kImageTuneCopies,
                                                         trial.batch_size, &result) == VOREL_OK;
            },
            [&] { vorel_embeddings_free(&result); });
    };
}

}  // namespace vorel::detail
