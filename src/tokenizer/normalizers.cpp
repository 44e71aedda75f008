// Normalizers of tokenizer.json: BertNormalizer, Lowercase, NFC/NFD/NFKC/NFKD,
// Strip, StripAccents, Replace, Prepend, Precompiled and Sequence.
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <strings.h>

#include <cstring>

#include "frame/error.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/split_pattern.h"
#include "tokenizer/unicode_text.h"

namespace vorel::detail {

// Both helpers always throw, so callers such as make_normalizer end on them without a return.
void unsupported_component(const std::string& stage, const std::string& type) {
    throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: unsupported " + stage + " \"" + type + "\"");
}

void missing_field(const std::string& where, const std::string& field) {
    throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: " + where + " has no \"" + field + "\"");
}

// Counting stops at the first entry over the limit, so an oversized list raises without being
// walked to its end. cJSON_ArrayForEach walks the children of an object or an array alike.
void json::require_table_size(const cJSON* list, const char* what) {
    size_t entries = 0;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        if (++entries > kMaxTableEntries) {
            throw Error(VOREL_ERR_ONNX_RUNTIME, std::string("tokenizer.json: more than ") +
                                                    std::to_string(kMaxTableEntries) + " " + what +
                                                    " entries (the most this library reads)");
        }
    }
}

namespace {

using json::flag;

std::string string_or(const cJSON* json, const char* key, const char* fallback) {
    const cJSON* item = cJSON_GetObjectItem(json, key);
    return cJSON_IsString(item) ? item->valuestring : fallback;
}

// Rebuilds text character by character; `emit` appends the replacement of one.
template <typename Emit>
void map_chars(std::string& text, Scratch* unused, Emit emit) {
    (void)unused;
    // The text is rebuilt into a fresh string and swapped in, so emit never reads text that is
    // partly rewritten.
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) emit(out, utf8::next(text.data(), pos));
    text.swap(out);
}

class BertNormalizer final : public Normalizer {
public:
    // Every flag defaults to true. strip_accents defaults to the lowercase value, so a config that
    // lowercases without naming strip_accents also strips accents.
    explicit BertNormalizer(const cJSON* json)
        : clean_text_(flag(json, "clean_text", true)),
          chinese_(flag(json, "handle_chinese_chars", true)),
          lowercase_(flag(json, "lowercase", true)),
          strip_accents_(flag(json, "strip_accents", lowercase_)) {}

    void apply(std::string& text) const override {
        // The ASCII path compacts in place: kept never exceeds i, so writes never overtake reads.
        // Tab, LF and CR become spaces, other control bytes and DEL are dropped, and A–Z are
        // lowered. Chinese characters cannot occur here.
        if (utf8::is_ascii(text.data(), text.size())) {
            size_t kept = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                char c = text[i];
                if (clean_text_) {
                    if (c == '\t' || c == '\n' || c == '\r') {
                        c = ' ';
                    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                        continue;
                    }
                }
                if (lowercase_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                text[kept++] = c;
            }
            text.resize(kept);
            return;
        }
        std::string out;
        out.reserve(text.size() + 8);
        for (size_t pos = 0; pos < text.size();) {
            const char32_t c = utf8::next(text.data(), pos);
            if (clean_text_) {
                // Drops NUL, U+FFFD and characters of the "other" categories. Tab, LF and CR are
                // spared so that the whitespace test below turns them into spaces.
                if (c == 0 || c == 0xFFFD || (c != '\t' && c != '\n' && c != '\r' && uni::is_other(c))) continue;
                if (uni::is_whitespace(c)) {
                    out.push_back(' ');
                    continue;
                }
            }
            // Spaces on both sides let a later split take each Chinese character as its own piece.
            if (chinese_ && uni::is_chinese(c)) {
                out.push_back(' ');
                utf8::append(out, c);
                out.push_back(' ');
            } else {
                utf8::append(out, c);
            }
        }
        // NFD splits accented letters into a base and marks, and the marks are then dropped. For
        // example, é becomes e followed by U+0301, which leaves e. This runs before lowercasing.
        if (strip_accents_) {
            out = uni::normalize(out, uni::Form::NFD);
            map_chars(out, nullptr, [](std::string& o, char32_t c) {
                if (!uni::is_nonspacing_mark(c)) utf8::append(o, c);
            });
        }
        // append_lowercase may write more or fewer bytes than the input character, which is why
        // the text is rebuilt rather than changed in place.
        if (lowercase_) map_chars(out, nullptr, [](std::string& o, char32_t c) { uni::append_lowercase(o, c); });
        text.swap(out);
    }

private:
    bool clean_text_, chinese_, lowercase_, strip_accents_;
};

