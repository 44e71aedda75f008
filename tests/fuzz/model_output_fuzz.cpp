// Handle creation's checks of a model's declared output against the handle
// kind and width, and the run-time checks of what the model returns. The
// first byte picks the handle kind, the second the model (lookup-table
// models whose words select NaN, infinite or huge rows, and a vision model),
// the third the word embedded; the rest is config.json.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {

// Index 4, tiny-vision, is the one model given the BERT tokenizer fixture in LLVMFuzzerInitialize;
// the others take the tokenizer.json from their own fixture directory.
const char* const kModels[] = {"table-text", "table-sparse", "table-reranker", "table-reranker-transposed",
                               "tiny-vision", "tiny-bert"};
constexpr size_t kModelCount = sizeof kModels / sizeof kModels[0];
// The empty text and the repeated words cover zero and duplicate tokens; per the header, "nan",
// "inf one" and "huge" pick the lookup-table rows with such values.
const char* const kWords[] = {"one", "two big", "nan", "inf one", "huge", "", "one two one two"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string dirs[kModelCount];

// Creation checks the config and the model's declared output, and a rejection ends the call here;
// the second text makes a batch of two run with batch size 1.
void embed_text(const std::string& dir, const char* word) {
    vorel_text_options_t options = vorel_text_options_default();
    options.show_progress = 0;
    vorel_text_embedding* h = nullptr;
    if (vorel_text_embedding_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) return;
    const char* texts[] = {word, "one"};
    vorel_embeddings_t out{};
    vorel_text_embedding_embed(h, texts, 2, 1, &out);
    vorel_embeddings_free(&out);
    vorel_text_embedding_free(h);
}

// Statuses are ignored in every helper: only crashes and sanitizer reports count, and the frees
// run on whatever the call left in out.
void embed_sparse(const std::string& dir, const char* word) {
    vorel_sparse_options_t options = vorel_sparse_options_default();
    options.show_progress = 0;
    vorel_sparse_text_embedding* h = nullptr;
    if (vorel_sparse_text_embedding_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) return;
    const char* texts[] = {word, "two"};
    vorel_sparse_embeddings_t out{};
    vorel_sparse_text_embedding_embed(h, texts, 2, 0, nullptr, &out);
    vorel_sparse_embeddings_free(&out);
    vorel_sparse_text_embedding_free(h);
}

// The word is the first of three documents scored against the query "one", with batch size 0.
void rerank(const std::string& dir, const char* word) {
    vorel_reranker_options_t options = vorel_reranker_options_default();
    options.show_progress = 0;
    vorel_reranker* h = nullptr;
    if (vorel_reranker_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) return;
    const char* docs[] = {word, "one", "two"};
    vorel_rerank_results_t out{};
    vorel_reranker_rerank(h, "one", docs, 3, 0, &out);
    vorel_rerank_results_free(&out);
    vorel_reranker_free(h);
}

// The dim of 16 asks creation to check the model's width against a cut; the PNG fixture is read
// once, on the first image input, into a static.
void embed_image(const std::string& dir) {
    vorel_image_options_t options = vorel_image_options_default();
    options.show_progress = 0;
    options.dim = 16;
    vorel_image_embedding* h = nullptr;
    if (vorel_image_embedding_create_from_path(dir.c_str(), &options, &h) != VOREL_OK) return;
    static const std::string image = fuzzsupport::read_file(fuzzsupport::fixture("images/gradient.png"));
    const unsigned char* buffers[] = {reinterpret_cast<const unsigned char*>(image.data())};
    const int sizes[] = {static_cast<int>(image.size())};
    vorel_embeddings_t out{};
    vorel_image_embedding_embed_bytes(h, buffers, sizes, 1, 0, &out);
    vorel_embeddings_free(&out);
    vorel_image_embedding_free(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (size_t m = 0; m < kModelCount; ++m) {
        dirs[m] = fuzzsupport::make_dir(kModels[m]);
        const std::string from = fuzzsupport::fixture(std::string("models/") + kModels[m]);
        fuzzsupport::write_file(dirs[m] + "/model.onnx", fuzzsupport::read_file(from + "/model.onnx"));
        const std::string tokenizer = m == 4 ? "tokenizers/bert/tokenizer.json" : std::string("models/") + kModels[m] + "/tokenizer.json";
        fuzzsupport::write_file(dirs[m] + "/tokenizer.json", fuzzsupport::read_file(fuzzsupport::fixture(tokenizer)));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first three bytes are selectors, so shorter inputs are skipped.
    if (size < 3) return 0;
    const size_t model = data[1] % kModelCount;
    const char* word = kWords[data[2] % kWordCount];
    const std::string& dir = dirs[model];
    // Written before the switch so creation reads this input's config; it is empty when the input
    // is exactly three bytes.
    fuzzsupport::write_file(dir + "/config.json", data + 3, size - 3);
    // For example data = {6, 10, 2, ...}: 6 % 4 = 2 reranks, 10 % 6 = 4 picks tiny-vision, 2 % 7 =
    // 2 picks "nan"; a first byte of 3 or 7 always takes the image path whatever the model.
    switch (data[0] % 4) {
        case 0: embed_text(dir, word); break;
        case 1: embed_sparse(dir, word); break;
        case 2: rerank(dir, word); break;
        default: embed_image(dir); break;
    }
    return 0;
}
