/*
 * Loads a tokenizer description from JSON and turns text into padded id rows for a model. Loading
 * fills the wrapper's vocabulary and special ids, then builds a Pipeline of normalizer,
 * pre-tokenizer, token model, two added-token matchers and an optional post-processor. Encoding
 * splits raw text on raw added tokens, normalizes each remaining span, splits again on normalized
 * added tokens, pre-tokenizes, and sends each word through the model with a per-word cache. finish
 * truncates and applies the template; the batch methods collect rows in EncodedRows and pad them
 * into an EncodingBatch. Member scratch buffers are reused across calls, so calls on one wrapper
 * share state.
 */
#include "tokenizer/tokenizer.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "frame/error.h"
#include "frame/model_files.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/unicode_text.h"

namespace vorel::detail {

// The parts built from one JSON load; load_from_blob fills a fresh one and assigns pipeline_ only
// at its end, so a load that throws never reaches that assignment.
struct TokenizerWrapper::Pipeline {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<TokenModel> model;
    AddedTokenMatcher raw_tokens;         // matched in the text as given
    AddedTokenMatcher normalized_tokens;  // matched in the normalized text
    std::unique_ptr<PostProcessor> post;  // null: [CLS] A [SEP] from cls_id and sep_id
};

namespace {

using json::flag;
using json::string_member;
using json::valid_id;

// Null-safe, so a missing "type" member simply compares unequal.
bool equals(const char* text, const char* expected) { return text != nullptr && std::string(text) == expected; }

// Lets unique_ptr own a parsed cJSON tree and free it with cJSON_Delete.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// Whether the normalizer lower-cases, for callers that ask; encoding follows
// the normalizer itself.
bool lowercases(const cJSON* normalizer, bool current) {
    // No normalizer gives false; one without a type keeps the caller's value. Inside a Sequence
    // only a Lowercase step counts, not a nested BertNormalizer.
    if (normalizer == nullptr) return false;
    const char* type = string_member(normalizer, "type");
    if (type == nullptr) return current;
    if (equals(type, "BertNormalizer") || equals(type, "Lowercase")) return flag(normalizer, "lowercase", true);
    if (equals(type, "Sequence")) {
        const cJSON* step = nullptr;
        cJSON_ArrayForEach(step, cJSON_GetObjectItem(normalizer, "normalizers")) {
            if (equals(string_member(step, "type"), "Lowercase")) return true;
        }
    }
    return false;
}

// Longest-first truncation of a pair to `budget` ids, as the reference does.
void truncate_pair(std::vector<int32_t>& a, std::vector<int32_t>& b, size_t budget) {
    // Example: a=10, b=3, budget 8: n1=3, n2=10, swapped; n2 = max(3, 8-3) = 5, and 3+5 fits, so
    // after swapping back a keeps 5 and b keeps 3. With a=b=6 and budget 5, n2 stays 6, then the
    // halves are 2 and 3; the longer, here b, gets the odd one.
    if (a.size() + b.size() <= budget) return;
    size_t n1 = a.size(), n2 = b.size();
    const bool swap = n1 > n2;
    if (swap) std::swap(n1, n2);
    // budget - n1 is reached only when n1 <= budget, so it cannot wrap around.
    n2 = n1 > budget ? n1 : std::max(n1, budget - n1);
    if (n1 + n2 > budget) {
        n1 = budget / 2;
        n2 = n1 + budget % 2;
    }
    if (swap) std::swap(n1, n2);
    a.resize(std::min(a.size(), n1));
    b.resize(std::min(b.size(), n2));
}

}  // namespace

// The read is capped at kMaxTokenizerJsonBytes, the same limit load_from_blob checks.
void TokenizerWrapper::load_from_file(const std::string& path, int32_t max_len) {
    const std::string text =
        with_status(VOREL_ERR_ONNX_RUNTIME, [&] { return read_file_to_string(path, kMaxTokenizerJsonBytes); });
    load_from_blob(text, max_len);
}

// A later add for the same text overwrites the earlier id.
void TokenizerWrapper::add_token(const std::string& text, int32_t id) {
    vocabulary[text] = id;
}

void TokenizerWrapper::load_from_blob(const std::string& json_text, int32_t max_len) {
    max_length = max_len;
    // The MiB figure in the message is rounded down by the shift.
    if (json_text.size() > kMaxTokenizerJsonBytes) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: " + std::to_string(json_text.size()) +
                                                " bytes, more than the " +
                                                std::to_string(kMaxTokenizerJsonBytes >> 20) +
                                                " MiB this library reads");
    }
    // Parsing through the terminating NUL rejects text after the JSON value.
    std::unique_ptr<cJSON, JsonDeleter> root(
        cJSON_ParseWithLengthOpts(json_text.c_str(), json_text.size() + 1, nullptr, true));
    if (!root) throw Error(VOREL_ERR_ONNX_RUNTIME, "Failed to parse tokenizer.json");

    auto built = std::make_shared<Pipeline>();
    // Pointers to the wrapper's own tables, so make_model fills this wrapper's vocabulary, merges,
    // prefix, unknown id and BPE flag.
    const ModelTables tables{&vocabulary, &merges, &merge_ranks, &continuing_subword_prefix, &unk_id, &is_bpe};
    const cJSON* model = cJSON_GetObjectItem(root.get(), "model");
    if (cJSON_IsObject(model)) {
        built->model = make_model(model, tables);
    }

    const cJSON* normalizer = cJSON_GetObjectItem(root.get(), "normalizer");
    // The previous flag is passed so a normalizer with no type leaves it as it was.
    lowercase = lowercases(normalizer, lowercase);
    built->normalizer = make_normalizer(normalizer);
    built->pre_tokenizer = make_pre_tokenizer(cJSON_GetObjectItem(root.get(), "pre_tokenizer"));
    built->post = make_post_processor(cJSON_GetObjectItem(root.get(), "post_processor"));
    // Reset on every load, so a setting from before is not kept.
    add_special_tokens = true;

    // Added tokens the model already has keep the model's id; all are looked
    // up before any is entered, so the lookups see the model's vocabulary only.
    const cJSON* added = cJSON_GetObjectItem(root.get(), "added_tokens");
    // A non-array is treated as no entries; cJSON_ArrayForEach does nothing on null.
    if (!cJSON_IsArray(added)) added = nullptr;
    std::vector<AddedToken> entries;
    const cJSON* token = nullptr;
    size_t position = 0;
    cJSON_ArrayForEach(token, added) {
        // Every entry names its text and id, as the reference requires; one
        // without would leave a special token of the model unmatched.
        const std::string where = "added_tokens entry " + std::to_string(position++);
        const char* content = string_member(token, "content");
        int32_t id = 0;
        // Each entry must carry content, a valid id and all five boolean flags; missing_field is
        // given the entry's position for its report.
        if (content == nullptr) missing_field(where, "content");
        if (!valid_id(cJSON_GetObjectItem(token, "id"), id)) missing_field(where, "id");
        for (const char* field : {"single_word", "lstrip", "rstrip", "normalized", "special"}) {
            if (!cJSON_IsBool(cJSON_GetObjectItem(token, field))) missing_field(where, field);
        }
        // Looked up before any add_token call, so an earlier added token cannot shadow a later
        // one's id.
        auto in_model = vocabulary.find(content);
        AddedToken entry;
        entry.content = content;
        entry.id = in_model != vocabulary.end() ? in_model->second : id;
        entry.single_word = flag(token, "single_word", false);
        entry.lstrip = flag(token, "lstrip", false);
        entry.rstrip = flag(token, "rstrip", false);
        entry.normalized = flag(token, "normalized", !flag(token, "special", false));
        entries.push_back(std::move(entry));
    }
    // Second pass: enter each token, recognise special names, and sort the token into the raw or
    // normalized matcher.
    for (AddedToken& entry : entries) {
        const std::string& name = entry.content;
        const int32_t id = entry.id;
        add_token(name, id);
        // If a file adds both "[CLS]" and "<s>", whichever comes later in the array sets cls_id.
        if (name == "[CLS]" || name == "<s>") cls_id = id;
        else if (name == "[SEP]" || name == "</s>") sep_id = id;
        else if (name == "[PAD]" || name == "<pad>") pad_id = id;
        else if (name == "[UNK]" || name == "<unk>") unk_id = id;
        if (!entry.normalized) {
            built->raw_tokens.add(std::move(entry));
            continue;
        }
        // Normalized tokens are matched in normalized text, so their own content is normalized the
        // same way first.
        if (built->normalizer) built->normalizer->apply(entry.content);
        built->normalized_tokens.add(std::move(entry));
    }

    if (!built->model) {
        // No model: an empty vocabulary, so every word is the unknown token
        // (the unknown id as the added tokens left it).
        std::unique_ptr<cJSON, JsonDeleter> empty(cJSON_CreateObject());
        built->model = make_model(empty.get(), tables, false);
        continuing_subword_prefix.clear();
    }
    // Runs after the added tokens are entered, so an added "[CLS]" or "<s>" satisfies the lookup.
    if (!built->post) use_vocabulary_specials();

    const cJSON* padding = cJSON_GetObjectItem(root.get(), "padding");
    int32_t padding_id = 0;
    // A padding id in the file overrides the one taken from an added "[PAD]" or "<pad>".
    if (cJSON_IsObject(padding) && valid_id(cJSON_GetObjectItem(padding, "pad_id"), padding_id)) {
        pad_id = padding_id;
    }

    // Sized to the largest id plus one; ids with no token stay as empty strings.
    size_t table = 0;
    for (const auto& entry : vocabulary) table = std::max(table, static_cast<size_t>(entry.second) + 1);
    id_to_token.assign(table, std::string());
    for (const auto& entry : vocabulary) id_to_token[static_cast<size_t>(entry.second)] = entry.first;
    pipeline_ = std::move(built);
    // Cached word ids belong to the old model and vocabulary.
    words_.clear();
}

