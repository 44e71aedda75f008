// Image preprocessing: decoding to 8-bit RGB, the shorter-side resize with its
// centre crop, and normalisation into channel planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel::detail {

inline constexpr int kImageSide = 224;

// Decoded images larger than this many pixels (or wider or taller than
// kMaxImageSide) are refused before a decoder allocates for them: hostile
// headers can claim gigapixels.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;
inline constexpr int kMaxImageSide = 1 << 16;

// An 8-bit RGB image in malloc'd memory; empty when decoding failed.
struct RgbImage {
    struct Free {
        void operator()(unsigned char* p) const noexcept;
    };
    std::unique_ptr<unsigned char, Free> pixels;
    int width = 0;
    int height = 0;

    explicit operator bool() const noexcept { return pixels != nullptr; }
};

// JPEG (libjpeg-turbo), PNG (libpng), GIF (giflib, first frame), WebP
// (libwebp) or BMP (stb_image's BMP reader alone), told apart by their
// signatures. An empty image for a null buffer, size <= 0, any other format,
// undecodable data or an image above the size limits.
RgbImage decode_image(const unsigned char* data, int64_t size);

// Size of the image once its shorter side is `side` (aspect kept, the long
// side truncated after a float quotient), and where the centred side x side
// crop starts in it.
struct ResizePlan {
    int resized_width = 0;
    int resized_height = 0;
    int crop_x = 0;
    int crop_y = 0;
};
ResizePlan plan_resize(int width, int height, int side = kImageSide);

// Writes side x side RGB bytes: the crop of the plan taken from the image
// resized to the plan's size (stb's linear-colour resize). Only the cropped
// region is resampled, so extreme aspect ratios never allocate the whole
// resized image. Raises when the resampler fails.
void resize_and_crop(const RgbImage& image, const ResizePlan& plan, unsigned char* out, int side = kImageSide);

// Interleaved RGB bytes of `pixels` pixels into three float planes (R, G, B,
// each `pixels` long): (byte / 255 - mean) / std with the ImageNet constants.
void normalize_to_planes(const unsigned char* rgb, size_t pixels, float* planes) noexcept;

// Decoded image -> its side x side x 3 planes in `planes`; `scratch` holds
// side x side x 3 bytes.
void preprocess_image(const RgbImage& image, unsigned char* scratch, float* planes);

}  // namespace vorel::detail