class Lowercase final : public Normalizer {
public:
    void apply(std::string& text) const override {
        // ASCII text is lowered in place, since its length cannot change.
        if (utf8::is_ascii(text.data(), text.size())) {
            for (char& c : text) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
            return;
        }
        map_chars(text, nullptr, [](std::string& o, char32_t c) { uni::append_lowercase(o, c); });
    }
};

class UnicodeForm final : public Normalizer {
public:
    explicit UnicodeForm(uni::Form form) : form_(form) {}
    void apply(std::string& text) const override { text = uni::normalize(text, form_); }

private:
    uni::Form form_;
};

class StripAccents final : public Normalizer {
public:
    void apply(std::string& text) const override {
        // Only marks already present as separate code points are removed. No decomposition happens
        // here, so a precomposed letter keeps its accent.
        if (utf8::is_ascii(text.data(), text.size())) return;
        map_chars(text, nullptr, [](std::string& o, char32_t c) {
            if (!uni::is_combining_mark(c)) utf8::append(o, c);
        });
    }
};

class Strip final : public Normalizer {
public:
    // Both sides default to stripped.
    explicit Strip(const cJSON* json) : left_(flag(json, "strip_left", true)), right_(flag(json, "strip_right", true)) {}
    void apply(std::string& text) const override {
        size_t begin = 0, end = text.size();
        if (left_) {
            while (begin < end) {
                size_t pos = begin;
                if (!uni::is_whitespace(utf8::next(text.data(), pos))) break;
                begin = pos;
            }
        }
        if (right_) {
            while (end > begin) {
                // Steps back to the lead byte of the last character, never past begin. Text made
                // only of whitespace ends up empty.
                size_t start = end - 1;
                while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
                size_t pos = start;
                if (!uni::is_whitespace(utf8::next(text.data(), pos))) break;
                end = start;
            }
        }
        text = text.substr(begin, end - begin);
    }

private:
    bool left_, right_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    void apply(std::string& text) const override {
        // Empty text stays empty, so the prefix never stands alone.
        if (!text.empty()) text.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

class Replace final : public Normalizer {
public:
    // content defaults to "", so a Replace without it deletes every match. The pattern object
    // holds either a "String" literal or a "Regex".
    explicit Replace(const cJSON* json) : content_(string_or(json, "content", "")) {
        const cJSON* pattern = cJSON_GetObjectItem(json, "pattern");
        const cJSON* literal = cJSON_GetObjectItem(pattern, "String");
        const cJSON* regex = cJSON_GetObjectItem(pattern, "Regex");
        if (cJSON_IsString(literal)) {
            pattern_ = SplitPattern::literal(literal->valuestring);
        } else if (cJSON_IsString(regex)) {
            pattern_ = SplitPattern::regex(regex->valuestring);
        } else {
            unsupported_component("normalizer", "Replace without a pattern");
        }
    }
    void apply(std::string& text) const override {
        std::vector<std::pair<size_t, size_t>> found;
        // Matches are taken as ordered byte ranges [first, second). The text between them is
        // copied unchanged, and each match is replaced by content_.
        pattern_->find_all(text, 0, text.size(), found);
        if (found.empty()) return;
        std::string out;
        size_t last = 0;
        for (const auto& m : found) {
            out.append(text, last, m.first - last);
            out += content_;
            last = m.second;
        }
        out.append(text, last, std::string::npos);
        text.swap(out);
    }

private:
    std::shared_ptr<const SplitPattern> pattern_;
    std::string content_;
};

// Each alphabet character adds 6 bits, and a byte is emitted whenever 8 or more are pending.
// Decoding stops at '=' and skips characters outside the alphabet, such as line breaks. Four
// characters give 24 bits and 3 bytes; two characters give 12 bits, one byte, and 4 unused bits.
// Only the pending low bits are read, so bits shifted out of the top do not matter.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const size_t value = alphabet.find(c);
        if (value == std::string::npos) continue;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// SentencePiece's compiled character map: a double-array trie (darts-clone
// units) from UTF-8 keys to offsets of NUL-terminated replacements.
class Precompiled final : public Normalizer {
public:
    // The blob is a 4-byte little-endian trie size in bytes, then that many bytes of little-endian
    // 32-bit units, then the replacement strings. The size must be a multiple of 4 and fit in the
    // blob. Four zero bytes give an empty trie, which makes apply do nothing.
    explicit Precompiled(const std::string& blob) {
        if (blob.size() < 4) unsupported_component("normalizer", "Precompiled with a truncated character map");
        uint32_t trie_bytes = 0;
        for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[static_cast<size_t>(i)]);
        if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
            unsupported_component("normalizer", "Precompiled with a truncated character map");
        }
        units_.resize(trie_bytes / 4);
        for (size_t i = 0; i < units_.size(); ++i) {
            uint32_t unit = 0;
            for (int b = 3; b >= 0; --b) unit = (unit << 8) | static_cast<unsigned char>(blob[4 + i * 4 + static_cast<size_t>(b)]);
            units_[i] = unit;
        }
        normalized_ = blob.substr(4 + trie_bytes);
        if (units_.empty()) return;
        // Each ASCII byte's mapping is worked out once, for the single-byte fast path in apply.
        for (int c = 0; c < 128; ++c) {
            const char byte = static_cast<char>(c);
            grapheme(&byte, 1, ascii_[c]);
            ascii_changes_[c] = ascii_[c] != std::string(1, byte);
        }
    }