void TokenizerWrapper::use_vocabulary_specials() {
    // A file without a post-processor still gets [CLS] A [SEP]; the ids must
    // be the file's own, not BERT's 101 and 102 in someone else's vocabulary.
    auto id_of = [this](const char* name, const char* alternative) {
        // The primary name wins when both are present; an exception is thrown when neither is.
        auto found = vocabulary.find(name);
        if (found == vocabulary.end()) found = vocabulary.find(alternative);
        if (found == vocabulary.end()) {
            throw Error(VOREL_ERR_ONNX_RUNTIME, std::string("tokenizer.json: no post_processor, and neither ") +
                                                    name + " nor " + alternative + " is in the vocabulary");
        }
        return found->second;
    };
    cls_id = id_of("[CLS]", "<s>");
    sep_id = id_of("[SEP]", "</s>");
}

const TokenizerWrapper::Pipeline& TokenizerWrapper::pipeline() {
    // Built lazily on first use: an empty model with the current unknown id and a BERT
    // pre-tokenizer, no normalizer and no added tokens.
    if (!pipeline_) {
        // Never loaded: no vocabulary, every word unknown.
        auto built = std::make_shared<Pipeline>();
        std::unique_ptr<cJSON, JsonDeleter> empty(cJSON_CreateObject());
        std::unique_ptr<cJSON, JsonDeleter> bert(cJSON_Parse("{\"type\":\"BertPreTokenizer\"}"));
        std::unordered_map<std::string, int32_t> no_vocabulary;
        std::vector<std::string> no_merges;
        std::unordered_map<std::string, int32_t> no_ranks;
        std::string prefix;
        int32_t unk = unk_id;
        bool bpe = false;
        built->model =
            make_model(empty.get(), ModelTables{&no_vocabulary, &no_merges, &no_ranks, &prefix, &unk, &bpe}, false);
        built->pre_tokenizer = make_pre_tokenizer(bert.get());
        pipeline_ = std::move(built);
    }
    return *pipeline_;
}

