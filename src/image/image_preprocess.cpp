// stb_image and stb_image_resize are compiled here, and only here; the
// library's hidden visibility keeps their symbols internal.
#include "image/image_preprocess.h"

#include <algorithm>
#include <array>
#include <climits>

#include "frame/error.h"

#define STBI_MAX_DIMENSIONS (1 << 16)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

namespace vorel::detail {

void RgbImage::Free::operator()(unsigned char* p) const noexcept { stbi_image_free(p); }

namespace {

// stb_image 2.27 writes past its Huffman size table when a JPEG DHT table
// declares more than 256 codes; such files are refused before it sees them.
// Only a real marker can hold FF C4 (entropy data stuffs FF with 00), so every
// occurrence is checked; one inside an embedded thumbnail is checked too.
bool jpeg_huffman_tables_fit(const unsigned char* data, size_t size) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return true;
    for (size_t i = 2; i + 3 < size; ++i) {
        if (data[i] != 0xFF || data[i + 1] != 0xC4) continue;
        const size_t end = std::min(size, i + 2 + ((static_cast<size_t>(data[i + 2]) << 8) | data[i + 3]));
        size_t p = i + 4;
        while (p + 17 <= end) {
            size_t codes = 0;
            for (size_t k = 1; k <= 16; ++k) codes += data[p + k];
            if (codes > 256) return false;
            p += 17 + codes;
        }
    }
    return true;
}

}  // namespace

RgbImage decode_image(const unsigned char* data, int64_t size) {
    RgbImage image;
    if (data == nullptr || size <= 0 || size > INT_MAX) return image;
    if (!jpeg_huffman_tables_fit(data, static_cast<size_t>(size))) return image;
    const int length = static_cast<int>(size);
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return image;
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxImagePixels) return image;
    unsigned char* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 3);
    if (pixels == nullptr) return image;
    image.pixels.reset(pixels);
    image.width = w;
    image.height = h;
    return image;
}

ResizePlan plan_resize(int width, int height, int side) {
    ResizePlan plan;
    if (width < height) {
        plan.resized_width = side;
        plan.resized_height = static_cast<int>(static_cast<float>(height) / static_cast<float>(width) * side);
    } else {
        plan.resized_width = static_cast<int>(static_cast<float>(width) / static_cast<float>(height) * side);
        plan.resized_height = side;
    }
    plan.crop_x = (plan.resized_width - side) / 2;
    plan.crop_y = (plan.resized_height - side) / 2;
    return plan;
}

void resize_and_crop(const RgbImage& image, const ResizePlan& plan, unsigned char* out, int side) {
    // The crop window in the resized image's unit coordinates; stb samples
    // exactly the pixels the full resize would put there.
    const float s0 = static_cast<float>(plan.crop_x) / static_cast<float>(plan.resized_width);
    const float t0 = static_cast<float>(plan.crop_y) / static_cast<float>(plan.resized_height);
    const float s1 = static_cast<float>(plan.crop_x + side) / static_cast<float>(plan.resized_width);
    const float t1 = static_cast<float>(plan.crop_y + side) / static_cast<float>(plan.resized_height);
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
        constexpr float kInvStd[3] = {4.366812f, 4.4642854f, 4.4444447f};
        constexpr float kScale = 1.0f / 255.0f;
        for (int k = 0; k < 3; ++k) {
            for (int b = 0; b < 256; ++b) value[k][b] = (static_cast<float>(b) * kScale - kMean[k]) * kInvStd[k];
        }
    }
};

}  // namespace

void normalize_to_planes(const unsigned char* rgb, size_t pixels, float* planes) noexcept {
    static const NormalizeTable table;
    float* r = planes;
    float* g = planes + pixels;
    float* b = planes + 2 * pixels;
    for (size_t p = 0; p < pixels; ++p) {
        r[p] = table.value[0][rgb[3 * p]];
        g[p] = table.value[1][rgb[3 * p + 1]];
        b[p] = table.value[2][rgb[3 * p + 2]];
    }
}

void preprocess_image(const RgbImage& image, unsigned char* scratch, float* planes) {
    resize_and_crop(image, plan_resize(image.width, image.height), scratch);
    normalize_to_planes(scratch, static_cast<size_t>(kImageSide) * kImageSide, planes);
}

}  // namespace vorel::detail