    void apply(std::string& text) const override {
        if (units_.empty()) return;
        const bool ascii = utf8::is_ascii(text.data(), text.size());
        // A CR is kept out of the fast path because CR LF forms one grapheme and must be looked up
        // as two bytes.
        if (ascii && text.find('\r') == std::string::npos) {
            // Every grapheme is one byte: the map of each byte, known in advance.
            size_t first = 0;
            while (first < text.size() && !ascii_changes_[static_cast<unsigned char>(text[first])]) ++first;
            if (first == text.size()) return;
            std::string out(text, 0, first);
            out.reserve(text.size());
            for (size_t i = first; i < text.size(); ++i) out += ascii_[static_cast<unsigned char>(text[i])];
            text.swap(out);
            return;
        }
        std::string out;
        out.reserve(text.size());
        if (ascii) {
            for (size_t i = 0; i < text.size();) {
                // In ASCII text, CR LF is the only grapheme longer than one byte.
                const size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
                grapheme(text.data() + i, length, out);
                i += length;
            }
        } else {
            // Non-ASCII text is cut into grapheme clusters by an ICU character break iterator over
            // the UTF-8 bytes, and each cluster is mapped.
            UErrorCode status = U_ZERO_ERROR;
            UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
            UBreakIterator* it = breaker();
            ubrk_setUText(it, utext, &status);
            // One check covers both calls, because ICU functions do nothing when handed a status
            // that already failed. The UText is closed before the throw.
            if (U_FAILURE(status)) {
                utext_close(utext);
                throw Error(VOREL_ERR_ONNX_RUNTIME, "Unicode grapheme segmentation failed");
            }
            int32_t start = ubrk_first(it);
            for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
                grapheme(text.data() + start, static_cast<size_t>(end - start), out);
            }
            utext_close(utext);
        }
        text.swap(out);
    }

