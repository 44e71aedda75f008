// Pre-tokenizers of tokenizer.json: BertPreTokenizer, Whitespace,
// WhitespaceSplit, Metaspace, ByteLevel, Split, Punctuation, Digits,
// CharDelimiterSplit and Sequence.
#include <strings.h>

#include <algorithm>

#include "tokenizer/json_fields.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/split_pattern.h"
#include "tokenizer/unicode_text.h"

namespace vorel::detail {

namespace {

using json::flag;

// Compares a type name held in a std::string through json::is, so every type check in this file
// goes through the same comparison.
bool is(const std::string& type, const char* name) { return json::is(type.c_str(), name); }

// How delimiter matches are treated when a piece is cut; emit gives each value its meaning.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A byte range [begin, end) of the text; match marks a delimiter, otherwise it is text between
// delimiters. The segments of one piece cover it in order with no gaps.
struct Segment {
    size_t begin, end;
    bool match;
};

// Reads the optional "behavior" string: a missing or non-string member gives the caller's
// fallback, and an unknown name ends in unsupported_component, which never returns.
Behavior behavior_of(const cJSON* json, Behavior fallback) {
    const cJSON* item = cJSON_GetObjectItem(json, "behavior");
    if (!cJSON_IsString(item)) return fallback;
    const std::string name = item->valuestring;
    if (is(name, "Removed")) return Behavior::Removed;
    if (is(name, "Isolated")) return Behavior::Isolated;
    if (is(name, "MergedWithPrevious")) return Behavior::MergedWithPrevious;
    if (is(name, "MergedWithNext")) return Behavior::MergedWithNext;
    if (is(name, "Contiguous")) return Behavior::Contiguous;
    unsupported_component("split behavior", name);
}

// Pieces of one parent from its covering segments, by the delimiter behavior.
void emit(const std::vector<Segment>& segments, Behavior behavior, const Piece& parent, std::vector<Piece>& out) {
    // ranges collects [first, second) spans of the parent's text; previous records whether the
    // segment handled just before was a match, which Contiguous and the two merge behaviors need.
    std::vector<std::pair<size_t, size_t>> ranges;
    bool previous = false;
    switch (behavior) {
        // Every segment, match or not, becomes its own piece.
        case Behavior::Isolated:
            for (const Segment& s : segments) ranges.emplace_back(s.begin, s.end);
            break;
        // Matches are dropped and only the text between them is kept.
        case Behavior::Removed:
            for (const Segment& s : segments) {
                if (!s.match) ranges.emplace_back(s.begin, s.end);
            }
            break;
        // Neighbouring segments of the same kind join, e.g. Digits over "ab12c" gives segments ab,
        // 1, 2, c (each digit a match of its own), and this rejoins them into "ab", "12", "c".
        case Behavior::Contiguous:
            for (size_t i = 0; i < segments.size(); ++i) {
                const Segment& s = segments[i];
                if (i > 0 && s.match == previous) {
                    ranges.back().second = s.end;
                } else {
                    ranges.emplace_back(s.begin, s.end);
                }
                previous = s.match;
            }
            break;
        // A match joins the range before it unless that range was itself a match or there is none.
        // With delimiter "-": "a-b" gives "a-", "b"; "a--b" gives "a-", "-", "b".
        case Behavior::MergedWithPrevious:
            for (const Segment& s : segments) {
                if (s.match && !previous && !ranges.empty()) {
                    ranges.back().second = s.end;
                } else {
                    ranges.emplace_back(s.begin, s.end);
                }
                previous = s.match;
            }
            break;
        // Walks backwards so each match is prepended to the range after it, then reverses the
        // ranges back into text order. With delimiter "-": "a-b" gives "a", "-b".
        case Behavior::MergedWithNext:
            for (size_t i = segments.size(); i-- > 0;) {
                const Segment& s = segments[i];
                if (s.match && !previous && !ranges.empty()) {
                    ranges.back().first = s.begin;
                } else {
                    ranges.emplace_back(s.begin, s.end);
                }
                previous = s.match;
            }
            std::reverse(ranges.begin(), ranges.end());
            break;
    }
    // Empty ranges, such as those from zero-length matches, are skipped. at_origin survives only
    // on a piece that begins where its parent begins, so at most the first piece of an origin
    // piece carries it.
    for (const auto& r : ranges) {
        if (r.second > r.first) out.push_back(Piece{r.first, r.second - r.first, parent.at_origin && r.first == parent.start});
    }
}

// Segments of text[begin, end) where every character that satisfies `pred`
// is a match of its own.
template <typename Pred>
void char_segments(const std::string& text, size_t begin, size_t end, Pred pred, std::vector<Segment>& out) {
    // last is the start of the pending non-matching run; utf8::next advances pos over one whole
    // character whose first byte is at. With a whitespace predicate, "a b" gives [0,1) text, [1,2)
    // match, [2,3) text.
    size_t last = begin;
    for (size_t pos = begin; pos < end;) {
        const size_t at = pos;
        const char32_t c = utf8::next(text.data(), pos);
        if (pred(c)) {
            if (last < at) out.push_back(Segment{last, at, false});
            out.push_back(Segment{at, pos, true});
            last = pos;
        }
    }
    if (last < end) out.push_back(Segment{last, end, false});
}

// Turns the matches of the pattern into covering segments. With invert the roles swap: matched
// ranges count as ordinary text and the gaps as delimiters, so Removed then keeps only what the
// pattern matched.
void pattern_segments(const SplitPattern& pattern, bool invert, const std::string& text, size_t begin, size_t end,
                      std::vector<Segment>& out) {
    std::vector<std::pair<size_t, size_t>> found;
    pattern.find_all(text, begin, end, found);
    size_t last = begin;
    for (const auto& m : found) {
        if (last != m.first) out.push_back(Segment{last, m.first, invert});
        out.push_back(Segment{m.first, m.second, !invert});
        last = m.second;
    }
    if (last != end) out.push_back(Segment{last, end, invert});
}

// A pre-tokenizer that only re-cuts the pieces of an unchanged buffer.
class Splitter : public PreTokenizer {
public:
    // Each input piece is split on its own by the subclass and appended to out, which then
    // replaces the piece list; the text buffer is never touched, so new pieces index the same
    // bytes. segments is cleared and reused per piece.
    void apply(PieceList& list, Scratch&) const override {
        std::vector<Piece> out;
        out.reserve(list.pieces.size() * 2);
        std::vector<Segment> segments;
        for (const Piece& piece : list.pieces) {
            segments.clear();
            split(list.text, piece, segments, out);
        }
        list.pieces.swap(out);
    }

protected:
    virtual void split(const std::string& text, const Piece& piece, std::vector<Segment>& segments,
                       std::vector<Piece>& out) const = 0;
};

// Whitespace ends a word and is dropped; each punctuation character becomes a piece of its own.
// "Hi, you" gives "Hi", ",", "you".
class BertPre final : public Splitter {
    void split(const std::string& text, const Piece& piece, std::vector<Segment>&, std::vector<Piece>& out) const override {
        const size_t end = piece.start + piece.length;
        size_t word = piece.start;
        // Emits the pending word [word, to) when non-empty, keeping at_origin only if it starts
        // where the parent piece does.
        auto flush = [&](size_t to) {
            if (to > word) out.push_back(Piece{word, to - word, piece.at_origin && word == piece.start});
        };
        for (size_t pos = piece.start; pos < end;) {
            const size_t at = pos;
            const char32_t c = utf8::next(text.data(), pos);
            if (uni::is_whitespace(c)) {
                flush(at);
                word = pos;
            } else if (uni::is_punctuation(c)) {
                flush(at);
                out.push_back(Piece{at, pos - at, piece.at_origin && at == piece.start});
                word = pos;
            }
        }
        flush(end);
    }
};

// \w+|[^\w\s]+ runs; whitespace is dropped.
class WhitespacePre final : public Splitter {
    // A change of kind closes the current run; whitespace (kind 0) closes a run without opening
    // one. "ab!? c" gives "ab", "!?", "c".
    void split(const std::string& text, const Piece& piece, std::vector<Segment>&, std::vector<Piece>& out) const override {
        const size_t end = piece.start + piece.length;
        size_t run = piece.start;
        int run_kind = 0;  // 0 none, 1 word, 2 other
        for (size_t pos = piece.start; pos < end;) {
            const size_t at = pos;
            const char32_t c = utf8::next(text.data(), pos);
            const int kind = uni::is_word(c) ? 1 : uni::is_whitespace(c) ? 0 : 2;
            if (kind != run_kind) {
                if (run_kind != 0) out.push_back(Piece{run, at - run, piece.at_origin && run == piece.start});
                run = at;
                run_kind = kind;
            }
        }
        if (run_kind != 0) out.push_back(Piece{run, end - run, piece.at_origin && run == piece.start});
    }
};

// A class template per predicate type, so each lambda passed to char_split gets its own splitter;
// the predicate is tested once per code point.
template <typename Pred>
class CharSplit final : public Splitter {
public:
    CharSplit(Pred pred, Behavior behavior) : pred_(pred), behavior_(behavior) {}

private:
    void split(const std::string& text, const Piece& piece, std::vector<Segment>& segments,
               std::vector<Piece>& out) const override {
        char_segments(text, piece.start, piece.start + piece.length, pred_, segments);
        emit(segments, behavior_, piece, out);
    }
    Pred pred_;
    Behavior behavior_;
};

// Deduces Pred from the lambda so the factory below can pass lambdas directly.
template <typename Pred>
std::unique_ptr<PreTokenizer> char_split(Pred pred, Behavior behavior) {
    return std::make_unique<CharSplit<Pred>>(pred, behavior);
}

// The compiled pattern is held through shared_ptr to const and only read during splitting.
class PatternSplit final : public Splitter {
public:
    PatternSplit(std::shared_ptr<const SplitPattern> pattern, Behavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}

private:
    void split(const std::string& text, const Piece& piece, std::vector<Segment>& segments,
               std::vector<Piece>& out) const override {
        pattern_segments(*pattern_, invert_, text, piece.start, piece.start + piece.length, segments);
        emit(segments, behavior_, piece, out);
    }
    std::shared_ptr<const SplitPattern> pattern_;
    Behavior behavior_;
    bool invert_;
};

class Metaspace final : public PreTokenizer {
public:
    // Only the first UTF-8 character of "replacement" is kept, as both its code point (for
    // splitting) and its bytes (for rewriting); a missing or empty member gives the default
    // replacement.
    explicit Metaspace(const cJSON* json) {
        const cJSON* replacement = cJSON_GetObjectItem(json, "replacement");
        if (cJSON_IsString(replacement) && replacement->valuestring[0] != '\0') {
            const std::string text = replacement->valuestring;
            size_t pos = 0;
            replacement_char_ = utf8::next(text.data(), pos);
            replacement_ = text.substr(0, pos);
        } else {
            replacement_char_ = 0x2581;
            replacement_ = "\xE2\x96\x81";
        }
        // An explicit prepend_scheme wins; without it the older add_prefix_space flag chooses
        // Always (its default, true) or Never.
        const cJSON* scheme = cJSON_GetObjectItem(json, "prepend_scheme");
        if (cJSON_IsString(scheme)) {
            const std::string name = scheme->valuestring;
            if (is(name, "always")) {
                scheme_ = Scheme::Always;
            } else if (is(name, "first")) {
                scheme_ = Scheme::First;
            } else if (is(name, "never")) {
                scheme_ = Scheme::Never;
            } else {
                unsupported_component("Metaspace prepend_scheme", name);
            }
        } else {
            scheme_ = flag(json, "add_prefix_space", true) ? Scheme::Always : Scheme::Never;
        }
        split_ = flag(json, "split", true);
    }

