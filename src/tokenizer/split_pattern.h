// Patterns of Split pre-tokenizers and Replace normalizers: a literal string
// or a regular expression (PCRE2, Unicode mode).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorel::detail {

class SplitPattern {
public:
    static std::shared_ptr<const SplitPattern> literal(const std::string& text);
    // Raises the "unsupported" load failure when PCRE2 refuses the expression.
    static std::shared_ptr<const SplitPattern> regex(const std::string& expression);
    ~SplitPattern();
    SplitPattern(const SplitPattern&) = delete;
    SplitPattern& operator=(const SplitPattern&) = delete;

    // Appends the [begin, end) byte ranges of the non-overlapping matches in
    // text[from, to), left to right.
    void find_all(const std::string& text, size_t from, size_t to, std::vector<std::pair<size_t, size_t>>& out) const;

private:
    SplitPattern() = default;
    std::string literal_;
    void* code_ = nullptr;  // pcre2_code_8
    bool jit_ = false;
};

}  // namespace vorel::detail
