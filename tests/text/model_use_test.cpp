// Text models used as their authors intend: query and passage prompts, pooling
// from the model's own files, output dimensions, normalisation and counts of
// truncated texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catalogue/model_record.h"
#include "models/hub_fixture.h"
#include "support/python_reference.h"
#include "text/text_handle.h"
#include "text/text_support.h"

namespace {

using namespace texttest;
using ::testing::HasSubstr;

// The expected handle dimension when no cut is asked for. It is also the top of the 1..32 range in
// the refusal messages.
constexpr int kWidth = 32;  // tiny-bert
constexpr const char* kSearchQuery = "search_query: ";
constexpr const char* kSearchDocument = "search_document: ";

// Creates the parent directories first, so nested names such as 1_Pooling/config.json can be
// written into a fresh copy.
void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
}

// Writes a pooling config in which each of the four mode keys is true exactly when it occurs as a
// substring of mode. For example, "pooling_mode_cls_token pooling_mode_mean_tokens" sets two keys
// to true, and a string matching no key sets all four to false.
std::string pooling_file(const char* mode) {
    std::string json = "{\"word_embedding_dimension\": 32";
    for (const char* key : {"pooling_mode_cls_token", "pooling_mode_mean_tokens", "pooling_mode_max_tokens",
                            "pooling_mode_lasttoken"}) {
        json += std::string(", \"") + key + "\": " + (std::strstr(mode, key) ? "true" : "false");
    }
    return json + "}";
}

// The ids the handle's tokenizer gives a text (cut at its length).
std::vector<int32_t> token_ids(vorel_text_embedding* h, const std::string& text) {
    // Reads the handle's tokenizer directly, so the ids carry the special tokens the model sees.
    return h->tokenizer.encode(text).ids;
}

// Turns progress output off; every other option keeps its default.
vorel_text_options_v3_t quiet_v3() {
    vorel_text_options_v3_t o = vorel_text_options_default_v3();
    o.base.base.show_progress = 0;
    return o;
}

// A failed create records a test failure and returns an empty Handle. Callers that go on to use it
// assert on h.h first.
Handle open_v3(const std::string& path, const vorel_text_options_v3_t& options) {
    Handle h;
    EXPECT_EQ(vorel_text_embedding_create_from_path_v3(path.c_str(), &options, h.out()), VOREL_OK)
        << vorel_last_error();
    return h;
}

// Unlike embed_rows, takes the input kind and a per-call dimension, where 0 keeps the handle's
// own. Copies each row out before the Embeddings are released.
std::vector<std::vector<float>> embed_kind(vorel_text_embedding* h, const std::vector<std::string>& texts,
                                           vorel_text_input_t input, int dimensions = 0) {
    auto p = pointers(texts);
    vorel_text_embed_params_t params = vorel_text_embed_params_default();
    params.input = input;
    params.dimensions = dimensions;
    Embeddings e;
    EXPECT_EQ(vorel_text_embedding_embed_v2(h, p.data(), static_cast<int>(p.size()), &params, &e.e, nullptr),
              VOREL_OK)
        << vorel_last_error();
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < e.e.count; ++i) rows.push_back(e.vec(i));
    return rows;
}

class ModelUse : public ::testing::Test {
protected:
    hubtest::TempDir tmp;

    // tiny-bert copied under `name`, with extra files (relative path -> content).
    std::string model_dir(const std::string& name, const std::map<std::string, std::string>& extra = {}) {
        const std::string dir = copy_model("tiny-bert", tmp.path(), name);
        for (const auto& [file, content] : extra) write_file(dir + "/" + file, content);
        return dir;
    }
};

