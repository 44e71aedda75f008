#include "tokenizer/tokenizer.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "frame/error.h"

namespace vorel::detail {

namespace {

// Ids index embedding tables and the reverse table, so they must be small
// non-negative integers: a negative id would reach the model as an index from
// the end, and a huge one would make the reverse table allocate gigabytes.
constexpr double kMaxTokenId = 16777215.0;

bool valid_id(const cJSON* item, int32_t& id) {
    if (!cJSON_IsNumber(item)) return false;
    double value = item->valuedouble;
    if (!std::isfinite(value) || value < 0.0 || value > kMaxTokenId) return false;
    id = static_cast<int32_t>(value);
    return true;
}

const char* string_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool equals(const char* text, const char* expected) {
    return text != nullptr && std::string(text) == expected;
}

bool is_punctuation(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Bytes a UTF-8 character announces by its lead byte; 1 for anything else.
size_t char_length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

}  // namespace

void TokenizerWrapper::load_from_file(const std::string& path, int32_t max_len) {
    // A path that opens but cannot be read (a directory) fails the same way.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw Error(VOREL_ERR_ONNX_RUNTIME, "Cannot open tokenizer file: " + path);
    std::string text;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, got);
    if (std::ferror(file.get())) throw Error(VOREL_ERR_ONNX_RUNTIME, "Cannot open tokenizer file: " + path);
    load_from_blob(text, max_len);
}

void TokenizerWrapper::add_token(const std::string& text, int32_t id) {
    vocabulary[text] = id;
    if (id_to_token.size() <= static_cast<size_t>(id)) id_to_token.resize(static_cast<size_t>(id) + 1);
    id_to_token[static_cast<size_t>(id)] = text;
}

void TokenizerWrapper::load_from_blob(const std::string& json_text, int32_t max_len) {
    max_length = max_len;
    // Parsing through the terminating NUL rejects text after the JSON value.
    std::unique_ptr<cJSON, JsonDeleter> root(
        cJSON_ParseWithLengthOpts(json_text.c_str(), json_text.size() + 1, nullptr, true));
    if (!root) throw Error(VOREL_ERR_ONNX_RUNTIME, "Failed to parse tokenizer.json");

    const cJSON* model = cJSON_GetObjectItem(root.get(), "model");
    if (cJSON_IsObject(model)) {
        if (const char* type = string_member(model, "type")) {
            is_bpe = equals(type, "BPE") || equals(type, "bpe");
        }
        const cJSON* vocab = cJSON_GetObjectItem(model, "vocab");
        if (cJSON_IsObject(vocab)) {
            const cJSON* entry = nullptr;
            cJSON_ArrayForEach(entry, vocab) {
                int32_t id = 0;
                if (entry->string != nullptr && valid_id(entry, id)) add_token(entry->string, id);
            }
        }
        const cJSON* merge_list = cJSON_GetObjectItem(model, "merges");
        if (is_bpe && cJSON_IsArray(merge_list)) {
            int32_t rank = 0;
            const cJSON* merge = nullptr;
            cJSON_ArrayForEach(merge, merge_list) {
                if (cJSON_IsString(merge)) {
                    merges.emplace_back(merge->valuestring);
                    merge_ranks[merges.back()] = rank;
                }
                ++rank;  // pair-form entries still use up their index
            }
        }
        const char* prefix = string_member(model, "continuing_subword_prefix");
        continuing_subword_prefix = prefix != nullptr ? prefix : "##";
        if (const char* unk = string_member(model, "unk_token")) {
            auto found = vocabulary.find(unk);
            if (found != vocabulary.end()) unk_id = found->second;
        }
    }

    const cJSON* normalizer = cJSON_GetObjectItem(root.get(), "normalizer");
    if (normalizer == nullptr) {
        lowercase = false;
    } else if (const char* type = string_member(normalizer, "type")) {
        if (equals(type, "BertNormalizer") || equals(type, "Lowercase")) {
            const cJSON* flag = cJSON_GetObjectItem(normalizer, "lowercase");
            lowercase = cJSON_IsBool(flag) ? cJSON_IsTrue(flag) : true;
        } else if (equals(type, "Sequence")) {
            lowercase = false;
            const cJSON* steps = cJSON_GetObjectItem(normalizer, "normalizers");
            const cJSON* step = nullptr;
            if (cJSON_IsArray(steps)) {
                cJSON_ArrayForEach(step, steps) {
                    if (equals(string_member(step, "type"), "Lowercase")) lowercase = true;
                }
            }
        } else {
            lowercase = false;
        }
    }
    // A normalizer without a string type (a JSON null included) leaves lowercase alone.

    const cJSON* post = cJSON_GetObjectItem(root.get(), "post_processor");
    if (equals(string_member(post, "type"), "TemplateProcessing")) add_special_tokens = true;

    const cJSON* added = cJSON_GetObjectItem(root.get(), "added_tokens");
    if (cJSON_IsArray(added)) {
        const cJSON* token = nullptr;
        cJSON_ArrayForEach(token, added) {
            const char* content = string_member(token, "content");
            int32_t id = 0;
            if (content == nullptr || !valid_id(cJSON_GetObjectItem(token, "id"), id)) continue;
            add_token(content, id);
            std::string name(content);
            if (name == "[CLS]" || name == "<s>") cls_id = id;
            else if (name == "[SEP]" || name == "</s>") sep_id = id;
            else if (name == "[PAD]" || name == "<pad>") pad_id = id;
            else if (name == "[UNK]" || name == "<unk>") unk_id = id;
        }
    }

    const cJSON* padding = cJSON_GetObjectItem(root.get(), "padding");
    int32_t padding_id = 0;
    if (cJSON_IsObject(padding) && valid_id(cJSON_GetObjectItem(padding, "pad_id"), padding_id)) {
        pad_id = padding_id;
    }
}

void TokenizerWrapper::refresh_index() {
    if (vocabulary.size() == indexed_size_) return;
    index_.build(vocabulary);
    indexed_size_ = vocabulary.size();
}

void TokenizerWrapper::wordpiece_word(const char* word, size_t length, std::vector<int32_t>& ids) {
    static const std::string no_prefix;
    int32_t id = index_.find(no_prefix, word, length);
    if (id >= 0) {
        ids.push_back(id);
        return;
    }
    const std::string& prefix = continuing_subword_prefix;
    size_t pos = 0;
    bool matched = false;
    while (pos < length) {
        const std::string& lead = pos > 0 ? prefix : no_prefix;
        const size_t budget = index_.longest() > lead.size() ? index_.longest() - lead.size() : 0;
        bool found = false;
        for (size_t j = std::min(length - pos, budget); j >= 1; --j) {
            id = index_.find(lead, word + pos, j);
            if (id >= 0) {
                ids.push_back(id);
                pos += j;
                matched = found = true;
                break;
            }
        }
        if (!found) break;  // the unmatched rest is dropped; unk only if nothing matched
    }
    if (!matched) ids.push_back(unk_id);
}

void TokenizerWrapper::bpe_word(const char* word, size_t length, std::vector<int32_t>& ids) {
    if (length == 0) return;
    // Symbols stay contiguous slices of the word, so a symbol is its start
    // offset and merging two drops the right one's start.
    std::vector<size_t> starts;
    for (size_t pos = 0; pos < length; pos += char_length(static_cast<unsigned char>(word[pos]))) {
        starts.push_back(pos);
    }
    auto end_of = [&](size_t i) { return i + 1 < starts.size() ? starts[i + 1] : length; };
    while (starts.size() >= 2) {
        size_t best = starts.size();
        int32_t best_rank = 0;
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            pair_scratch_.assign(word + starts[i], starts[i + 1] - starts[i]);
            pair_scratch_.push_back(' ');
            pair_scratch_.append(word + starts[i + 1], end_of(i + 1) - starts[i + 1]);
            auto found = merge_ranks.find(pair_scratch_);
            if (found != merge_ranks.end() && (best == starts.size() || found->second < best_rank)) {
                best = i;
                best_rank = found->second;
            }
        }
        if (best == starts.size()) break;
        starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    static const std::string no_prefix;
    for (size_t i = 0; i < starts.size(); ++i) {
        const int32_t id = index_.find(no_prefix, word + starts[i], end_of(i) - starts[i]);
        ids.push_back(id >= 0 ? id : unk_id);
    }
}

void TokenizerWrapper::bpe_tokenize(const std::string& word, std::vector<int32_t>& ids) {
    refresh_index();
    bpe_word(word.data(), word.size(), ids);
}

void TokenizerWrapper::encode_word(const char* word, size_t length, std::vector<int32_t>& ids) {
    if (is_bpe) {
        bpe_word(word, length, ids);
    } else {
        wordpiece_word(word, length, ids);
    }
}

std::vector<int32_t> TokenizerWrapper::encode_single(const std::string& text) {
    refresh_index();
    std::string work(text);
    if (lowercase) {
        for (char& c : work) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
    }
    const size_t limit = max_length > 0 ? static_cast<size_t>(max_length) : 0;
    std::vector<int32_t> ids;
    ids.reserve(std::min(limit + 1, text.size() / 3 + 4));
    if (add_special_tokens) ids.push_back(cls_id);

    const char* data = work.data();
    const size_t size = work.size();
    size_t word_start = 0;
    size_t pos = 0;
    // Once more ids than the limit exist, later words would only be cut away.
    auto flush = [&](size_t end) {
        if (end > word_start && ids.size() <= limit) encode_word(data + word_start, end - word_start, ids);
    };
    while (pos < size) {
        const unsigned char c = static_cast<unsigned char>(data[pos]);
        if (c <= 0x20) {
            flush(pos);
            word_start = ++pos;
        } else if (is_punctuation(c)) {
            flush(pos);
            word_start = pos;
            flush(++pos);
            word_start = pos;
        } else if (c >= 0x80) {
            flush(pos);
            word_start = pos;
            pos = std::min(size, pos + char_length(c));
            flush(pos);
            word_start = pos;
        } else {
            ++pos;
        }
    }
    flush(size);
    if (add_special_tokens) ids.push_back(sep_id);

    if (ids.size() > limit) {
        ids.resize(limit);
        if (add_special_tokens && !ids.empty()) ids.back() = sep_id;
    }
    return ids;
}

EncodingBatch TokenizerWrapper::encode_batch(const std::vector<std::string>& texts) {
    std::vector<std::vector<int32_t>> encoded;
    encoded.reserve(texts.size());
    size_t longest = 0;
    for (const std::string& text : texts) {
        encoded.push_back(encode_single(text));
        longest = std::max(longest, encoded.back().size());
    }
    if (max_length > 0) longest = std::min(longest, static_cast<size_t>(max_length));

    EncodingBatch batch;
    batch.max_len = static_cast<int32_t>(longest);
    batch.input_ids.assign(texts.size(), std::vector<int64_t>(longest, pad_id));
    batch.attention_mask.assign(texts.size(), std::vector<int64_t>(longest, 0));
    batch.token_type_ids.assign(texts.size(), std::vector<int64_t>(longest, 0));
    for (size_t i = 0; i < encoded.size(); ++i) {
        const size_t count = std::min(encoded[i].size(), longest);
        for (size_t j = 0; j < count; ++j) {
            batch.input_ids[i][j] = encoded[i][j];
            batch.attention_mask[i][j] = 1;
        }
    }
    return batch;
}

void flatten_batch(const EncodingBatch& batch, std::vector<int64_t>& ids, std::vector<int64_t>& mask,
                   std::vector<int64_t>& type_ids) {
    const size_t rows = batch.input_ids.size();
    const size_t len = static_cast<size_t>(batch.max_len);
    ids.resize(rows * len);
    mask.resize(rows * len);
    type_ids.resize(rows * len);
    for (size_t r = 0; r < rows; ++r) {
        std::copy_n(batch.input_ids[r].begin(), len, ids.begin() + static_cast<ptrdiff_t>(r * len));
        std::copy_n(batch.attention_mask[r].begin(), len, mask.begin() + static_cast<ptrdiff_t>(r * len));
        std::copy_n(batch.token_type_ids[r].begin(), len, type_ids.begin() + static_cast<ptrdiff_t>(r * len));
    }
}

}  // namespace vorel::detail
