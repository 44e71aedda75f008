// Texts through each tokenizer family beside a model that returns the token
// ids: WordPiece (plain, and with accent stripping and Chinese characters),
// BPE with merges in both forms, byte-level BPE, byte-fallback BPE, Unigram
// with a character map and Metaspace, whitespace splitting and added special
// tokens (the last six are the reference tokenizers of the parity tests). The
// first byte picks the tokenizer and the batch size, the rest is split into
// texts at 0x01 bytes.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {

// Plain storage: the handles outlive every input and are never freed.
constexpr size_t kTokenizers = 10;
vorel_text_embedding* handles[kTokenizers];

vorel_text_embedding* make_handle(const std::string& model, const std::string& tokenizer) {
    vorel_custom_model_t m{};
    m.model_data = model.data();
    m.model_size = model.size();
    m.tokenizer_json = tokenizer.data();
    m.tokenizer_size = tokenizer.size();
    m.pooling = VOREL_POOLING_MEAN;
    m.dim = 1;
    m.max_length = 128;
    vorel_text_embedding* h = nullptr;
    if (vorel_text_embedding_create_custom(&m, 0, 1, &h) != VOREL_OK) std::abort();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using fuzzsupport::fixture;
    using fuzzsupport::read_file;
    const std::string model = fuzzsupport::ids_model();
    const char* tokenizers[kTokenizers] = {"models/tiny-bert/tokenizer.json", "tokenizers/bpe-merges/tokenizer.json",
                                           "tokenizers/bpe-merge-pairs/tokenizer.json",
                                           "tokenizers/roberta-specials/tokenizer.json",
                                           "tokenizer-parity/bert/tokenizer.json",
                                           "tokenizer-parity/bytelevel/tokenizer.json",
                                           "tokenizer-parity/bytefallback/tokenizer.json",
                                           "tokenizer-parity/unigram/tokenizer.json",
                                           "tokenizer-parity/whitespace/tokenizer.json",
                                           "tokenizer-parity/mixed/tokenizer.json"};
    for (size_t i = 0; i < kTokenizers; ++i) handles[i] = make_handle(model, read_file(fixture(tokenizers[i])));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vorel_text_embedding* handle = handles[data[0] % kTokenizers];
    const int batch_size = 1 + (data[0] / kTokenizers) % 4;
    std::vector<std::string> texts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0x01 && texts.size() < 8) {
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());  // a NUL inside ends the text early
    vorel_embeddings_t out{};
    const vorel_status_t status =
        vorel_text_embedding_embed(handle, pointers.data(), static_cast<int>(pointers.size()), batch_size, &out);
    if (status == VOREL_OK && out.data == nullptr) std::abort();
    vorel_embeddings_free(&out);
    return 0;
}