// Every pooling, cut and normalisation against the fixture's encoder run in
// numpy, on texts of different lengths embedded in one padded batch.
TEST_F(ModelUse, PoolingDimensionsAndNormalisationMatchNumpy) {
    // dims 0 means the full width. layer_norm is written straight onto the handle after it opens.
    const struct {
        const char* pooling_name;
        vorel_pooling_t pooling;
        int dims;
        bool layer_norm;
        bool normalize;
    } cases[] = {
        {"cls", VOREL_POOLING_CLS, 0, false, true},
        {"mean", VOREL_POOLING_MEAN, 0, false, true},
        {"max", VOREL_POOLING_MAX, 0, false, true},
        {"last", VOREL_POOLING_LAST, 0, false, true},
        {"mean", VOREL_POOLING_MEAN, 8, false, true},
        {"mean", VOREL_POOLING_MEAN, 8, true, true},  // nomic-embed-text-v1.5's layer norm before the cut
        {"max", VOREL_POOLING_MAX, 31, false, true},
        {"mean", VOREL_POOLING_MEAN, 0, false, false},
        {"last", VOREL_POOLING_LAST, 12, false, false},
        {"mean", VOREL_POOLING_MEAN, 12, true, false},
    };
    const std::vector<std::string> texts = {"the cat sat on the mat and looked at the dog for a while", "a dog",
                                            "what time is it?"};
    const std::string dir = model_dir("tiny");
    // A single JSON document carries every case, so the reference script runs once.
    std::string input = "{\"seed\": 1234, \"cases\": [";
    std::vector<std::vector<float>> got;
    for (const auto& c : cases) {
        vorel_text_options_v3_t options = quiet_v3();
        options.pooling = c.pooling;
        options.dimensions = c.dims;
        options.normalize = c.normalize ? 1 : 0;
        // One handle per case, all opened on the same copied directory.
        Handle h = open_v3(dir, options);
        ASSERT_NE(h.h, nullptr);
        h.h->use.layer_norm_before_cut = c.layer_norm;  // a catalogue fact; the directory path never sets it
        EXPECT_EQ(vorel_text_embedding_dim(h.h), c.dims ? c.dims : kWidth);
        // Three texts per case are appended in case order. Entry k of got therefore belongs to
        // case k / 3 and text k % 3.
        for (const auto& row : embed_rows(h.h, texts)) got.push_back(row);
        for (const auto& text : texts) {
            // The first object follows '[' and gets no comma; each later one follows '}' and gets
            // one.
            if (input.back() == '}') input += ",";
            input += std::string("{\"pooling\": \"") + c.pooling_name + "\", \"dims\": " + std::to_string(c.dims) +
                     ", \"layer_norm\": " + (c.layer_norm ? "true" : "false") +
                     ", \"normalize\": " + (c.normalize ? "true" : "false") + ", ";
            // The reference receives the handle's own token ids, so both sides encode identical
            // tokens.
            vorel::test::append_json_array(input, "ids", token_ids(h.h, text));
            input += "}";
        }
    }
    input += "]}";
    // Puts tools/fixtures on PYTHONPATH for the script.
    const auto reference = vorel::test::python_reference("tests/text/model_use_reference.py", input, "tools/fixtures");
    ASSERT_NE(reference, nullptr);
    const cJSON* vectors = cJSON_GetObjectItemCaseSensitive(reference.get(), "vectors");
    ASSERT_EQ(cJSON_GetArraySize(vectors), static_cast<int>(got.size()));
    for (size_t k = 0; k < got.size(); ++k) {
        // For example, k = 7 gives case 2 (max pooling, full width) and text 1.
        const auto& c = cases[k / texts.size()];
        SCOPED_TRACE(std::string(c.pooling_name) + " dims " + std::to_string(c.dims) +
                     (c.layer_norm ? " layer norm" : "") + (c.normalize ? "" : " unnormalised") + ", text " +
                     std::to_string(k % texts.size()));
        std::vector<float> expected;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetArrayItem(vectors, static_cast<int>(k))) {
            expected.push_back(static_cast<float>(item->valuedouble));
        }
        ASSERT_EQ(got[k].size(), expected.size());
        // 2e-4 leaves room for float32 against numpy's arithmetic.
        EXPECT_LT(max_abs_diff(got[k], expected), 2e-4f);
    }
}

TEST_F(ModelUse, PerCallDimensionsAndTheStreamFollowTheHandle) {
    const std::string dir = model_dir("tiny");
    const std::vector<std::string> texts = {"first text here", "second", "and a third one"};
    vorel_text_options_v3_t options = quiet_v3();
    options.dimensions = 8;
    // Both handles share one directory: one is cut to 8 at creation, the other is full width.
    Handle cut = open_v3(dir, options);
    options.dimensions = 0;
    Handle full = open_v3(dir, options);

    const auto handle_cut = embed_rows(cut.h, texts);
    const auto call_cut = embed_kind(full.h, texts, VOREL_TEXT_INPUT_PLAIN, 8);
    ASSERT_EQ(handle_cut.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(handle_cut[i].size(), 8u);
        // A cut fixed at creation and a cut asked for per call give bit-identical vectors.
        EXPECT_EQ(handle_cut[i], call_cut[i]);
        // The 8-dimensional cut is renormalised to unit length.
        EXPECT_NEAR(norm(handle_cut[i].data(), 8), 1.0f, 1e-5f);
    }
    // A call may ask a cut handle for more, up to the model's width.
    const auto wider = embed_kind(cut.h, texts, VOREL_TEXT_INPUT_PLAIN, kWidth);
    // The full-width rows of the cut handle match the full handle exactly.
    EXPECT_EQ(wider, embed_rows(full.h, texts));
    // The per-call widening leaves the handle's reported dimension at 8.
    EXPECT_EQ(vorel_text_embedding_desc(cut.h)->dim, 8);
    EXPECT_EQ(vorel_text_embedding_desc_v2(cut.h)->base.dim, 8);

    struct Collected {
        std::vector<std::vector<float>> rows;
    } collected;
    // Copies dim floats from each callback into the user struct. The index comparison below then
    // checks that the rows arrive in input order.
    auto collect = [](const float* v, int dim, void* user) {
        static_cast<Collected*>(user)->rows.emplace_back(v, v + dim);
    };
    auto p = pointers(texts);
    // The stream call takes no dimension of its own, so its vectors come out at the handle's 8.
    ASSERT_EQ(vorel_text_embedding_embed_stream(cut.h, p.data(), 3, 0, collect, &collected), VOREL_OK);
    ASSERT_EQ(collected.rows.size(), 3u);
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_LT(max_abs_diff(collected.rows[i], handle_cut[i]), 1e-6f);
}

