// config.json texts read by the directory create calls of text and image
// handles (hidden_size, max_position_embeddings). The model file is not a
// model, so every call ends after the configuration was read.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = fuzzsupport::make_dir("model");
    fuzzsupport::write_file(dir + "/model.onnx", "not a model");
    fuzzsupport::write_file(dir + "/tokenizer.json",
                            fuzzsupport::read_file(fuzzsupport::fixture("tokenizers/bpe-merges/tokenizer.json")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::write_file(dir + "/config.json", data, size);
    vorel_image_options_t image_options = vorel_image_options_default();
    image_options.show_progress = 0;
    vorel_image_embedding* image = nullptr;
    vorel_image_embedding_create_from_path(dir.c_str(), &image_options, &image);
    vorel_image_embedding_free(image);
    vorel_text_options_t text_options = vorel_text_options_default();
    text_options.show_progress = 0;
    vorel_text_embedding* text = nullptr;
    vorel_text_embedding_create_from_path(dir.c_str(), &text_options, &text);
    vorel_text_embedding_free(text);
    return 0;
}