private:
    static UBreakIterator* breaker() {
        // Each thread has its own iterator, opened on first use with the root locale, so
        // concurrent apply calls never share one. setUText rebinds it to each text.
        thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> it;
        if (!it) {
            UErrorCode status = U_ZERO_ERROR;
            it.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
            if (U_FAILURE(status) || !it) throw Error(VOREL_ERR_ONNX_RUNTIME, "Unicode grapheme segmentation failed");
        }
        return it.get();
    }

    // A grapheme shorter than 6 bytes is first looked up whole. Otherwise, or on a miss, each
    // UTF-8 character is looked up alone and copied unchanged when no key matches. The length is
    // clamped to the bytes left, so a bad lead byte cannot overrun.
    void grapheme(const char* g, size_t length, std::string& out) const {
        if (length < 6 && transform(g, length, out)) return;
        for (size_t pos = 0; pos < length;) {
            const size_t n = std::min(utf8::char_length(static_cast<unsigned char>(g[pos])), length - pos);
            if (!transform(g + pos, n, out)) out.append(g + pos, n);
            pos += n;
        }
    }

    // Appends the replacement of the shortest key that prefixes the chunk.
    bool transform(const char* chunk, size_t length, std::string& out) const {
        // Starts from the root's offset, then for each byte XORs it into the node and requires the
        // unit's label, its low byte with bit 31 clear, to equal it. When bit 8 is set, the unit
        // at the next node gives, in its low 31 bits, where the replacement starts in normalized_;
        // the replacement runs to the next NUL. A zero byte or an index out of range ends the
        // lookup without a match.
        size_t node = 0;
        node ^= offset(units_[0]);
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(chunk[i]);
            if (c == 0) return false;
            node ^= c;
            if (node >= units_.size()) return false;
            const uint32_t unit = units_[node];
            if ((unit & ((1u << 31) | 0xFFu)) != c) return false;
            node ^= offset(unit);
            if (node >= units_.size()) return false;
            if ((unit >> 8) & 1u) {
                const size_t at = units_[node] & ((1u << 31) - 1);
                if (at >= normalized_.size()) return false;
                const size_t end = normalized_.find('\0', at);
                out.append(normalized_, at, (end == std::string::npos ? normalized_.size() : end) - at);
                return true;
            }
        }
        return false;
    }

    // The offset is the upper 22 bits, shifted left by 8 when bit 9 is set. For example, a value
    // of 3 gives 768 with bit 9 set and 3 without.
    static size_t offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

    std::vector<uint32_t> units_;
    std::string normalized_;
    std::string ascii_[128];  // what each ASCII byte on its own becomes
    // These start false, so they read as unchanged when the trie is empty.
    bool ascii_changes_[128] = {};
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    // Steps run in order, and each sees the text left by the one before.
    void apply(std::string& text) const override {
        for (const auto& step : steps_) step->apply(text);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

// Type names compare without regard to case. A Precompiled without a string map gets four zero
// bytes and does nothing. Null entries in a Sequence are dropped, and unknown types raise.
std::unique_ptr<Normalizer> make_normalizer(const cJSON* json) {
    if (json == nullptr || cJSON_IsNull(json)) return nullptr;
    const char* type = json::type_of(json);
    auto is = [type](const char* name) { return json::is(type, name); };
    if (is("BertNormalizer")) return std::make_unique<BertNormalizer>(json);
    if (is("Lowercase")) return std::make_unique<Lowercase>();
    if (is("NFC")) return std::make_unique<UnicodeForm>(uni::Form::NFC);
    if (is("NFD")) return std::make_unique<UnicodeForm>(uni::Form::NFD);
    if (is("NFKC")) return std::make_unique<UnicodeForm>(uni::Form::NFKC);
    if (is("NFKD")) return std::make_unique<UnicodeForm>(uni::Form::NFKD);
    if (is("StripAccents")) return std::make_unique<StripAccents>();
    if (is("Strip")) return std::make_unique<Strip>(json);
    if (is("Replace")) return std::make_unique<Replace>(json);
    if (is("Prepend")) return std::make_unique<Prepend>(string_or(json, "prepend", ""));
    if (is("Precompiled")) {
        const cJSON* map = cJSON_GetObjectItem(json, "precompiled_charsmap");
        return std::make_unique<Precompiled>(cJSON_IsString(map) ? base64_decode(map->valuestring) : std::string(4, '\0'));
    }
    if (is("Sequence")) {
        return std::make_unique<SequenceNormalizer>(
            json::sequence<Normalizer>(cJSON_GetObjectItem(json, "normalizers"), make_normalizer));
    }
    unsupported_component("normalizer", type);
}

}  // namespace vorel::detail
