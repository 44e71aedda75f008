// The embed calls of image handles: decoding, preprocessing into one batch
// input, inference and normalisation.
#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/error.h"
#include "frame/model_files.h"
#include "image/image_handle.h"
#include "vectors/pooling.h"

namespace vorel::detail {

std::string image_input_name(const OnnxSession& session) {
    const auto& names = session.input_names();
    for (const char* preferred : {"pixel_values", "input"}) {
        if (std::find(names.begin(), names.end(), preferred) != names.end()) return preferred;
    }
    if (names.empty()) throw Error(VOREL_ERR_ONNX_RUNTIME, "Image model declares no input");
    return names.front();
}

RgbImage load_image_file(const char* path) {
    if (path == nullptr) throw Error(VOREL_ERR_ONNX_RUNTIME, "Failed to load image: NULL path");
    std::string bytes;
    try {
        bytes = read_file_to_string(path, kMaxImageFileBytes);
    } catch (const Error&) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, std::string("Failed to load image: ") + path);
    }
    RgbImage image = decode_image(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int64_t>(bytes.size()));
    if (!image) throw Error(VOREL_ERR_ONNX_RUNTIME, std::string("Failed to load image: ") + path);
    return image;
}

RgbImage load_image_buffer(const unsigned char* buffer, int size) {
    RgbImage image = decode_image(buffer, size);
    if (!image) throw Error(VOREL_ERR_ONNX_RUNTIME, "Failed to decode image from memory");
    return image;
}

namespace {

constexpr size_t kPlaneFloats = static_cast<size_t>(kImageSide) * kImageSide;
constexpr size_t kImageFloats = 3 * kPlaneFloats;
// Working memory of one image through a vision encoder, in multiples of its
// input: convolution and patch activations are a few times the input.
constexpr size_t kImageActivationFactor = 8;

// Runs one filled batch input of n images and writes their normalised rows.
void run_batch(vorel_image_embedding& h, const std::string& input_name, int n, float* dst) {
    const int64_t shape[4] = {n, 3, kImageSide, kImageSide};
    auto results = h.onnx().run_float(input_name, h.input.data(), shape);
    if (results.empty()) throw Error(VOREL_ERR_ONNX_RUNTIME, "Model returned no output");
    const OnnxSession::TensorResult& output = results.front();
    const size_t dim = static_cast<size_t>(h.dim);
    // Each image must own exactly dim values ([n, dim], or [n, dim, 1, 1]):
    // other widths would be copied past the output or mixed across images.
    const bool batched = output.shape.empty() ? n == 1 : output.shape[0] == n || (output.shape.size() == 1 && n == 1);
    if (!batched || output.data.size() != static_cast<size_t>(n) * dim) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "Image model output has " + std::to_string(output.data.size()) +
                                                " values for " + std::to_string(n) + " images; expected " +
                                                std::to_string(dim) + " per image");
    }
    require_finite(output.data.data(), output.data.size(), VOREL_ERR_ONNX_RUNTIME, "Image model output");
    std::memcpy(dst, output.data.data(), output.data.size() * sizeof(float));
    l2_normalize_rows(dst, static_cast<size_t>(n), dim);
}

}  // namespace

vorel_status_t embed_images(vorel_image_embedding& h, const ImageSource& source, int count, int batch_size,
                            vorel_embeddings_t& out) {
    const size_t dim = static_cast<size_t>(h.dim);
    CallerArray<float> data = dense_result(h, count, out);
    if (data.get() == nullptr) return VOREL_ERR_OUT_OF_MEMORY;

    const auto started = std::chrono::steady_clock::now();
    const std::string input_name = image_input_name(h.onnx());
    // An image is a fixed-size input: a run holds as many as the budget allows.
    const int per_run = static_cast<int>(std::min<size_t>(
        h.rows_within_budget((kImageActivationFactor * kImageFloats + 2 * dim) * sizeof(float)), INT_MAX));
    std::vector<unsigned char> scratch(kPlaneFloats * 3);
    const int batches = for_each_batch(count, h.effective_batch(batch_size, count), [&](int start, int end) {
        for_each_batch(end - start, per_run, [&](int first, int last) {
            const int n = last - first;
            h.input.assign(static_cast<size_t>(n) * kImageFloats, 0.0f);
            for (int i = 0; i < n; ++i) {
                const RgbImage image = source(start + first + i);
                preprocess_image(image, scratch.data(), h.input.data() + static_cast<size_t>(i) * kImageFloats);
            }
            run_batch(h, input_name, n, data.get() + static_cast<size_t>(start + first) * dim);
        });
    });

    out.data = data.release();
    h.stats.record(count, batches, started);
    return VOREL_OK;
}

}  // namespace vorel::detail
