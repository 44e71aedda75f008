// UTF-8 handling and the Unicode character classes the tokenizer pipeline
// needs, on ICU's tables. Text reaching these helpers is valid UTF-8: input
// is sanitised once, on entry to the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorel::detail::utf8 {

inline size_t char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// Decodes the character at pos of valid UTF-8 and moves pos past it.
inline char32_t next(const char* s, size_t& pos) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    const size_t n = char_length(c);
    char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += n;
    return cp;
}

void append(std::string& out, char32_t cp);

bool is_ascii(const char* s, size_t n);

// The text as valid UTF-8: every ill-formed sequence (stray continuation
// bytes, truncated or overlong sequences, surrogates, values past U+10FFFF)
// becomes U+FFFD, one per maximal ill-formed part.
std::string sanitize(const std::string& text);
// Whether sanitize would return the text unchanged.
bool is_valid(const std::string& text);

}  // namespace vorel::detail::utf8

namespace vorel::detail::uni {

bool is_whitespace(char32_t c);        // White_Space property
bool is_punctuation(char32_t c);       // ASCII punctuation or a P* category
bool is_other(char32_t c);             // Cc, Cf or Co
bool is_nonspacing_mark(char32_t c);   // Mn
bool is_combining_mark(char32_t c);    // Mn, Mc or Me
bool is_chinese(char32_t c);           // CJK ideograph blocks
bool is_numeric(char32_t c);           // Nd, Nl, No
bool is_alphanumeric(char32_t c);      // Alphabetic or numeric
bool is_word(char32_t c);              // regular-expression \w

// Full lower-case mapping of one character, appended as UTF-8 (no context:
// a final capital sigma becomes the ordinary small sigma).
void append_lowercase(std::string& out, char32_t c);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(const std::string& text, Form form);

}  // namespace vorel::detail::uni
