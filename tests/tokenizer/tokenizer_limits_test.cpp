// Files the reference tokenizer refuses are refused at loading, with the
// missing member named; vocabularies are bounded; and a text cut to the
// maximum length is tokenised only as far as it is kept, with the same ids.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/error.h"
#include "support/model_fixtures.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/tokenizer.h"

namespace vorel::detail {
namespace {

using test::fixture_path;
using test::read_file;

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The table models' tokenizer.json (WordLevel, TemplateProcessing, complete
// added tokens), changed by `edit`.
std::string edited_tokenizer(void (*edit)(cJSON* root)) {
    Json root(cJSON_Parse(read_file(fixture_path("models/table-text/tokenizer.json")).c_str()));
    if (!root) throw std::runtime_error("fixture tokenizer does not parse");
    edit(root.get());
    char* text = cJSON_PrintUnformatted(root.get());
    std::string out(text);
    cJSON_free(text);
    return out;
}

cJSON* member(cJSON* root, const char* path0, const char* path1 = nullptr) {
    cJSON* item = cJSON_GetObjectItem(root, path0);
    return path1 ? cJSON_GetObjectItem(item, path1) : item;
}

void drop_added_field(cJSON* root, const char* field) {
    cJSON_DeleteItemFromObject(cJSON_GetArrayItem(member(root, "added_tokens"), 2), field);
}

void use_wordpiece(cJSON* root, const char* vocab_json) {
    cJSON_ReplaceItemInObject(
        root, "model",
        cJSON_Parse((std::string(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
                                 R"("max_input_chars_per_word":100,"vocab":)") +
                     vocab_json + "}")
                        .c_str()));
}

// Each of these loaded before, and every text then encoded to nothing, to
// [UNK] alone, or around ids of another vocabulary.
TEST(TokenizerRefusals, MissingMembersAreNamed) {
    const struct {
        const char* name;
        void (*edit)(cJSON*);
        const char* message;
    } cases[] = {
        {"template without single", [](cJSON* r) { cJSON_DeleteItemFromObject(member(r, "post_processor"), "single"); },
         "tokenizer.json: TemplateProcessing has no \"single\""},
        {"template without pair", [](cJSON* r) { cJSON_DeleteItemFromObject(member(r, "post_processor"), "pair"); },
         "tokenizer.json: TemplateProcessing has no \"pair\""},
        {"template without special tokens",
         [](cJSON* r) { cJSON_DeleteItemFromObject(member(r, "post_processor"), "special_tokens"); },
         "tokenizer.json: TemplateProcessing has no \"special_tokens\""},
        {"added token without content", [](cJSON* r) { drop_added_field(r, "content"); },
         "tokenizer.json: added_tokens entry 2 has no \"content\""},
        {"added token without id", [](cJSON* r) { drop_added_field(r, "id"); },
         "tokenizer.json: added_tokens entry 2 has no \"id\""},
        {"added token with a negative id",
         [](cJSON* r) { cJSON_SetNumberValue(cJSON_GetObjectItem(cJSON_GetArrayItem(member(r, "added_tokens"), 2), "id"), -5); },
         "tokenizer.json: added_tokens entry 2 has no \"id\""},
        {"added token without special", [](cJSON* r) { drop_added_field(r, "special"); },
         "tokenizer.json: added_tokens entry 2 has no \"special\""},
        {"added token without normalized", [](cJSON* r) { drop_added_field(r, "normalized"); },
         "tokenizer.json: added_tokens entry 2 has no \"normalized\""},
        {"empty WordPiece vocabulary", [](cJSON* r) { use_wordpiece(r, "{}"); },
         "tokenizer.json: the WordPiece vocabulary is empty"},
        {"WordPiece without its unknown token", [](cJSON* r) { use_wordpiece(r, R"({"one":4,"two":5})"); },
         "tokenizer.json: the WordPiece unknown token \"[UNK]\" is not in the vocabulary"},
        {"no post-processor and no [CLS]",
         [](cJSON* r) {
             cJSON_ReplaceItemInObject(r, "post_processor", cJSON_CreateNull());
             cJSON_ReplaceItemInObject(r, "added_tokens", cJSON_CreateArray());
             use_wordpiece(r, R"({"[UNK]":0,"one":4})");
         },
         "tokenizer.json: no post_processor, and neither [CLS] nor <s> is in the vocabulary"},
        {"no post-processor and no [SEP]",
         [](cJSON* r) {
             cJSON_ReplaceItemInObject(r, "post_processor", cJSON_CreateNull());
             cJSON_ReplaceItemInObject(r, "added_tokens", cJSON_CreateArray());
             use_wordpiece(r, R"({"[UNK]":0,"<s>":1,"one":4})");
         },
         "tokenizer.json: no post_processor, and neither [SEP] nor </s> is in the vocabulary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenizerWrapper tok;
        try {
            tok.load_from_blob(edited_tokenizer(c.edit), 64);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), VOREL_ERR_ONNX_RUNTIME);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TokenizerRefusals, WithoutPostProcessorTheFilesOwnSpecialIdsSurround) {
    TokenizerWrapper tok;
    tok.load_from_blob(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"<s>":7,"</s>":8,"a":5}},
                          "pre_tokenizer":{"type":"WhitespaceSplit"}})",
                       64);
    EXPECT_EQ(tok.encode_single("a b"), (std::vector<int32_t>{7, 5, 0, 8}));
}