void TokenizerWrapper::tokenize_text(const std::string& text, std::vector<int32_t>& ids, size_t enough) {
    const Pipeline& p = pipeline();
    const std::string* valid = &text;
    // Invalid UTF-8 is replaced by a sanitized copy held in a member, so the reference stays valid
    // for the rest of the call.
    if (!utf8::is_valid(text)) {
        sanitized_ = utf8::sanitize(text);
        valid = &sanitized_;
    }
    const std::string& clean = *valid;
    std::vector<AddedTokenMatcher::Segment>& segments = segments_;
    segments.clear();
    // A segment id of -1 marks plain text; a non-negative id is a matched added token emitted as
    // is.
    if (p.raw_tokens.empty()) {
        segments.push_back({0, clean.size(), -1});
    } else {
        p.raw_tokens.split(clean, 0, clean.size(), segments);
    }
    for (const auto& segment : segments) {
        // enough is checked per segment and per word, so a word's ids can carry the total past it.
        if (ids.size() >= enough) return;
        if (segment.id >= 0) {
            ids.push_back(segment.id);
            continue;
        }
        tokenize_segment(p, clean, segment.start, segment.end, ids, enough);
    }
}

namespace {

// Bytes of normalized text next to the end of a window whose pieces may
// differ from the whole text's: normalizers, added-token matching and split
// patterns look at most a few characters ahead.
constexpr size_t kWindowMargin = 1024;
// Pre-tokenizers may rewrite a piece's text: ByteLevel doubles bytes, Metaspace
// turns a space into three. Distances in their text are counted this many
// times over.
constexpr size_t kRewriteFactor = 4;

bool is_ascii_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first whitespace byte at or after `from`, or `end` when there is none.
size_t window_cut(const std::string& text, size_t from, size_t end) {
    for (size_t i = from; i < end; ++i) {
        if (is_ascii_space(text[i])) return i;
    }
    return end;
}

}  // namespace