    // The rewritten text and pieces are built in scratch.spare and then swapped into list, so the
    // old buffers become the next call's spare and are cleared there.
    void apply(PieceList& list, Scratch& scratch) const override {
        PieceList& out = scratch.spare;
        out.text.clear();
        out.pieces.clear();
        std::vector<Segment> segments;
        for (const Piece& piece : list.pieces) {
            const size_t base = out.text.size();
            // Spaces become the replacement first, so a leading space counts as one.
            const bool starts_with_replacement =
                (piece.length > 0 && list.text[piece.start] == ' ') ||
                (piece.length >= replacement_.size() && list.text.compare(piece.start, replacement_.size(), replacement_) == 0);
            // With replacement R and scheme Always, "hello world" becomes "Rhello Rworld" without
            // the space, i.e. "RhelloRworld"; " hi" already starts with a space, so it becomes
            // "Rhi" and gets no second R. First prepends only to the piece that begins the input.
            const bool prepend = piece.length > 0 && !starts_with_replacement &&
                                 (scheme_ == Scheme::Always || (scheme_ == Scheme::First && piece.at_origin));
            if (prepend) out.text += replacement_;
            // Each space byte becomes the replacement and every other byte is copied, so
            // multi-byte characters pass through intact; no UTF-8 continuation byte equals a
            // space.
            for (size_t i = piece.start; i < piece.start + piece.length; ++i) {
                if (list.text[i] == ' ') {
                    out.text += replacement_;
                } else {
                    out.text.push_back(list.text[i]);
                }
            }
            const Piece rewritten{base, out.text.size() - base, piece.at_origin};
            // Without splitting, the whole rewritten piece is kept as one piece.
            if (!split_) {
                if (rewritten.length > 0) out.pieces.push_back(rewritten);
                continue;
            }
            segments.clear();
            // Splits at each replacement character and merges it into the following piece, so
            // "RhelloRworld" gives "Rhello" and "Rworld".
            const char32_t mark = replacement_char_;
            char_segments(out.text, rewritten.start, rewritten.start + rewritten.length,
                          [mark](char32_t c) { return c == mark; }, segments);
            emit(segments, Behavior::MergedWithNext, rewritten, out.pieces);
        }
        std::swap(list, out);
    }

private:
    enum class Scheme { Always, First, Never };
    std::string replacement_;
    char32_t replacement_char_ = 0x2581;
    Scheme scheme_ = Scheme::Always;
    bool split_ = true;
};

// Contractions, letter runs, digit runs and other-symbol runs, each with an optional leading
// space, then whitespace. The lookahead leaves the last space of a run to the next word: "a  b"
// splits into "a", " ", " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Printable stand-ins of the 256 byte values, as the byte-level alphabet has them.
const std::vector<std::string>& byte_alphabet() {
    // Printable bytes keep their own code point; every other byte gets 256 plus its position among
    // the non-printable ones, so all 256 strings differ. Byte 0x00 maps to U+0100; space, the 33rd
    // non-printable byte, maps to U+0120.
    static const std::vector<std::string> table = [] {
        std::vector<std::string> t(256);
        int shift = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            utf8::append(t[static_cast<size_t>(b)], printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + shift++));
        }
        return t;
    }();
    return table;
}

