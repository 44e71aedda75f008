// Image tuning: times an image model on a synthetic in-memory image under
// thread counts and batch sizes and reports the lowest median latency.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

struct ImageTrial {
    int threads;
    int batch_size;
};

inline constexpr int kImageTuneCopies = 16;

// Threads 1, 2, 4, 8 (outer) x batch sizes 1, 4, 8, 16 (inner).
std::vector<ImageTrial> image_tune_grid();

// The synthetic 224 x 224 24-bit BMP file (150582 bytes): pixel (x, y) holds
// blue 255x/224, green 255y/224 and red 128.
std::string image_tune_bmp();

// Times of `calls` embed calls on 16 copies of the image after two warm-up
// calls; nullopt when the handle cannot be created.
using ImageTimer = std::function<std::optional<std::vector<double>>(const ImageTrial&, int calls)>;

// The search of vorel_image_autotune with its two progress lines: lowest
// median wins, first one on ties.
vorel_image_tuning_result_t image_autotune_search(const ImageTimer& timer, vorel_autotune_mode_t mode);

// Catalogue row `row` created per configuration.
ImageTimer catalogue_image_timer(int row);

}  // namespace vorel::detail