void TokenizerWrapper::tokenize_segment(const Pipeline& p, const std::string& clean, size_t start, size_t end,
                                        std::vector<int32_t>& ids, size_t enough) {
    // A text far longer than the ids it may keep is tokenised through
    // growing windows of its beginning: a window counts once `enough` ids
    // came from pieces well before its end, where they are the whole text's.
    if (enough != std::numeric_limits<size_t>::max() && early_stop_window > 0) {
        const size_t before = ids.size();
        // Example: window 1000 on a 10000-byte segment cuts at the first space at or after byte
        // 1000; if that does not settle, the window becomes 4000, then 16000 fails the loop test
        // and the whole segment is tokenized.
        for (size_t window = early_stop_window; end - start > window; window *= 4) {
            const size_t cut = window_cut(clean, start + window, end);
            // No whitespace after the window: no safe cut, so the whole segment is done at once.
            if (cut >= end) break;
            if (tokenize_part(p, clean, start, cut, ids, enough, true)) return;
            // Drops the ids of an unsettled attempt before trying a larger window.
            ids.resize(before);
        }
    }
    tokenize_part(p, clean, start, end, ids, enough, false);
}

bool TokenizerWrapper::tokenize_part(const Pipeline& p, const std::string& clean, size_t start, size_t end,
                                     std::vector<int32_t>& ids, size_t enough, bool window) {
    std::string& part = part_;
    std::vector<AddedTokenMatcher::Segment>& inner = inner_;
    // part_ is a reused member buffer; it holds the normalized copy of [start, end).
    part.assign(clean, start, end - start);
    if (p.normalizer) p.normalizer->apply(part);
    inner.clear();
    if (p.normalized_tokens.empty()) {
        inner.push_back({0, part.size(), -1});
    } else {
        p.normalized_tokens.split(part, 0, part.size(), inner);
    }
    // In a window, an id counts only when what it came from ends far enough
    // before the window's end.
    auto far_from_end = [&](size_t at, size_t size, size_t margin) { return !window || at + margin <= size; };
    for (size_t k = 0; k < inner.size(); ++k) {
        const auto& sub = inner[k];
        const bool last = k + 1 == inner.size();
        if (sub.id >= 0) {
            // A token matched near the cut could be part of a longer match in the full text, so
            // the window is abandoned.
            if (!far_from_end(sub.end, part.size(), kWindowMargin)) return false;
            ids.push_back(sub.id);
            continue;
        }
        if (sub.end == sub.start) continue;
        pieces_.text.assign(part, sub.start, sub.end - sub.start);
        // The piece's flag is true only when this sub-span begins the whole sanitized text.
        pieces_.pieces.assign(1, Piece{0, pieces_.text.size(), start == 0 && sub.start == 0});
        if (p.pre_tokenizer) p.pre_tokenizer->apply(pieces_, scratch_);
        for (const Piece& piece : pieces_.pieces) {
            if (ids.size() >= enough) return true;
            // In the last sub-span the piece end is measured in rewritten text with four times the
            // margin; earlier sub-spans are settled as a whole by their end in part.
            const bool settled = last ? far_from_end(piece.start + piece.length, pieces_.text.size(),
                                                     kRewriteFactor * kWindowMargin)
                                      : far_from_end(sub.end, part.size(), kWindowMargin);
            if (!settled) return false;
            tokenize_word(p, pieces_.text.data() + piece.start, piece.length, ids);
        }
    }
    // A window that settles everywhere but yields too few ids is not used, so the caller tries a
    // larger one.
    return !window || ids.size() >= enough;
}

