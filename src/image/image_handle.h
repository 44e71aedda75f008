// The image embedding handle behind the opaque vorel_image_embedding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handle/handle_core.h"
#include "image/image_preprocess.h"
#include "vorel.h"

// The model, settings, statistics and buffers every handle kind shares live in
// HandleCore; an image handle has no tokenizer and no cache.
struct vorel_image_embedding : vorel::detail::HandleCore {
    int32_t image_size = vorel::detail::kImageSide;
    vorel_image_embedding_desc_t desc{};
    // The input of one run, reused by every embed call.
    std::vector<float> input;

    void fill_description() noexcept;
};

namespace vorel::detail {

using ImageHandlePtr = std::unique_ptr<vorel_image_embedding>;

ImageHandlePtr create_image_from_catalogue(const vorel_image_options_t& options);
ImageHandlePtr create_image_from_directory(const std::string& model_dir, const vorel_image_options_t& options);

// "pixel_values", else "input", else the first input the session declares.
std::string image_input_name(const OnnxSession& session);

// Decodes image i of the call; raises with the call's message when it cannot.
using ImageSource = std::function<RgbImage(int index)>;

// Decoders of the two embed calls.
RgbImage load_image_file(const char* path);
RgbImage load_image_buffer(const unsigned char* buffer, int size);

// The embed calls after their argument checks. Returns VOREL_ERR_OUT_OF_MEMORY
// when the output cannot be allocated; raises on any other failure (out.data
// is then NULL).
vorel_status_t embed_images(vorel_image_embedding& h, const ImageSource& source, int count, int batch_size,
                            vorel_embeddings_t& out);

}  // namespace vorel::detail
