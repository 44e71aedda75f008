// Builds and runs the patterns of Split pre-tokenizers: a literal searched with std::string::find,
// or a PCRE2 expression compiled in UTF mode with Unicode character classes and JIT-compiled when
// PCRE2 allows it. The two factories fill the object, and find_all tells the kinds apart by
// whether code_ is set, matching through one per-thread match-data block. The code unit width must
// be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/split_pattern.h"

#include <pcre2.h>

#include "frame/error.h"
#include "tokenizer/pipeline.h"

namespace vorel::detail {

namespace {

// Lets std::unique_ptr release PCRE2 match data.
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

// An empty literal is accepted; find_all then reports no matches for it.
std::shared_ptr<const SplitPattern> SplitPattern::literal(const std::string& text) {
    std::shared_ptr<SplitPattern> pattern(new SplitPattern());
    pattern->literal_ = text;
    return pattern;
}

std::shared_ptr<const SplitPattern> SplitPattern::regex(const std::string& expression) {
    std::shared_ptr<SplitPattern> pattern(new SplitPattern());
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    // A rejected expression ends in unsupported_component with the expression text, so loading
    // fails.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
    if (code == nullptr) unsupported_component("regular expression", expression);
    pattern->code_ = code;
    // pcre2_jit_compile returns 0 on success; otherwise matching falls back to the interpreter.
    pattern->jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return pattern;
}

SplitPattern::~SplitPattern() {
    if (code_ != nullptr) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

void SplitPattern::find_all(const std::string& text, size_t from, size_t to,
                            std::vector<std::pair<size_t, size_t>>& out) const {
    if (code_ == nullptr) {
        if (literal_.empty()) return;
        // Searching resumes after each match, so matches never overlap, and stops once a match
        // would pass to. Literal "-" in "a--b" gives (1,2) and (2,3).
        for (size_t at = text.find(literal_, from); at != std::string::npos && at + literal_.size() <= to;
             at = text.find(literal_, at + literal_.size())) {
            out.emplace_back(at, at + literal_.size());
        }
        return;
    }
    pcre2_code* code = static_cast<pcre2_code*>(code_);
    // One match-data block per thread, shared by all patterns and rebuilt larger when a pattern
    // has more capture groups, so threads never share it.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
    thread_local uint32_t data_pairs = 0;
    uint32_t pairs = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &pairs);
    if (!data || data_pairs < pairs + 1) {
        data.reset(pcre2_match_data_create(pairs + 1, nullptr));
        if (!data) throw std::bad_alloc();
        data_pairs = pairs + 1;
    }
    const PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t at = from;
    while (at <= to) {
        // Passing to as the subject length hides bytes past the range; PCRE2_NO_UTF_CHECK skips
        // validation, so the text must already be valid UTF-8.
        const int rc = jit_ ? pcre2_jit_match(code, subject, to, at, PCRE2_NO_UTF_CHECK, data.get(), nullptr)
                            : pcre2_match(code, subject, to, at, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) throw Error(VOREL_ERR_ONNX_RUNTIME, "tokenizer.json: regular expression failed on the text");
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const size_t begin = ovector[0], end = ovector[1];
        out.emplace_back(begin, end);
        // After a zero-length match at 3 the search moves to 4, then past any continuation bytes,
        // so the next attempt starts on a character boundary.
        if (end > begin) {
            at = end;
        } else {
            // An empty match: step over one character.
            if (end >= to) break;
            at = end + 1;
            while (at < to && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        }
    }
}

}  // namespace vorel::detail