void TokenizerWrapper::tokenize_word(const Pipeline& p, const char* word, size_t length, std::vector<int32_t>& ids) {
    // Models that say caching is not worth it are called directly every time.
    if (!p.model->worth_caching()) {
        p.model->tokenize(word, length, ids, scratch_);
        return;
    }
    if (words_.find(word, length, ids)) return;
    const size_t before = ids.size();
    p.model->tokenize(word, length, ids, scratch_);
    // Stores exactly the ids this call appended, found by the size before the call.
    words_.store(word, length, ids.data() + before, ids.size() - before);
}

const PostProcessor* TokenizerWrapper::post_processor(PostProcessor& fallback) {
    const PostProcessor* post = pipeline().post.get();
    // The returned pointer may refer to the caller's fallback, which must outlive its use.
    if (post != nullptr) return post;
    fallback = bert_post_processor(cls_id, sep_id);
    return &fallback;
}

void TokenizerWrapper::finish(std::vector<int32_t>* first, std::vector<int32_t>* second, std::vector<int32_t>& ids,
                              std::vector<int32_t>& type_ids) {
    PostProcessor fallback;
    const PostProcessor* post = post_processor(fallback);
    const bool pair = second != nullptr;
    // max_length of zero or less means no limit.
    const size_t limit = max_length > 0 ? static_cast<size_t>(max_length) : std::numeric_limits<size_t>::max();
    const size_t added = add_special_tokens ? post->added(pair) : 0;
    // Example: max_length 8, pair template adding 3 ids: budget 5 for both texts together.
    const size_t budget = limit >= added ? limit - added : 0;
    if (pair) {
        truncate_pair(*first, *second, budget);
    } else if (first->size() > budget) {
        first->resize(budget);
    }

    const size_t base = ids.size();
    auto append = [&ids, &type_ids](const std::vector<int32_t>& more, int32_t type_id) {
        ids.insert(ids.end(), more.begin(), more.end());
        type_ids.insert(type_ids.end(), more.size(), type_id);
    };
    if (add_special_tokens) {
        // sequence below zero marks the template's own ids, 0 the first text, any other value the
        // second, used only for pairs.
        for (const TemplateItem& item : pair ? post->pair : post->single) {
            if (item.sequence < 0) {
                append(item.ids, item.type_id);
            } else if (item.sequence == 0) {
                append(*first, item.type_id);
            } else if (pair) {
                append(*second, item.type_id);
            }
        }
    } else {
        // Without special tokens the first text gets type 0 and the second type 1.
        append(*first, 0);
        if (pair) append(*second, 1);
    }
    // Reached only when the specials alone exceed the limit. Example: max_length 1 with [CLS] A
    // [SEP]: budget 0, ids [CLS][SEP] cut to one, which is then set to [SEP].
    if (ids.size() - base > limit) {
        // Fewer ids allowed than the special tokens need: the text still ends with its last one.
        const int32_t last = ids.back(), last_type = type_ids.back();
        ids.resize(base + limit);
        type_ids.resize(base + limit);
        if (add_special_tokens && limit > 0) {
            ids.back() = last;
            type_ids.back() = last_type;
        }
    }
}

