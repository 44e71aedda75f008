// Encoded image bytes through vorel_image_embedding_embed_bytes: every decoder,
// the size limits, the resize and crop of whatever decodes.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {

vorel_image_embedding* handle = nullptr;

// A 158-byte ONNX model (opset 11): pixel_values [n, 3, 224, 224] -> the
// per-channel means [n, 3] (ReduceMean over axes 2 and 3, made with
// onnx.helper). It keeps the time per input in decoding and resizing.
std::string channel_mean_model() {
    static const char bytes[] =
        "\x08\x06\x3a\x93\x01\x0a\x45\x0a\x0c\x70\x69\x78\x65\x6c\x5f\x76\x61\x6c\x75\x65"
        "\x73\x12\x09\x65\x6d\x62\x65\x64\x64\x69\x6e\x67\x22\x0a\x52\x65\x64\x75\x63\x65"
        "\x4d\x65\x61\x6e\x2a\x0d\x0a\x04\x61\x78\x65\x73\x40\x02\x40\x03\xa0\x01\x07\x2a"
        "\x0f\x0a\x08\x6b\x65\x65\x70\x64\x69\x6d\x73\x18\x00\xa0\x01\x02\x12\x01\x67\x5a"
        "\x29\x0a\x0c\x70\x69\x78\x65\x6c\x5f\x76\x61\x6c\x75\x65\x73\x12\x19\x0a\x17\x08"
        "\x01\x12\x13\x0a\x03\x12\x01\x6e\x0a\x02\x08\x03\x0a\x03\x08\xe0\x01\x0a\x03\x08"
        "\xe0\x01\x62\x1c\x0a\x09\x65\x6d\x62\x65\x64\x64\x69\x6e\x67\x12\x0f\x0a\x0d\x08"
        "\x01\x12\x09\x0a\x03\x12\x01\x6e\x0a\x02\x08\x03\x42\x04\x0a\x00\x10\x0b";
    return std::string(bytes, sizeof bytes - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = fuzzsupport::make_dir("image-model");
    fuzzsupport::write_file(dir + "/model.onnx", channel_mean_model());
    fuzzsupport::write_file(dir + "/config.json", "{\"hidden_size\": 3}");
    vorel_image_options_t options = vorel_image_options_default();
    options.show_progress = 0;
    options.num_threads = 1;
    if (vorel_image_embedding_create_from_path(dir.c_str(), &options, &handle) != VOREL_OK) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* buffers[] = {data};
    const int sizes[] = {static_cast<int>(size)};
    vorel_embeddings_t out{};
    if (vorel_image_embedding_embed_bytes(handle, buffers, sizes, 1, 0, &out) == VOREL_OK) {
        if (out.data == nullptr || out.count != 1) std::abort();
    } else if (out.data != nullptr) {
        std::abort();  // a failed call hands back no data
    }
    vorel_embeddings_free(&out);
    return 0;
}
