// Image preprocessing per image: decoding (reported on its own), then the
// library's resize-crop-normalise against the reference steps (resize the
// whole image, crop it, normalise with the per-pixel formula), for 224x224 and
// 1024x768 JPEG and PNG images; then the share of decoding and preprocessing
// in embed calls of 16 images on the generated vision fixture (a patch
// convolution with a projection to 512: far lighter than a real ViT, so the
// share is an upper bound).
//
// usage: image_preprocess_bench
#include <stb_image_resize.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_preprocess.h"
#include "image/image_writer.h"  // from tests/
#include "vorel.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vorel::detail;
// Size of one output plane. The channels are stored plane after plane, so a full preprocessed
// image takes kPixels * 3 floats, or kPixels * 3 bytes of scratch.
constexpr size_t kPixels = static_cast<size_t>(kImageSide) * kImageSide;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A photo-like image: smooth gradients with some texture.
std::string encoded(int w, int h, bool jpeg) {
    // Pixels are interleaved RGB, three bytes each, row by row.
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            // Red rises linearly from 0 at the left edge to just under 255 at the right. Green
            // swings between 28 and 228 around 128. Blue repeats a diagonal pattern every 256
            // steps.
            p[0] = static_cast<unsigned char>(255.0 * x / w);
            p[1] = static_cast<unsigned char>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
            p[2] = static_cast<unsigned char>((x * 31 + y * 17) % 256);
        }
    }
    // The pixels are compressed into the chosen format, so the decoders see realistic encoded
    // input.
    return imagetest::encode(jpeg ? imagetest::Format::Jpeg : imagetest::Format::Png, w, h, 3, px);
}

RgbImage decode(const std::string& bytes) {
    return decode_image(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

// Resize the whole image, crop its centre, normalise pixel by pixel.
void reference_preprocess(const RgbImage& img, std::vector<unsigned char>& full, float* planes) {
    // The library's own resize plan is used, so only the method differs: the whole image is
    // resized with stb to the planned size, then cut at the plan's crop offsets.
    const ResizePlan p = plan_resize(img.width, img.height);
    full.resize(static_cast<size_t>(p.resized_width) * p.resized_height * 3);
    stbir_resize_uint8(img.pixels.get(), img.width, img.height, 0, full.data(), p.resized_width, p.resized_height,
                       0, 3);
    const float mean[3] = {0.485f, 0.456f, 0.406f};
    const float std_[3] = {0.229f, 0.224f, 0.225f};
    for (int y = 0; y < kImageSide; ++y) {
        for (int x = 0; x < kImageSide; ++x) {
            // Output pixel (x, y) reads the resized pixel at (x + crop_x, y + crop_y), three bytes
            // per pixel.
            const unsigned char* src = &full[(static_cast<size_t>(y + p.crop_y) * p.resized_width + x + p.crop_x) * 3];
            for (int k = 0; k < 3; ++k) {
                // Channel k goes to plane offset k * kPixels. A byte of 255 in channel 0 gives (1
                // - 0.485) / 0.229, about 2.249.
                planes[k * kPixels + static_cast<size_t>(y) * kImageSide + x] = (src[k] / 255.0f - mean[k]) / std_[k];
            }
        }
    }
}

template <typename F>
double per_call(F f, int reps) {
    // One untimed call precedes the timed loop, and the mean time per call is returned.
    f();
    const auto start = Clock::now();
    for (int r = 0; r < reps; ++r) f();
    return seconds_since(start) / reps;
}

void per_image(int w, int h, bool jpeg) {
    const std::string bytes = encoded(w, h, jpeg);
    // Images above 100000 pixels get 20 repetitions: 1024x768, or 786432 pixels, gets 20; 224x224,
    // or 50176 pixels, gets 100.
    const int reps = w * h > 100000 ? 20 : 100;
    const double t_decode = per_call([&] { decode(bytes); }, reps);
    const RgbImage img = decode(bytes);
    std::vector<unsigned char> scratch(kPixels * 3), full;
    std::vector<float> planes(kPixels * 3), ref_planes(kPixels * 3);
    const double t_lib = per_call([&] { preprocess_image(img, scratch.data(), planes.data()); }, reps);
    const double t_ref = per_call([&] { reference_preprocess(img, full, ref_planes.data()); }, reps);
    float worst = 0;
    // Largest absolute difference between the library's planes and the reference planes over all
    // three channels.
    for (size_t i = 0; i < planes.size(); ++i) worst = std::max(worst, std::fabs(planes[i] - ref_planes[i]));
    // Multiplying by 0.229 * 255 turns the difference into input byte steps. This is exact for
    // channel 0 and close for the other two, whose deviations are 0.224 and 0.225.
    std::printf("%4dx%-4d %s: decode %.3f ms; resize+crop+normalise %.3f ms (reference %.3f ms, ratio %.2fx, "
                "max difference %.3f = %.1f byte steps)\n",
                w, h, jpeg ? "JPEG" : "PNG ", 1e3 * t_decode, 1e3 * t_lib, 1e3 * t_ref, t_ref / t_lib, worst,
                worst * 0.229f * 255.0f);
}

// The call shares need the generated vision fixture in the build tree. If it does not load, this
// prints the library's error and returns without timing anything.
void call_share() {
    const std::string dir = std::string(VOREL_BINARY_DIR) + "/fixtures/models/clip-shaped-vision";
    vorel_image_options_t o = vorel_image_options_default();
    vorel_image_embedding* h = nullptr;
    if (vorel_image_embedding_create_from_path(dir.c_str(), &o, &h) != VOREL_OK) {
        std::printf("call share: %s (build the vorel_fixtures target first)\n", vorel_last_error());
        return;
    }
    for (auto [w, hgt] : {std::pair{224, 224}, std::pair{1024, 768}}) {
        const std::string bytes = encoded(w, hgt, true);
        // All 16 entries point to the same encoded image, so every image in the batch costs the
        // same to decode and preprocess.
        std::vector<const unsigned char*> buffers(16, reinterpret_cast<const unsigned char*>(bytes.data()));
        std::vector<int> sizes(16, static_cast<int>(bytes.size()));
        vorel_embeddings_t out{};
        // Each timed call embeds the batch and frees the result; per_call averages five calls
        // after one warm-up.
        const double t_call = per_call(
            [&] {
                vorel_image_embedding_embed_bytes(h, buffers.data(), sizes.data(), 16, 16, &out);
                vorel_embeddings_free(&out);
            },
            5);
        const RgbImage img = decode(bytes);
        std::vector<unsigned char> scratch(kPixels * 3);
        std::vector<float> planes(kPixels * 3);
        const double t_decode = per_call([&] { decode(bytes); }, 10);
        const double t_pre = per_call([&] { preprocess_image(img, scratch.data(), planes.data()); }, 10);
        // Each share is 16 times the per-image cost over the whole call: with 1 ms per decode and
        // an 80 ms call, decoding is 20%. The rest is what remains after decoding and
        // preprocessing.
        std::printf("batch of 16 %dx%d JPEG: %.2f ms per call; decoding %.1f%%, resize+crop+normalise %.1f%%, "
                    "the rest (inference, normalisation, copies) %.1f%%\n",
                    w, hgt, 1e3 * t_call, 100 * 16 * t_decode / t_call, 100 * 16 * t_pre / t_call,
                    100 * (1 - 16 * (t_decode + t_pre) / t_call));
    }
    vorel_image_embedding_free(h);
}

}  // namespace

int main() {
    for (bool jpeg : {true, false}) {
        per_image(224, 224, jpeg);
        per_image(1024, 768, jpeg);
    }
    call_share();
    return 0;
}