// The order of the directory rules: the caller's pooling, mean_pooling 0, the
// pooling module's file, the directory name (with a config.json), mean.
TEST_F(ModelUse, DirectoryPoolingRules) {
    // mean_pooling 0 ranks above the pooling file, so the last-token file yields CLS. An explicit
    // request overrides everything. A malformed file or one with no true key falls through to the
    // name rule.
    const struct {
        const char* name;
        const char* file;  // content of 1_Pooling/config.json, or null
        int mean_pooling;
        vorel_pooling_t requested;
        vorel_pooling_t expected;
    } cases[] = {
        {"my-embedder", nullptr, 1, VOREL_POOLING_MODEL, VOREL_POOLING_MEAN},
        {"my-embedder", "pooling_mode_cls_token", 1, VOREL_POOLING_MODEL, VOREL_POOLING_CLS},  // a renamed bge
        {"bge-small-en-v1.5", "pooling_mode_mean_tokens", 1, VOREL_POOLING_MODEL, VOREL_POOLING_MEAN},
        {"bge-small-en-v1.5", nullptr, 1, VOREL_POOLING_MODEL, VOREL_POOLING_CLS},
        {"my-embedder", "pooling_mode_max_tokens", 1, VOREL_POOLING_MODEL, VOREL_POOLING_MAX},
        {"my-embedder", "pooling_mode_lasttoken", 1, VOREL_POOLING_MODEL, VOREL_POOLING_LAST},
        {"my-embedder", "pooling_mode_lasttoken", 0, VOREL_POOLING_MODEL, VOREL_POOLING_CLS},
        {"bge-small-en-v1.5", "pooling_mode_cls_token", 1, VOREL_POOLING_MAX, VOREL_POOLING_MAX},
        {"bge-small-en-v1.5", "{not json", 1, VOREL_POOLING_MODEL, VOREL_POOLING_CLS},
        {"bge-small-en-v1.5", "none of them", 1, VOREL_POOLING_MODEL, VOREL_POOLING_CLS},
    };
    const std::vector<std::string> texts = {"the cat sat on the mat", "a dog"};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.file ? c.file : "(no pooling file)"));
        std::map<std::string, std::string> extra;
        if (c.file) {
            // A string containing '{' is written verbatim as a malformed file. Any other string
            // goes through pooling_file, and "none of them" matches no key.
            extra["1_Pooling/config.json"] = std::strchr(c.file, '{') ? std::string(c.file) : pooling_file(c.file);
        }
        // The numeric parent keeps cases that reuse a name apart while leaving c.name as the last
        // component.
        const std::string dir = model_dir(std::to_string(index++) + "/" + c.name, extra);
        vorel_text_options_v3_t options = quiet_v3();
        options.base.base.mean_pooling = c.mean_pooling;
        options.pooling = c.requested;
        Handle h = open_v3(dir, options);
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(vorel_text_embedding_desc(h.h)->pooling, c.expected);
        // The vectors are those of the pooling the rules chose.
        options = quiet_v3();
        // Reopens with the chosen pooling forced. Equal vectors show that desc reports the pooling
        // actually used.
        options.pooling = c.expected;
        Handle forced = open_v3(dir, options);
        EXPECT_EQ(embed_rows(h.h, texts), embed_rows(forced.h, texts));
        // Only cases whose v3 options ask for nothing beyond the model's pooling with mean_pooling
        // 1 are compared with the older call.
        if (c.requested == VOREL_POOLING_MODEL && c.mean_pooling == 1) {
            // The older create call follows the same rules.
            vorel_text_options_t plain = quiet_options();
            Handle older;
            ASSERT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &plain, older.out()), VOREL_OK);
            EXPECT_EQ(vorel_text_embedding_desc(older.h)->pooling, c.expected);
        }
    }
}

