// Added tokens found inside input text, and the post-processors that put
// special tokens around one sequence or a pair.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tokenizer/json_fields.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/unicode_text.h"

namespace vorel::detail {

// Tokens with empty content are dropped because they could match at every position. Each token is
// indexed under its first byte, so split only tries candidates that can begin at the current byte.
void AddedTokenMatcher::add(AddedToken token) {
    if (token.content.empty()) return;
    const unsigned char first = static_cast<unsigned char>(token.content[0]);
    tokens_.push_back(std::move(token));
    std::vector<size_t>& group = by_first_byte_[first];
    // The group holds indices into tokens_. The stable sort keeps insertion order among tokens of
    // equal length, so the earlier-added one wins there.
    group.push_back(tokens_.size() - 1);
    // Longest first, so the first candidate that matches is the longest.
    std::stable_sort(group.begin(), group.end(),
                     [this](size_t a, size_t b) { return tokens_[a].content.size() > tokens_[b].content.size(); });
}

namespace {

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the character that ends
// at `at`, but never past `from`. The start of the span therefore counts as a word boundary.
bool word_char_before(const std::string& text, size_t from, size_t at) {
    if (at <= from) return false;
    size_t start = at - 1;
    while (start > from && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    return uni::is_word(utf8::next(text.data(), pos));
}

// `to` counts as a boundary in the same way: there is no character to test past the end of the
// span.
bool word_char_after(const std::string& text, size_t at, size_t to) {
    if (at >= to) return false;
    size_t pos = at;
    return uni::is_word(utf8::next(text.data(), pos));
}

}  // namespace

// Walks [from, to) and appends segments that cover the whole range in order: plain text with id -1
// and matched added tokens with their id. `taken` marks where the last emitted segment ended, so
// any gap before a match becomes a plain segment. For example, "a<s>b" with the token "<s>" gives
// {0,1,-1}, {1,4,id}, {4,5,-1}.
void AddedTokenMatcher::split(const std::string& text, size_t from, size_t to, std::vector<Segment>& out) const {
    size_t taken = from;  // end of the last emitted segment
    size_t pos = from;
    while (pos < to) {
        const std::vector<size_t>& group = by_first_byte_[static_cast<unsigned char>(text[pos])];
        const AddedToken* hit = nullptr;
        for (size_t index : group) {
            const AddedToken& token = tokens_[index];
            // The length test comes first, so memcmp never reads past `to`.
            if (token.content.size() <= to - pos &&
                std::memcmp(text.data() + pos, token.content.data(), token.content.size()) == 0) {
                hit = &token;
                break;
            }
        }
        if (hit == nullptr) {
            ++pos;
            continue;
        }
        size_t start = pos, stop = pos + hit->content.size();
        // pos already stands past the match when single_word rejects it. The whole match is
        // skipped and stays inside plain text, and no shorter token starting at the same byte is
        // tried.
        pos = stop;
        if (hit->single_word && (word_char_before(text, from, start) || word_char_after(text, stop, to))) continue;
        // lstrip pulls whitespace to the left into the token's segment. It stops at `taken`, so it
        // never reaches into a segment already emitted.
        if (hit->lstrip) {
            size_t left = start;
            while (left > taken) {
                size_t begin = left - 1;
                while (begin > taken && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
                size_t p = begin;
                if (!uni::is_whitespace(utf8::next(text.data(), p))) break;
                left = begin;
            }
            start = left;
        }
        // rstrip pulls trailing whitespace into the segment, bounded by `to`. pos follows it, so
        // scanning resumes after the absorbed whitespace.
        if (hit->rstrip) {
            while (stop < to) {
                size_t p = stop;
                if (!uni::is_whitespace(utf8::next(text.data(), p))) break;
                stop = p;
            }
            pos = stop;
        }
        // An empty gap, such as two adjacent matches, emits no plain segment.
        if (taken < start) out.push_back(Segment{taken, start, -1});
        out.push_back(Segment{start, stop, hit->id});
        taken = stop;
    }
    if (taken < to) out.push_back(Segment{taken, to, -1});
}

// Sequence items carry no ids, so only special-token items count. For example, the BERT single
// layout gives 1 + 1 = 2, and the RoBERTa pair gives 1 + 2 + 1 = 4.
size_t PostProcessor::added(bool is_pair) const {
    size_t count = 0;
    for (const TemplateItem& item : is_pair ? pair : single) count += item.ids.size();
    return count;
}

namespace {

using json::is;
using json::type_of;

// Reads element 1 of a [token, id] pair. NaN, infinities, negatives and values above the token-id
// bound all raise; unsupported_component throws, so the cast only sees valid values.
int32_t token_id(const cJSON* pair_item, const char* what) {
    const cJSON* id = cJSON_GetArrayItem(pair_item, 1);
    if (!cJSON_IsNumber(id) || !std::isfinite(id->valuedouble) || id->valuedouble < 0 || id->valuedouble > 16777215.0) {
        unsupported_component("post_processor", std::string(what) + " without a token id");
    }
    return static_cast<int32_t>(id->valuedouble);
}

// Each item must hold a "Sequence" or a "SpecialToken" object with a string id. A Sequence id of
// "B" selects the second sequence, and any other id selects the first. A SpecialToken's ids come
// from the special_tokens entry of that name; ids out of range are skipped, and an entry left with
// none raises. A type_id that is not a number becomes 0.
std::vector<TemplateItem> parse_template(const cJSON* items, const cJSON* specials) {
    std::vector<TemplateItem> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items) {
        const cJSON* sequence = cJSON_GetObjectItem(item, "Sequence");
        const cJSON* special = cJSON_GetObjectItem(item, "SpecialToken");
        TemplateItem made;
        const cJSON* body = sequence != nullptr ? sequence : special;
        const cJSON* type_id = cJSON_GetObjectItem(body, "type_id");
        made.type_id = cJSON_IsNumber(type_id) ? static_cast<int32_t>(type_id->valuedouble) : 0;
        const cJSON* id = cJSON_GetObjectItem(body, "id");
        if (!cJSON_IsString(id)) unsupported_component("post_processor", "TemplateProcessing item without an id");
        if (sequence != nullptr) {
            made.sequence = std::strcmp(id->valuestring, "B") == 0 ? 1 : 0;
        } else {
            const cJSON* entry = cJSON_GetObjectItem(specials, id->valuestring);
            const cJSON* ids = cJSON_GetObjectItem(entry, "ids");
            const cJSON* value = nullptr;
            cJSON_ArrayForEach(value, ids) {
                if (!cJSON_IsNumber(value) || value->valuedouble < 0 || value->valuedouble > 16777215.0) continue;
                made.ids.push_back(static_cast<int32_t>(value->valuedouble));
            }
            if (made.ids.empty()) {
                unsupported_component("post_processor", std::string("TemplateProcessing special token ") + id->valuestring);
            }
        }
        out.push_back(std::move(made));
    }
    return out;
}

// The single layout is CLS, sequence, SEP. The BERT pair gives the second sequence and its SEP
// type id 1. The RoBERTa pair puts two SEPs between the sequences and keeps every type id at 0.
PostProcessor bert_layout(int32_t cls, int32_t sep, bool roberta) {
    PostProcessor p;
    p.single = {TemplateItem{-1, {cls}, 0}, TemplateItem{0, {}, 0}, TemplateItem{-1, {sep}, 0}};
    if (roberta) {
        p.pair = {TemplateItem{-1, {cls}, 0}, TemplateItem{0, {}, 0},  TemplateItem{-1, {sep, sep}, 0},
                  TemplateItem{1, {}, 0},     TemplateItem{-1, {sep}, 0}};
    } else {
        p.pair = {TemplateItem{-1, {cls}, 0}, TemplateItem{0, {}, 0}, TemplateItem{-1, {sep}, 0}, TemplateItem{1, {}, 1},
                  TemplateItem{-1, {sep}, 1}};
    }
    return p;
}

}  // namespace

PostProcessor bert_post_processor(int32_t cls, int32_t sep) { return bert_layout(cls, sep, false); }

// A missing or JSON-null member means no post-processor, shown as nullptr. Type names compare
// without regard to case.
std::unique_ptr<PostProcessor> make_post_processor(const cJSON* json) {
    if (json == nullptr || cJSON_IsNull(json)) return nullptr;
    const char* type = type_of(json);
    if (is(type, "TemplateProcessing")) {
        auto p = std::make_unique<PostProcessor>();
        const cJSON* specials = cJSON_GetObjectItem(json, "special_tokens");
        // Both templates are required: without them every text would encode
        // to nothing (the reference refuses such a file too).
        for (const char* field : {"single", "pair", "special_tokens"}) {
            const cJSON* member = cJSON_GetObjectItem(json, field);
            if (member == nullptr || cJSON_IsNull(member)) missing_field("TemplateProcessing", field);
        }
        p->single = parse_template(cJSON_GetObjectItem(json, "single"), specials);
        p->pair = parse_template(cJSON_GetObjectItem(json, "pair"), specials);
        return p;
    }
    if (is(type, "BertProcessing") || is(type, "RobertaProcessing")) {
        const int32_t cls = token_id(cJSON_GetObjectItem(json, "cls"), "cls");
        const int32_t sep = token_id(cJSON_GetObjectItem(json, "sep"), "sep");
        return std::make_unique<PostProcessor>(bert_layout(cls, sep, is(type, "RobertaProcessing")));
    }
    // ByteLevel adds no special tokens. It only lays out the sequences, the second with type id 1.
    if (is(type, "ByteLevel")) {
        auto p = std::make_unique<PostProcessor>();
        p->single = {TemplateItem{0, {}, 0}};
        p->pair = {TemplateItem{0, {}, 0}, TemplateItem{1, {}, 1}};
        return p;
    }
    // At most one step that adds tokens is kept. Steps that add nothing, or are null, are kept
    // only until such a step appears. For example, [ByteLevel, TemplateProcessing] returns the
    // TemplateProcessing. An empty list returns nullptr, and two adding steps raise.
    if (is(type, "Sequence")) {
        std::unique_ptr<PostProcessor> adding;
        const cJSON* step = nullptr;
        cJSON_ArrayForEach(step, cJSON_GetObjectItem(json, "processors")) {
            std::unique_ptr<PostProcessor> made = make_post_processor(step);
            if (!made || (made->added(false) == 0 && made->added(true) == 0)) {
                if (!adding) adding = std::move(made);
                continue;
            }
            if (adding && (adding->added(false) > 0 || adding->added(true) > 0)) {
                unsupported_component("post_processor", "Sequence of several special-token processors");
            }
            adding = std::move(made);
        }
        return adding;
    }
    // This is also reached with an empty name when "type" is absent, because type_of returns "".
    unsupported_component("post_processor", type);
}

}  // namespace vorel::detail