class ByteLevel final : public PreTokenizer {
public:
    // Both flags default to true; the regular expression is compiled only when use_regex is set.
    explicit ByteLevel(const cJSON* json)
        : add_prefix_space_(flag(json, "add_prefix_space", true)), use_regex_(flag(json, "use_regex", true)) {
        if (use_regex_) pattern_ = SplitPattern::regex(kByteLevelPattern);
    }

    // Each piece is copied into scratch.buffer, optionally given a leading space, cut by the
    // expression (Isolated keeps every segment), and each byte of each part is replaced by its
    // alphabet string in the new text. The new list then replaces the old one through the spare
    // buffers.
    void apply(PieceList& list, Scratch& scratch) const override {
        const std::vector<std::string>& alphabet = byte_alphabet();
        PieceList& out = scratch.spare;
        out.text.clear();
        out.pieces.clear();
        std::string& work = scratch.buffer;
        std::vector<Segment> segments;
        std::vector<Piece> parts;
        for (const Piece& piece : list.pieces) {
            work.assign(list.text, piece.start, piece.length);
            // The space is added to every piece that lacks one, not just the first: "hello"
            // becomes " hello" before mapping.
            if (add_prefix_space_ && !work.empty() && work[0] != ' ') work.insert(0, 1, ' ');
            parts.clear();
            // Parts index work, not list.text; at_origin is carried so the first part of an origin
            // piece keeps it.
            const Piece whole{0, work.size(), piece.at_origin};
            if (use_regex_) {
                segments.clear();
                pattern_segments(*pattern_, false, work, 0, work.size(), segments);
                emit(segments, Behavior::Isolated, whole, parts);
            } else if (!work.empty()) {
                parts.push_back(whole);
            }
            for (const Piece& part : parts) {
                const size_t base = out.text.size();
                for (size_t i = part.start; i < part.start + part.length; ++i) {
                    // The cast to unsigned char makes bytes 0x80 and above index 128 to 255
                    // instead of going negative.
                    out.text += alphabet[static_cast<unsigned char>(work[i])];
                }
                out.pieces.push_back(Piece{base, out.text.size() - base, part.at_origin});
            }
        }
        std::swap(list, out);
    }

private:
    bool add_prefix_space_, use_regex_;
    std::shared_ptr<const SplitPattern> pattern_;
};