// Modes the library cannot compute, or several true at once, are refused. The message names the
// file and no handle comes back.
TEST_F(ModelUse, PoolingFilesTheLibraryCannotFollowAreRefused) {
    const struct {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"square root of the length", R"({"pooling_mode_mean_sqrt_len_tokens": true})",
         "Unsupported pooling pooling_mode_mean_sqrt_len_tokens"},
        {"weighted mean", R"({"pooling_mode_weightedmean_tokens": true, "pooling_mode_cls_token": false})",
         "Unsupported pooling pooling_mode_weightedmean_tokens"},
        {"two modes, concatenated", pooling_file("pooling_mode_cls_token pooling_mode_mean_tokens"),
         "Several pooling modes at once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = model_dir(std::string("refused-") + c.name, {{"1_Pooling/config.json", c.file}});
        vorel_text_options_t plain = quiet_options();
        vorel_text_embedding* h = nullptr;
        // Uses the older create call, so the refusal also holds outside the v3 path.
        EXPECT_EQ(vorel_text_embedding_create_from_path(dir.c_str(), &plain, &h), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(vorel_last_error(), HasSubstr(c.message));
        EXPECT_THAT(vorel_last_error(), HasSubstr("1_Pooling/config.json"));
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(ModelUse, DirectoryPromptsReachTheModel) {
    // A null option keeps the model's prompt. An empty string overrides it with nothing, as the
    // "options override" case shows with its empty query prompt.
    const struct {
        const char* name;
        std::string st_config;
        const char* query_option;  // null: the model's own
        const char* passage_option;
        const char* query;
        const char* passage;
    } cases[] = {
        {"document key", R"({"prompts": {"query": "search_query: ", "document": "search_document: "}})", nullptr,
         nullptr, kSearchQuery, kSearchDocument},
        {"passage key", R"({"prompts": {"query": "query: ", "passage": "passage: "}})", nullptr, nullptr, "query: ",
         "passage: "},
        {"query only", R"({"prompts": {"query": "Represent this: "}, "default_prompt_name": null})", nullptr,
         nullptr, "Represent this: ", ""},
        {"options override", R"({"prompts": {"query": "search_query: ", "document": "search_document: "}})", "",
         "doc | ", "", "doc | "},
        {"no file", "", nullptr, nullptr, "", ""},
        {"no prompts member", R"({"similarity_fn_name": "cosine"})", nullptr, nullptr, "", ""},
    };
    const std::vector<std::string> texts = {"where is the cat", "the cat sat on the mat"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> extra;
        // An empty st_config writes no file at all, which is the "no file" case.
        if (!c.st_config.empty()) extra["config_sentence_transformers.json"] = c.st_config;
        const std::string dir = model_dir(std::string("prompts-") + c.name, extra);
        vorel_text_options_v3_t options = quiet_v3();
        options.query_prompt = c.query_option;
        options.passage_prompt = c.passage_option;
        Handle h = open_v3(dir, options);
        ASSERT_NE(h.h, nullptr);
        EXPECT_STREQ(vorel_text_embedding_prompt(h.h, VOREL_TEXT_INPUT_QUERY), c.query);
        EXPECT_STREQ(vorel_text_embedding_prompt(h.h, VOREL_TEXT_INPUT_PASSAGE), c.passage);
        // Plain input never has a prompt.
        EXPECT_STREQ(vorel_text_embedding_prompt(h.h, VOREL_TEXT_INPUT_PLAIN), "");

        // A query is the plain text behind the prompt, token for token.
        std::vector<std::string> as_queries, as_passages;
        for (const auto& t : texts) {
            as_queries.push_back(c.query + t);
            as_passages.push_back(c.passage + t);
        }
        // Exact equality shows the prompt is joined to the text before tokenising, with nothing
        // else added.
        EXPECT_EQ(embed_kind(h.h, texts, VOREL_TEXT_INPUT_QUERY), embed_rows(h.h, as_queries));
        EXPECT_EQ(embed_kind(h.h, texts, VOREL_TEXT_INPUT_PASSAGE), embed_rows(h.h, as_passages));
        EXPECT_EQ(embed_kind(h.h, texts, VOREL_TEXT_INPUT_PLAIN), embed_rows(h.h, texts));
        auto p = pointers(texts);
        Embeddings q, d;
        // The query and passage shortcuts run with batch size 0. Their rows are then spot-checked
        // against prompt plus text.
        ASSERT_EQ(vorel_text_embedding_embed_queries(h.h, p.data(), 2, 0, &q.e), VOREL_OK);
        ASSERT_EQ(vorel_text_embedding_embed_passages(h.h, p.data(), 2, 0, &d.e), VOREL_OK);
        EXPECT_EQ(q.vec(1), embed_rows(h.h, {as_queries[1]})[0]);
        EXPECT_EQ(d.vec(0), embed_rows(h.h, {as_passages[0]})[0]);
    }
}

TEST_F(ModelUse, TheCacheNeverServesAPassageVectorForAQuery) {
    const std::string dir = model_dir(
        "cached", {{"config_sentence_transformers.json",
                    R"({"prompts": {"query": "search_query: ", "document": "search_document: "}})"}});
    vorel_text_options_v3_t options = quiet_v3();
    Handle uncached = open_v3(dir, options);
    options.base.base.cache_capacity = 16;
    // Same directory; only this handle caches, up to 16 entries.
    Handle cached = open_v3(dir, options);
    const std::vector<std::string> texts = {"where is the cat"};

    const auto passage = embed_kind(cached.h, texts, VOREL_TEXT_INPUT_PASSAGE);
    const auto query = embed_kind(cached.h, texts, VOREL_TEXT_INPUT_QUERY);
    EXPECT_EQ(query, embed_kind(uncached.h, texts, VOREL_TEXT_INPUT_QUERY));
    EXPECT_NE(query, passage);
    vorel_text_embedding_stats_v2_t s{};
    vorel_text_embedding_stats_v2(cached.h, &s);
    EXPECT_EQ(s.cache_hits, 0u);
    // A passage and then a query of the same text are two misses, because the cache keeps the
    // input kinds apart.
    EXPECT_EQ(s.cache_misses, 2u);
    // The same query again is a hit, and the plain text is a third entry.
    EXPECT_EQ(embed_kind(cached.h, texts, VOREL_TEXT_INPUT_QUERY), query);
    EXPECT_EQ(embed_kind(cached.h, texts, VOREL_TEXT_INPUT_PLAIN), embed_rows(uncached.h, texts));
    vorel_text_embedding_stats_v2(cached.h, &s);
    EXPECT_EQ(s.cache_hits, 1u);
    // Three misses: passage, query and plain. The hit is the repeated query.
    EXPECT_EQ(s.cache_misses, 3u);
}

// sentence_bert_config.json bounds the length; the count reports the texts cut.
TEST_F(ModelUse, TruncatedTextsAreCounted) {
    // Must equal the max_seq_length written just below.
    const int limit = 16;
    const std::string dir = model_dir(
        "short", {{"sentence_bert_config.json", R"({"max_seq_length": 16, "do_lower_case": false})"},
                  {"config_sentence_transformers.json", R"({"prompts": {"query": "search_query: "}})"}});
    vorel_text_options_v3_t options = quiet_v3();
    options.base.base.cache_capacity = 8;
    Handle h = open_v3(dir, options);
    ASSERT_NE(h.h, nullptr);
    // The handle takes its bound from sentence_bert_config.json.
    EXPECT_EQ(vorel_text_embedding_max_length(h.h), limit);

    // "the" is one token of the fixture's vocabulary: [CLS] + n + [SEP] ids.
    auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += i ? " the" : "the";
        return s;
    };
    // words(14) gives 16 ids: the first special token, 14 ids for "the" and a closing special
    // token. That is exactly the limit.
    ASSERT_EQ(token_ids(h.h, words(limit - 2)).size(), static_cast<size_t>(limit));
    const struct {
        const char* name;
        std::vector<std::string> texts;
        vorel_text_input_t input;
        // words(15) gives 17 ids, one over. In the cache case words(15) was already embedded by
        // the previous case and is served from the cache, yet still counted, and words(200) adds
        // the second. In the query case the prompt's tokens push words(14) over.
        int32_t truncated;
    } cases[] = {
        {"short texts", {"cat", "a dog"}, VOREL_TEXT_INPUT_PLAIN, 0},
        {"exactly the limit", {words(limit - 2)}, VOREL_TEXT_INPUT_PLAIN, 0},
        {"one token over", {words(limit - 1), "cat"}, VOREL_TEXT_INPUT_PLAIN, 1},
        {"served from the cache, counted again", {words(limit - 1), words(200)}, VOREL_TEXT_INPUT_PLAIN, 2},
        {"the prompt's tokens count", {words(limit - 2), "cat"}, VOREL_TEXT_INPUT_QUERY, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = pointers(c.texts);
        vorel_text_embed_params_t params = vorel_text_embed_params_default();
        params.input = c.input;
        // Starts at -1 so a call that never writes the count fails the check.
        int32_t truncated = -1;
        Embeddings e;
        ASSERT_EQ(vorel_text_embedding_embed_v2(h.h, p.data(), static_cast<int>(p.size()), &params, &e.e, &truncated),
                  VOREL_OK)
            << vorel_last_error();
        EXPECT_EQ(truncated, c.truncated);
    }
    // A cut text gives the vector of its first tokens (the last one [SEP]).
    const auto long_rows = embed_rows(h.h, {words(300), words(limit - 2)});
    // words(300) is cut to the same 16 ids as words(14), so the vectors match exactly.
    EXPECT_EQ(long_rows[0], long_rows[1]);
}

TEST_F(ModelUse, OptionAndArgumentChecks) {
    const vorel_text_options_v3_t defaults = vorel_text_options_default_v3();
    const vorel_text_options_v2_t v2 = vorel_text_options_default_v2();
    // The v3 defaults begin with the v2 defaults byte for byte.
    EXPECT_EQ(std::memcmp(&defaults.base, &v2, sizeof v2), 0);
    EXPECT_EQ(defaults.pooling, VOREL_POOLING_MODEL);
    EXPECT_EQ(defaults.dimensions, 0);
    EXPECT_EQ(defaults.normalize, 1);
    EXPECT_EQ(defaults.query_prompt, nullptr);
    EXPECT_EQ(defaults.passage_prompt, nullptr);
    const vorel_text_embed_params_t params = vorel_text_embed_params_default();
    EXPECT_EQ(params.batch_size, 0);
    EXPECT_EQ(params.input, VOREL_TEXT_INPUT_PLAIN);
    EXPECT_EQ(params.dimensions, 0);

    const std::string dir = model_dir("checks");
    const std::string gguf = vorel::test::fixture_path("models/tiny-bert-full-vocab/model-f32.gguf");
    // The case names put valid pooling values at -1 through 3. A GGUF file takes no pooling
    // choice, yet its dimension is still bounded by the width.
    const struct {
        const char* name;
        std::string path;
        vorel_pooling_t pooling;
        int dimensions;
        const char* message;
    } refused[] = {
        {"pooling below -1", dir, -2, 0, "Invalid pooling value"},
        {"pooling above last", dir, 4, 0, "Invalid pooling value"},
        {"negative dimensions", dir, VOREL_POOLING_MODEL, -1, "Output dimensions -1 outside 1..32"},
        {"dimensions above the width", dir, VOREL_POOLING_MODEL, 33, "Output dimensions 33 outside 1..32"},
        {"a pooling for a GGUF model", gguf, VOREL_POOLING_CLS, 0, "pooling cannot be chosen"},
        {"GGUF dimensions above the width", gguf, VOREL_POOLING_MODEL, 33, "Output dimensions 33"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        vorel_text_options_v3_t options = quiet_v3();
        options.pooling = r.pooling;
        options.dimensions = r.dimensions;
        vorel_text_embedding* h = nullptr;
        EXPECT_EQ(vorel_text_embedding_create_from_path_v3(r.path.c_str(), &options, &h), VOREL_ERR_INVALID_ARGUMENT);
        EXPECT_THAT(vorel_last_error(), HasSubstr(r.message));
        EXPECT_EQ(h, nullptr);
    }

    vorel_text_options_v3_t options = quiet_v3();
    vorel_text_embedding* none = nullptr;
    // A null or empty path, null options, and model 44 (one past the rows the catalogue test below
    // walks) are each refused without writing a handle.
    EXPECT_EQ(vorel_text_embedding_create_from_path_v3(nullptr, &options, &none), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_create_from_path_v3("", &options, &none), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_create_from_path_v3(dir.c_str(), nullptr, &none), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_create_v3(nullptr, &none), VOREL_ERR_INVALID_ARGUMENT);
    options.base.base.model = 44;
    EXPECT_EQ(vorel_text_embedding_create_v3(&options, &none), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);

    Handle h = open_v3(dir, quiet_v3());
    const char* texts[] = {"a text"};
    Embeddings e;
    vorel_text_embed_params_t wide = vorel_text_embed_params_default();
    wide.dimensions = 33;
    // Per-call dimensions are checked against the width just as the creation option is.
    EXPECT_EQ(vorel_text_embedding_embed_v2(h.h, texts, 1, &wide, &e.e, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_THAT(vorel_last_error(), HasSubstr("Output dimensions 33 outside 1..32"));
    EXPECT_EQ(e.e.data, nullptr);
    vorel_text_embed_params_t unknown = vorel_text_embed_params_default();
    // 3 is no known input kind.
    unknown.input = 3;
    EXPECT_EQ(vorel_text_embedding_embed_v2(h.h, texts, 1, &unknown, &e.e, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_v2(h.h, texts, 0, nullptr, &e.e, nullptr), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_queries(nullptr, texts, 1, 0, &e.e), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vorel_text_embedding_embed_passages(h.h, nullptr, 1, 0, &e.e), VOREL_ERR_INVALID_ARGUMENT);
    const char* with_null[] = {"a text", nullptr};
    // A null entry among the texts is reported as a runtime error, not an argument error, and
    // allocates nothing.
    EXPECT_EQ(vorel_text_embedding_embed_queries(h.h, with_null, 2, 0, &e.e), VOREL_ERR_ONNX_RUNTIME);
    EXPECT_EQ(e.e.data, nullptr);
    // NULL params are the defaults.
    ASSERT_EQ(vorel_text_embedding_embed_v2(h.h, texts, 1, nullptr, &e.e, nullptr), VOREL_OK);
    EXPECT_EQ(e.vec(0), embed_rows(h.h, {"a text"})[0]);
    EXPECT_EQ(vorel_text_embedding_prompt(nullptr, VOREL_TEXT_INPUT_QUERY), nullptr);
    // An unknown kind and a null handle both give a null prompt rather than an empty one.
    EXPECT_EQ(vorel_text_embedding_prompt(h.h, 3), nullptr);

    // A file is a GGUF model whatever its name.
    const std::string renamed = tmp.path() + "/embedder.bin";
    // A GGUF file under another name still opens as GGUF and accepts a cut to 16.
    fs::copy_file(gguf, renamed);
    options = quiet_v3();
    options.dimensions = 16;
    Handle g = open_v3(renamed, options);
    EXPECT_EQ(vorel_text_embedding_dim(g.h), 16);
    EXPECT_EQ(vorel_text_embedding_desc_v2(g.h)->base.reserved0, 5);
}

// The prompts of the model cards, by model name as the issue's table gives them.
TEST(CatalogueUse, EveryRowCarriesItsCardsPrompts) {
    // One query prompt shared by several families, each with no passage prompt.
    const char* bge_en = "Represent this sentence for searching relevant passages: ";
    const char* bge_zh = "为这个句子生成表示以用于检索相关文章：";
    const struct {
        const char* name_start;
        const char* query;
        const char* passage;
    } families[] = {
        {"BAAI/bge-small-en", bge_en, ""},
        {"BAAI/bge-base-en", bge_en, ""},
        {"BAAI/bge-large-en", bge_en, ""},
        {"mixedbread-ai/mxbai-embed-large-v1", bge_en, ""},
        {"snowflake/snowflake-arctic-embed-", bge_en, ""},
        {"BAAI/bge-small-zh-v1.5", bge_zh, ""},
        {"BAAI/bge-large-zh-v1.5", bge_zh, ""},
        {"nomic-ai/nomic-embed-text-v1", kSearchQuery, kSearchDocument},
        {"lightonai/modernbert-embed-large", kSearchQuery, kSearchDocument},
        {"halden/multilingual-e5-", "query: ", "passage: "},
        {"google/embeddinggemma-300m", "task: search result | query: ", "title: none | text: "},
    };
    const vorel_model_info_t* rows = nullptr;
    int count = 0;
    ASSERT_EQ(vorel_list_text_models(&rows, &count), VOREL_OK);
    int with_prompts = 0;
    // Matches each row name against the family prefixes. When several match, the last in the table
    // wins; a row matching none expects empty prompts.
    for (int row = 0; row < count; ++row) {
        SCOPED_TRACE(std::to_string(row) + " " + rows[row].model_name);
        const char* query = "";
        const char* passage = "";
        for (const auto& f : families) {
            if (std::strncmp(rows[row].model_name, f.name_start, std::strlen(f.name_start)) == 0) {
                query = f.query;
                passage = f.passage;
            }
        }
        // catalogue_use takes the same row index as the list.
        const vorel::detail::CatalogueUse use = vorel::detail::catalogue_use(row);
        EXPECT_EQ(use.prompts.query, query);
        EXPECT_EQ(use.prompts.passage, passage);
        // Counts rows whose expected query prompt is non-empty.
        with_prompts += *query ? 1 : 0;
        // Only nomic-embed-text-v1.5 normalises its layer before a cut.
        EXPECT_EQ(use.layer_norm_before_cut, std::string(rows[row].model_name) == "nomic-ai/nomic-embed-text-v1.5");
    }
    EXPECT_EQ(with_prompts, 28);  // bge (8) + mxbai (2) + snowflake (10) + nomic (3) + modernbert + e5 (3) + gemma
}

// The sizes each Matryoshka-trained row may be cut to: the full width first,
// then smaller, 0-terminated; no other row lists any.
TEST(CatalogueUse, MatryoshkaSizesOfTheTrainedRows) {
    const std::map<std::string, std::vector<int32_t>> expected = {
        {"nomic-ai/nomic-embed-text-v1.5", {768, 512, 256, 128, 64}},
        {"mixedbread-ai/mxbai-embed-large-v1", {1024, 512, 256, 128, 64}},
        {"lightonai/modernbert-embed-large", {1024, 256}},
        {"google/embeddinggemma-300m", {768, 512, 256, 128}},
    };
    int listed = 0;
    // Walks 44 text rows, each of which must have a record.
    for (int row = 0; row < 44; ++row) {
        const vorel::detail::ModelRecord* record = vorel::detail::model_record(VOREL_MODEL_KIND_TEXT, row);
        ASSERT_NE(record, nullptr);
        SCOPED_TRACE(record->name);
        const auto it = expected.find(record->name);
        if (it == expected.end()) {
            EXPECT_EQ(record->matryoshka_dims, nullptr);
            continue;
        }
        ++listed;
        ASSERT_NE(record->matryoshka_dims, nullptr);
        std::vector<int32_t> sizes;
        // Reads sizes up to the 0 terminator.
        for (const int32_t* d = record->matryoshka_dims; *d != 0; ++d) sizes.push_back(*d);
        EXPECT_EQ(sizes, it->second);
        // The first size is the row's full width.
        EXPECT_EQ(sizes.front(), record->dim);
    }
    // listed counts rows, not names, so a name shared by several rows counts once per row.
    EXPECT_EQ(listed, 6);  // nomic v1.5 and mxbai with their quantized rows, modernbert, embeddinggemma
}

class CatalogueUseHub : public LoopbackHub {};

// Text row 9 (bge-small-en-v1.5) through the loopback hub: its query prompt,
// a forced pooling and a Matryoshka-style cut.
TEST_F(CatalogueUseHub, RowNineQueriesDimensionsAndPooling) {
    // Serves the shaped fixture's tokenizer, config and ONNX model from the loopback hub.
    const std::string src = vorel::test::fixture_path("models/bge-small-shaped/");
    for (const char* file : {"tokenizer.json", "config.json"}) {
        hub.add_file("Pellor/bge-small-en-v1.5", file, vorel::test::read_file(src + file));
    }
    hub.add_file("Pellor/bge-small-en-v1.5", "onnx/model.onnx", vorel::test::read_file(src + "model.onnx"));
    const char* prompt = "Represent this sentence for searching relevant passages: ";

    vorel_text_options_v3_t options = quiet_v3();
    Handle h;
    // No path is given; the model comes from the catalogue through the hub.
    ASSERT_EQ(vorel_text_embedding_create_v3(&options, h.out()), VOREL_OK) << vorel_last_error();
    EXPECT_STREQ(vorel_text_embedding_prompt(h.h, VOREL_TEXT_INPUT_QUERY), prompt);
    EXPECT_STREQ(vorel_text_embedding_prompt(h.h, VOREL_TEXT_INPUT_PASSAGE), "");
    // The catalogue row supplies CLS pooling and the query prompt.
    EXPECT_EQ(vorel_text_embedding_desc(h.h)->pooling, VOREL_POOLING_CLS);
    const std::vector<std::string> texts = {"what is a cat"};
    EXPECT_EQ(embed_kind(h.h, texts, VOREL_TEXT_INPUT_QUERY), embed_rows(h.h, {std::string(prompt) + texts[0]}));
    // With an empty passage prompt, passages embed exactly as plain text.
    EXPECT_EQ(embed_kind(h.h, texts, VOREL_TEXT_INPUT_PASSAGE), embed_rows(h.h, texts));

    // The older create call knows the prompts too.
    vorel_text_options_t plain = quiet_options();
    Handle older;
    ASSERT_EQ(vorel_text_embedding_create(&plain, older.out()), VOREL_OK) << vorel_last_error();
    EXPECT_STREQ(vorel_text_embedding_prompt(older.h, VOREL_TEXT_INPUT_QUERY), prompt);

    // Cuts to 128, overrides the row's pooling with mean, and asks for dynamic quantization.
    options.dimensions = 128;
    options.pooling = VOREL_POOLING_MEAN;
    options.base.quantization = VOREL_QUANT_DYNAMIC;
    Handle cut;
    ASSERT_EQ(vorel_text_embedding_create_v3(&options, cut.out()), VOREL_OK) << vorel_last_error();
    EXPECT_EQ(vorel_text_embedding_dim(cut.h), 128);
    const vorel_text_embedding_desc_v2_t* d = vorel_text_embedding_desc_v2(cut.h);
    EXPECT_EQ(d->base.dim, 128);
    EXPECT_EQ(d->base.pooling, VOREL_POOLING_MEAN);
    EXPECT_EQ(d->quantization, VOREL_QUANT_NONE);  // as create_v2: the batch rule alone sees it
    const char* three[] = {"a", "b", "c"};
    Embeddings e;
    // This handle refuses batch size 2 but accepts 0.
    EXPECT_EQ(vorel_text_embedding_embed(cut.h, three, 3, 2, &e.e), VOREL_ERR_INVALID_BATCH_SIZE);
    ASSERT_EQ(vorel_text_embedding_embed(cut.h, three, 3, 0, &e.e), VOREL_OK);
    EXPECT_EQ(e.e.dim, 128);
    // The last row is unit length after the cut.
    EXPECT_NEAR(norm(e.row(2), 128), 1.0f, 1e-5f);

    // 385 is one above the row's 384 width.
    options.dimensions = 385;
    vorel_text_embedding* wide = nullptr;
    EXPECT_EQ(vorel_text_embedding_create_v3(&options, &wide), VOREL_ERR_INVALID_ARGUMENT);
    EXPECT_THAT(vorel_last_error(), HasSubstr("Output dimensions 385 outside 1..384"));
    EXPECT_EQ(wide, nullptr);
}

}  // namespace