TokenizerWrapper::Encoded TokenizerWrapper::encode(const std::string& text) {
    std::vector<int32_t> ids;
    // Ids past the limit are cut anyway: stop the model once it has enough.
    const size_t enough = max_length > 0 ? static_cast<size_t>(max_length) + 1 : std::numeric_limits<size_t>::max();
    tokenize_text(text, ids, enough);
    Encoded out;
    finish(&ids, nullptr, out.ids, out.type_ids);
    return out;
}

TokenizerWrapper::Encoded TokenizerWrapper::encode_pair(const std::string& first, const std::string& second) {
    std::vector<int32_t> a, b;
    // Pairs are tokenized in full because longest-first truncation needs both lengths.
    tokenize_text(first, a, std::numeric_limits<size_t>::max());
    tokenize_text(second, b, std::numeric_limits<size_t>::max());
    Encoded out;
    finish(&a, &b, out.ids, out.type_ids);
    return out;
}

void TokenizerWrapper::bpe_tokenize(const std::string& word, std::vector<int32_t>& ids) {
    // Bypasses normalization, pre-tokenization, added tokens and the word cache; sanitizes without
    // first checking validity.
    const std::string clean = utf8::sanitize(word);
    if (!clean.empty()) pipeline().model->tokenize(clean.data(), clean.size(), ids, scratch_);
}

namespace {

// Pads every row to the longest row, capped at max_length. Example: lengths 3 and 5 with
// max_length 4: row 0 gets one pad_id and mask 1110, row 1 is cut to 4 with mask 1111. Padded
// positions have type 0.
EncodingBatch pad_rows(const EncodedRows& rows, int32_t max_length, int32_t pad_id) {
    size_t longest = 0;
    for (size_t i = 0; i < rows.size(); ++i) longest = std::max(longest, rows.length(i));
    if (max_length > 0) longest = std::min(longest, static_cast<size_t>(max_length));
    EncodingBatch batch;
    // Rows are cut to longest too, so a row longer than max_length loses its tail here.
    batch.max_len = static_cast<int32_t>(longest);
    const size_t count = rows.size();
    batch.input_ids.resize(count);
    batch.attention_mask.resize(count);
    batch.token_type_ids.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t begin = rows.begin(i);
        const size_t real = std::min(rows.length(i), longest);
        std::vector<int64_t>& ids = batch.input_ids[i];
        std::vector<int64_t>& mask = batch.attention_mask[i];
        std::vector<int64_t>& types = batch.token_type_ids[i];
        ids.reserve(longest);
        ids.assign(rows.ids.begin() + static_cast<ptrdiff_t>(begin), rows.ids.begin() + static_cast<ptrdiff_t>(begin + real));
        ids.resize(longest, pad_id);
        mask.assign(real, 1);
        mask.resize(longest, 0);
        types.reserve(longest);
        types.assign(rows.type_ids.begin() + static_cast<ptrdiff_t>(begin),
                     rows.type_ids.begin() + static_cast<ptrdiff_t>(begin + real));
        types.resize(longest, 0);
    }
    return batch;
}

}  // namespace