// Runs its steps in order on the same list and scratch, each step seeing the previous step's
// output.
class SequencePre final : public PreTokenizer {
public:
    explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    void apply(PieceList& list, Scratch& scratch) const override {
        for (const auto& step : steps_) step->apply(list, scratch);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

// A missing or null member means no pre-tokenization stage; any type not listed here ends in
// unsupported_component.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const cJSON* json) {
    if (json == nullptr || cJSON_IsNull(json)) return nullptr;
    const std::string type = json::type_of(json);
    if (is(type, "BertPreTokenizer")) return std::make_unique<BertPre>();
    if (is(type, "Whitespace")) return std::make_unique<WhitespacePre>();
    // Each whitespace character is a removed match and the empty gaps between neighbouring ones
    // are skipped, so "a  b" gives "a", "b".
    if (is(type, "WhitespaceSplit")) return char_split([](char32_t c) { return uni::is_whitespace(c); }, Behavior::Removed);
    if (is(type, "Punctuation")) {
        return char_split([](char32_t c) { return uni::is_punctuation(c); }, behavior_of(json, Behavior::Isolated));
    }
    if (is(type, "Digits")) {
        return char_split([](char32_t c) { return uni::is_numeric(c); },
                          flag(json, "individual_digits", false) ? Behavior::Isolated : Behavior::Contiguous);
    }
    // Only the first UTF-8 character of "delimiter" is used; the delimiter itself is dropped.
    if (is(type, "CharDelimiterSplit")) {
        const cJSON* delimiter = cJSON_GetObjectItem(json, "delimiter");
        if (!cJSON_IsString(delimiter) || delimiter->valuestring[0] == '\0') {
            unsupported_component("pre_tokenizer", "CharDelimiterSplit without a delimiter");
        }
        size_t pos = 0;
        const char32_t mark = utf8::next(delimiter->valuestring, pos);
        return char_split([mark](char32_t c) { return c == mark; }, Behavior::Removed);
    }
    // The pattern object holds either "String" (a literal) or "Regex"; when both are present the
    // literal is used. Behavior defaults to Isolated and invert to false.
    if (is(type, "Split")) {
        const cJSON* pattern = cJSON_GetObjectItem(json, "pattern");
        const cJSON* literal = cJSON_GetObjectItem(pattern, "String");
        const cJSON* regex = cJSON_GetObjectItem(pattern, "Regex");
        std::shared_ptr<const SplitPattern> compiled;
        if (cJSON_IsString(literal)) {
            compiled = SplitPattern::literal(literal->valuestring);
        } else if (cJSON_IsString(regex)) {
            compiled = SplitPattern::regex(regex->valuestring);
        } else {
            unsupported_component("pre_tokenizer", "Split without a pattern");
        }
        return std::make_unique<PatternSplit>(compiled, behavior_of(json, Behavior::Isolated), flag(json, "invert", false));
    }
    if (is(type, "Metaspace")) return std::make_unique<Metaspace>(json);
    if (is(type, "ByteLevel")) return std::make_unique<ByteLevel>(json);
    // Each entry of "pretokenizers" is built by calling this function again, so sequences may
    // nest.
    if (is(type, "Sequence")) {
        return std::make_unique<SequencePre>(
            json::sequence<PreTokenizer>(cJSON_GetObjectItem(json, "pretokenizers"), make_pre_tokenizer));
    }
    unsupported_component("pre_tokenizer", type);
}

}  // namespace vorel::detail