// A generated vocabulary one entry above the bound: refused after parsing,
// before any table is built (a 10-million-entry file took 52 s and 3.9 GB).
TEST(TokenizerRefusals, VocabularyAboveTheBound) {
    const size_t entries = json::kMaxTableEntries + 1;
    for (const char* kind : {"WordPiece", "BPE", "Unigram"}) {
        SCOPED_TRACE(kind);
        const bool unigram = std::string(kind) == "Unigram";
        std::string text = std::string(R"({"model":{"type":")") + kind + R"(","unk_token":"[UNK]","merges":[],"vocab":)";
        text += unigram ? "[" : "{";
        text.reserve(text.size() + entries * 16);
        for (size_t i = 0; i < entries; ++i) {
            if (i > 0) text += ',';
            text += unigram ? "[\"t" + std::to_string(i) + "\",-1]" : "\"t" + std::to_string(i) + "\":" + std::to_string(i);
        }
        text += unigram ? "]}}" : "}}}";
        TokenizerWrapper tok;
        try {
            tok.load_from_blob(text, 64);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "tokenizer.json: more than 1048576 vocabulary entries (the most this library reads)");
        }
        EXPECT_TRUE(tok.vocabulary.empty());
    }
    // A text larger than any published file is refused before parsing.
    TokenizerWrapper tok;
    try {
        tok.load_from_blob(std::string(kMaxTokenizerJsonBytes + 1, ' '), 64);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "tokenizer.json: 67108865 bytes, more than the 64 MiB this library reads");
    }
}

// Long texts of every tokenizer family, cut to a few lengths: tokenising
// through windows of the text's beginning gives the ids of tokenising it
// whole. Small windows make every text go through several failed windows.
TEST(TokenizerEarlyStop, WindowsGiveTheWholeTextsIds) {
    const std::string parity = std::string(VOREL_FIXTURES_DIR) + "/tokenizer-parity";
    std::vector<std::string> pieces;
    {
        std::ifstream in(parity + "/texts.txt");
        std::string line;
        std::getline(in, line);  // the corpus's maximum length
        while (std::getline(in, line) && pieces.size() < 400) {
            std::string text;
            for (size_t i = 0; i + 1 < line.size(); i += 2) text.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
            pieces.push_back(text);
        }
    }
    ASSERT_GE(pieces.size(), 100u);
    // Texts of 10 to 200 KB: corpus texts joined by spaces, by runs of
    // whitespace, and with no separator at all.
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    for (const char* separator : {" ", "  \n\t ", ""}) {
        for (size_t target : {size_t{10} << 10, size_t{200} << 10}) {
            std::string text;
            while (text.size() < target) text += pieces[rng() % pieces.size()] + separator;
            texts.push_back(text);
        }
    }
    texts.push_back(std::string(300 << 10, ' ') + "tail words");  // nothing but whitespace before the words

    for (const char* family : {"bert", "unigram", "bytelevel", "bytefallback", "mixed", "whitespace"}) {
        for (int32_t max_length : {8, 128, 512}) {
            TokenizerWrapper whole;
            whole.load_from_file(parity + "/" + family + "/tokenizer.json", max_length);
            whole.early_stop_window = 0;
            for (size_t window : {size_t{16}, size_t{3000}, TokenizerWrapper().early_stop_window}) {
                TokenizerWrapper windowed;
                windowed.load_from_file(parity + "/" + family + "/tokenizer.json", max_length);
                windowed.early_stop_window = window;
                for (size_t t = 0; t < texts.size(); ++t) {
                    SCOPED_TRACE(std::string(family) + " max_length " + std::to_string(max_length) + " window " +
                                 std::to_string(window) + " text " + std::to_string(t));
                    EXPECT_EQ(windowed.encode_single(texts[t]), whole.encode_single(texts[t]));
                }
                const EncodingBatch a = windowed.encode_batch(texts), b = whole.encode_batch(texts);
                EXPECT_EQ(a.input_ids, b.input_ids) << family;
                EXPECT_EQ(a.token_type_ids, b.token_type_ids) << family;
            }
        }
    }
}

}  // namespace
}  // namespace vorel::detail
