// A tokenizer.json text loaded through vorel_text_embedding_create_custom
// (beside a model that returns the token ids), then used to embed a few texts.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {
// Each input points model_data into this string, so it has to outlive every handle made from it.
std::string model_bytes;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    model_bytes = fuzzsupport::ids_model();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorel_custom_model_t model{};
    model.model_data = model_bytes.data();
    model.model_size = model_bytes.size();
    model.tokenizer_json = reinterpret_cast<const char*>(data);
    model.tokenizer_size = size;
    model.pooling = VOREL_POOLING_MEAN;
    model.dim = 1;
    model.max_length = 64;
    vorel_text_embedding* handle = nullptr;
    // A tokenizer text that does not load is an ordinary rejection, so the input ends here.
    if (vorel_text_embedding_create_custom(&model, 0, 1, &handle) != VOREL_OK) return 0;
    // Accents, CJK, emoji, continuation marks, special-token text, the empty string and bare
    // whitespace.
    const char* texts[] = {"Hello world, it's a naïve café!", "", "日本語のテキスト 😀 and ##pieces [CLS]",
                           "   spaces\tand\nlines   "};
    vorel_embeddings_t out{};
    // Four texts with batch size 2 run as two batches; the status is not checked.
    vorel_text_embedding_embed(handle, texts, 4, 2, &out);
    vorel_embeddings_free(&out);
    vorel_text_embedding_free(handle);
    return 0;
}