// The three vectors are cleared together so ends keeps matching ids and type_ids.
void EncodedRows::clear() noexcept {
    ids.clear();
    type_ids.clear();
    ends.clear();
}

void TokenizerWrapper::append_encoded(const std::string& text, EncodedRows& rows) {
    const size_t enough = max_length > 0 ? static_cast<size_t>(max_length) + 1 : std::numeric_limits<size_t>::max();
    // words_ids_ is a reused member buffer, cleared so ids from the previous row do not leak in.
    words_ids_.clear();
    tokenize_text(text, words_ids_, enough);
    finish(&words_ids_, nullptr, rows.ids, rows.type_ids);
    // ends records each row's cumulative end offset in rows.ids.
    rows.ends.push_back(rows.ids.size());
}

// Takes ids that already carry the single template's specials, strips them, and finishes them like
// new text; false when they do not start and end with those specials.
bool TokenizerWrapper::append_encoded_ids(const int32_t* given, size_t n, EncodedRows& rows) {
    // The special tokens the single template puts before and after the text.
    std::vector<int32_t> before, after;
    if (add_special_tokens) {
        PostProcessor fallback;
        bool text_seen = false;
        for (const TemplateItem& item : post_processor(fallback)->single) {
            if (item.sequence == 0) text_seen = true;
            if (item.sequence >= 0) continue;
            std::vector<int32_t>& side = text_seen ? after : before;
            side.insert(side.end(), item.ids.begin(), item.ids.end());
        }
    }
    // Example: with [CLS] A [SEP], [CLS] 5 6 [SEP] keeps 5 6; fewer than two ids, or other ids at
    // either end, fail.
    if (n < before.size() + after.size() || !std::equal(before.begin(), before.end(), given) ||
        !std::equal(after.begin(), after.end(), given + (n - after.size()))) {
        return false;
    }
    words_ids_.assign(given + before.size(), given + (n - after.size()));
    finish(&words_ids_, nullptr, rows.ids, rows.type_ids);
    rows.ends.push_back(rows.ids.size());
    return true;
}

void TokenizerWrapper::append_encoded_pairs(const std::string& first, const std::string* seconds, size_t count,
                                            EncodedRows& rows) {
    std::vector<int32_t> query;
    tokenize_text(first, query, std::numeric_limits<size_t>::max());
    std::vector<int32_t> a, b;
    for (size_t i = 0; i < count; ++i) {
        // Copied fresh per row because finish truncates its inputs in place.
        a = query;
        b.clear();
        tokenize_text(seconds[i], b, std::numeric_limits<size_t>::max());
        finish(&a, &b, rows.ids, rows.type_ids);
        rows.ends.push_back(rows.ids.size());
    }
}

EncodingBatch TokenizerWrapper::encode_batch(const std::vector<std::string>& texts) {
    EncodedRows rows;
    rows.ends.reserve(texts.size());
    for (const std::string& text : texts) append_encoded(text, rows);
    return pad_rows(rows, max_length, pad_id);
}

EncodingBatch TokenizerWrapper::encode_pair_batch(const std::string& first, const std::vector<std::string>& seconds) {
    EncodedRows rows;
    append_encoded_pairs(first, seconds.data(), seconds.size(), rows);
    return pad_rows(rows, max_length, pad_id);
}

}  // namespace vorel::detail
