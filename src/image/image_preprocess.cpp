// stb_image_resize is compiled here, and only here; the library's hidden
// visibility keeps its symbols internal.
#include "image/image_preprocess.h"

#include <array>

#include "frame/error.h"

#include "image/stb_warnings.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
VOREL_STB_WARNINGS_OFF
#include <stb_image_resize.h>
VOREL_STB_WARNINGS_ON

namespace vorel::detail {

ResizePlan plan_resize(int width, int height, int side) {
    ResizePlan plan;
    // A square image goes to the else branch, giving 224 x 224 with no crop. A 640 x 480 image
    // with side 224 gives width 640/480*224 = 298.67, truncated to 298, and height 224.
    if (width < height) {
        plan.resized_width = side;
        plan.resized_height = static_cast<int>(static_cast<float>(height) / static_cast<float>(width) * side);
    } else {
        plan.resized_width = static_cast<int>(static_cast<float>(width) / static_cast<float>(height) * side);
        plan.resized_height = side;
    }
    // Integer halving puts any odd leftover on the right or bottom. For 298, crop_x is (298-224)/2
    // = 37, so the crop covers columns 37 to 260.
    plan.crop_x = (plan.resized_width - side) / 2;
    plan.crop_y = (plan.resized_height - side) / 2;
    return plan;
}

void resize_and_crop(const RgbImage& image, const ResizePlan& plan, unsigned char* out, int side) {
    // The crop window in the resized image's unit coordinates; stb samples
    // exactly the pixels the full resize would put there.
    const float s0 = static_cast<float>(plan.crop_x) / static_cast<float>(plan.resized_width);
    const float t0 = static_cast<float>(plan.crop_y) / static_cast<float>(plan.resized_height);
    // For the 298-wide plan, s0 = 37/298 ≈ 0.124 and s1 = 261/298 ≈ 0.876, while t0 and t1 span 0
    // to 1.
    const float s1 = static_cast<float>(plan.crop_x + side) / static_cast<float>(plan.resized_width);
    const float t1 = static_cast<float>(plan.crop_y + side) / static_cast<float>(plan.resized_height);
    // Strides of 0 mean tightly packed rows. The image has 3 channels and no alpha, and edges are
    // clamped so samples at the border repeat the last pixel.
    const int ok = stbir_resize_region(image.pixels.get(), image.width, image.height, 0, out, side, side, 0,
                                       STBIR_TYPE_UINT8, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                       STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT,
                                       STBIR_COLORSPACE_LINEAR, nullptr, s0, t0, s1, t1);
    if (!ok) throw Error(VOREL_ERR_ONNX_RUNTIME, "Failed to resize image");
}

namespace {

// Byte value -> normalised float, per channel: the per-pixel formula looked up.
struct NormalizeTable {
    std::array<std::array<float, 256>, 3> value;
    NormalizeTable() {
        constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
        // These are reciprocals of the per-channel standard deviations, so the table multiplies
        // instead of divides.
        constexpr float kInvStd[3] = {4.366812f, 4.4642854f, 4.4444447f};
        constexpr float kScale = 1.0f / 255.0f;
        for (int k = 0; k < 3; ++k) {
            // For example, red byte 255 maps to (1 - 0.485) * 4.366812 ≈ 2.249, and byte 0 maps to
            // -0.485 * 4.366812 ≈ -2.118.
            for (int b = 0; b < 256; ++b) value[k][b] = (static_cast<float>(b) * kScale - kMean[k]) * kInvStd[k];
        }
    }
};

}  // namespace

void normalize_to_planes(const unsigned char* rgb, size_t pixels, float* planes) noexcept {
    // The function-local static is built once, on first use, and C++11 guarantees that
    // initialisation is thread-safe.
    static const NormalizeTable table;
    float* r = planes;
    float* g = planes + pixels;
    float* b = planes + 2 * pixels;
    // Pixel p reads interleaved bytes 3p to 3p+2 and writes each into its own plane at index p.
    // For example, pixel 1 reads rgb[3], rgb[4] and rgb[5].
    for (size_t p = 0; p < pixels; ++p) {
        r[p] = table.value[0][rgb[3 * p]];
        g[p] = table.value[1][rgb[3 * p + 1]];
        b[p] = table.value[2][rgb[3 * p + 2]];
    }
}

void preprocess_image(const RgbImage& image, unsigned char* scratch, float* planes) {
    // Both the plan and the crop use the default side kImageSide, so scratch must hold kImageSide
    // * kImageSide * 3 bytes and planes three times kImageSide squared floats.
    resize_and_crop(image, plan_resize(image.width, image.height), scratch);
    normalize_to_planes(scratch, static_cast<size_t>(kImageSide) * kImageSide, planes);
}

}  // namespace vorel::detail
