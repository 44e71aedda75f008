/*
 * Reads up to three optional JSON files of a sentence-transformers model directory into one
 * SentenceTransformersConfig: the pooling module's config through cJSON and pooling_of,
 * sentence_bert_config.json through parse_config_members, and the prompts through cJSON. Each file
 * is read only if it exists as a regular file, and an absent file leaves its fields at their
 * defaults.
 */
#include "text/sentence_transformers.h"

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/error.h"
#include "frame/model_files.h"

namespace vorel::detail {

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// The parsed object of a file when it exists, else null.
JsonPtr read_json_object(const std::string& path) {
    // Returned both for an absent file and for text that is not a JSON object, so callers treat
    // the two cases alike.
    JsonPtr none(nullptr, cJSON_Delete);
    if (!is_regular_file(path)) return none;
    const std::string text = read_file_to_string(path, kMaxConfigFileBytes);
    JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return none;
    return root;
}

// Only keys whose value is the JSON literal true count; false, 1 or "true" turn nothing on.
// Returns nullopt when no supported mode is on. Unsupported keys are checked after the supported
// scan, so they raise their own error even when exactly one supported mode is also on.
std::optional<vorel_pooling_t> pooling_of(const cJSON* config, const std::string& path) {
    static const struct {
        const char* key;
        vorel_pooling_t pooling;
    } kSupported[] = {
        {"pooling_mode_cls_token", VOREL_POOLING_CLS},
        {"pooling_mode_mean_tokens", VOREL_POOLING_MEAN},
        {"pooling_mode_max_tokens", VOREL_POOLING_MAX},
        {"pooling_mode_lasttoken", VOREL_POOLING_LAST},
    };
    static const char* const kUnsupported[] = {"pooling_mode_mean_sqrt_len_tokens", "pooling_mode_weightedmean_tokens"};

    std::vector<std::string> modes;
    std::optional<vorel_pooling_t> chosen;
    for (const auto& mode : kSupported) {
        if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(config, mode.key))) {
            modes.emplace_back(mode.key);
            chosen = mode.pooling;
        }
    }
    for (const char* key : kUnsupported) {
        if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(config, key))) {
            throw Error(VOREL_ERR_INVALID_ARGUMENT, std::string("Unsupported pooling ") + key + " in " + path);
        }
    }
    // The message names the first two modes that are on, in table order.
    if (modes.size() > 1) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT,
                    "Several pooling modes at once (" + modes[0] + ", " + modes[1] + ") in " + path);
    }
    return chosen;
}

std::string string_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    // A missing or non-string member gives an empty string.
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
}

}  // namespace

SentenceTransformersConfig read_sentence_transformers_config(const std::string& dir) {
    SentenceTransformersConfig config;

    const std::string pooling_path = dir + "/1_Pooling/config.json";
    if (const JsonPtr pooling = read_json_object(pooling_path)) {
        config.pooling = pooling_of(pooling.get(), pooling_path);
    }

    const std::string bert_path = dir + "/sentence_bert_config.json";
    if (is_regular_file(bert_path)) {
        parse_config_members(read_file_to_string(bert_path, kMaxConfigFileBytes),
                             {{"max_seq_length", &config.max_seq_length}});
    }

    if (const JsonPtr st = read_json_object(dir + "/config_sentence_transformers.json")) {
        const cJSON* prompts = cJSON_GetObjectItemCaseSensitive(st.get(), "prompts");
        if (cJSON_IsObject(prompts)) {
            config.query_prompt = string_member(prompts, "query");
            config.passage_prompt = string_member(prompts, "document");
            // "passage" fills the passage prompt only when "prompts" has no "document" member at
            // all; a "document" member that is not a string leaves the passage prompt empty.
            if (!cJSON_HasObjectItem(prompts, "document")) config.passage_prompt = string_member(prompts, "passage");
        }
    }
    return config;
}

}  // namespace vorel::detail
