/*
 * Implements the UTF-8 and Unicode helpers on ICU: byte-level UTF-8 encoding, validation and
 * repair, character-class tests, one-character lower-casing and normalisation. sanitize repairs
 * text with the same well_formed check that is_valid uses, so a text is_valid accepts comes back
 * from sanitize unchanged. The class tests answer ASCII from fixed ranges and ask ICU only above
 * 0x7F, and several also limit ICU's answer by the Unicode version in which a character was
 * assigned. normalize works through UTF-16 because ICU's normaliser does, and skips that round
 * trip for ASCII or already normalised text.
 */
#include "tokenizer/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <vector>

#include "frame/error.h"

namespace vorel::detail::utf8 {

// Encodes one code point in 1 to 4 bytes by the UTF-8 bit layout; for example U+00E9 takes the
// two-byte branch: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ORs every byte together: the result stays below 0x80 only when no byte has its high bit set, and
// an empty range counts as ASCII.
bool is_ascii(const char* s, size_t n) {
    unsigned char any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(s[i]);
    return any < 0x80;
}

namespace {

// Length of the well-formed sequence at pos (Unicode table 3-7), or 0 with
// `bad` set to the length of the maximal ill-formed part to replace.
size_t well_formed(const unsigned char* s, size_t n, size_t pos, size_t& bad) {
    const unsigned char c = s[pos];
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0 and C1 (overlong two-byte forms), F5 to FF and stray continuation bytes 80 to
    // BF all fall to the last branch as one-byte ill-formed parts.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // Only the first continuation byte gets a narrowed range: after E0 it excludes overlong
        // forms, after ED surrogates, after F0 overlong forms and after F4 values past U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        // A sequence cut off by the end of the text is one ill-formed part of the bytes present;
        // for example a final E0 A0 gives bad = 2 and so a single U+FFFD.
        if (pos + i >= n) {
            bad = i;
            return 0;
        }
        const unsigned char t = s[pos + i];
        const unsigned char tlo = i == 1 ? lo : 0x80, thi = i == 1 ? hi : 0xBF;
        // The out-of-range byte is left out of the bad part, so the caller examines it again as a
        // new start: E0 80 gives bad = 1 here, then 80 is a stray continuation byte, two U+FFFD in
        // all.
        if (t < tlo || t > thi) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

// Length of the well-formed prefix of the text.
size_t valid_prefix(const std::string& text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t pos = 0;
    size_t bad = 0;
    while (pos < n) {
        if (s[pos] < 0x80) {
            ++pos;
            continue;
        }
        const size_t len = well_formed(s, n, pos, bad);
        // Stops at the first ill-formed byte, so pos is the offset where sanitize has to begin
        // repairing.
        if (len == 0) break;
        pos += len;
    }
    return pos;
}

}  // namespace

bool is_valid(const std::string& text) { return valid_prefix(text) == text.size(); }

std::string sanitize(const std::string& text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t pos = valid_prefix(text);
    size_t bad = 0;
    // Fully well-formed text is returned as it is; otherwise the valid prefix is copied in one
    // step and only the rest is scanned byte by byte.
    if (pos == n) return text;
    std::string out(text, 0, pos);
    while (pos < n) {
        if (s[pos] < 0x80) {
            out.push_back(static_cast<char>(s[pos++]));
            continue;
        }
        const size_t len = well_formed(s, n, pos, bad);
        if (len > 0) {
            out.append(text, pos, len);
            pos += len;
        } else {
            // U+FFFD in UTF-8, one per maximal ill-formed part, after which the bad bytes counted
            // by well_formed are skipped.
            out += "\xEF\xBF\xBD";
            pos += bad;
        }
    }
    return out;
}

}  // namespace vorel::detail::utf8

namespace vorel::detail::uni {

namespace {

// Character classes some reference pipelines take from tables of an older
// Unicode version: a character assigned later does not belong to them.
bool assigned_by(char32_t c, uint8_t major) {
    // u_charAge gives the version in which the character was first assigned; only the major number
    // is compared, so 8 admits anything assigned in an 8.x version or earlier.
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    return age[0] <= major;
}

}  // namespace

bool is_whitespace(char32_t c) {
    // Space plus tab, line feed, vertical tab, form feed and carriage return (0x09 to 0x0D).
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_punctuation(char32_t c) {
    // Every printable ASCII character that is neither letter nor digit, including symbols such as
    // $, + and ~; above ASCII only ICU's punctuation test counts, limited by age.
    if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                         (c >= 0x7B && c <= 0x7E);
    return u_ispunct(static_cast<UChar32>(c)) && assigned_by(c, 8);
}

bool is_other(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    // Control and private-use characters count whatever their age; format characters only when
    // assigned by version 8.
    if (type == U_CONTROL_CHAR || type == U_PRIVATE_USE_CHAR) return true;
    return type == U_FORMAT_CHAR && assigned_by(c, 8);
}

bool is_nonspacing_mark(char32_t c) {
    // No nonspacing mark lies below U+0300, so those code points skip the ICU lookups.
    if (c < 0x300) return false;
    return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK && assigned_by(c, 9);
}

bool is_combining_mark(char32_t c) {
    if (c < 0x300) return false;
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK) &&
           assigned_by(c, 9);
}

bool is_chinese(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
    // c | 0x20 folds an ASCII capital onto its small letter ('A' 0x41 becomes 'a' 0x61), so one
    // range test covers both cases.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_word(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
    const UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
    // Beyond the Alphabetic and Join_Control properties, the category test admits marks, decimal
    // digits and connector punctuation, but not the other number categories is_numeric accepts.
    const int8_t type = u_charType(u);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK ||
           type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        // ASCII capitals move by 32 to their small letters without calling ICU.
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // Two UTF-16 units hold any one code point, a supplementary one as a surrogate pair.
    UChar source[2];
    int32_t source_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF32(source, 2, &source_length, reinterpret_cast<const UChar32*>(&c), 1, &status);
    // A full lower-case mapping can grow one character into several (U+0130 becomes i plus a
    // combining dot), hence room for eight units; any failure, including one from the conversion
    // carried in status, appends the character unchanged.
    UChar lowered[8];
    const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) {
        utf8::append(out, c);
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 cp;
        U16_NEXT(lowered, i, length, cp);
        utf8::append(out, static_cast<char32_t>(cp));
    }
}

std::string normalize(const std::string& text, Form form) {
    // ASCII text is unchanged by all four forms, so it skips the UTF-16 round trip.
    if (utf8::is_ascii(text.data(), text.size())) return text;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = form == Form::NFC    ? unorm2_getNFCInstance(&status)
                                     : form == Form::NFD  ? unorm2_getNFDInstance(&status)
                                     : form == Form::NFKC ? unorm2_getNFKCInstance(&status)
                                                          : unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) throw Error(VOREL_ERR_ONNX_RUNTIME, "Unicode normalisation data is unavailable");
    int32_t wide_length = 0;
    // Preflight with a null buffer to learn the UTF-16 length; the overflow status it sets is
    // cleared before the real conversion.
    u_strFromUTF8(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), &status);
    status = U_ZERO_ERROR;
    // One unit beyond the length leaves room for the terminator ICU writes.
    std::vector<UChar> wide(static_cast<size_t>(wide_length) + 1);
    u_strFromUTF8(wide.data(), wide_length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    // quickCheck answers YES only when the text is surely in this form already; MAYBE or NO go on
    // to the full normalisation.
    if (unorm2_quickCheck(normalizer, wide.data(), wide_length, &status) == UNORM_YES && U_SUCCESS(status)) {
        return text;
    }
    status = U_ZERO_ERROR;
    // The first call only measures the normalised length, as with the conversion above.
    const int32_t needed = unorm2_normalize(normalizer, wide.data(), wide_length, nullptr, 0, &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> normal(static_cast<size_t>(needed) + 1);
    unorm2_normalize(normalizer, wide.data(), wide_length, normal.data(), needed + 1, &status);
    if (U_FAILURE(status)) throw Error(VOREL_ERR_ONNX_RUNTIME, "Unicode normalisation failed");
    int32_t out_length = 0;
    // The UTF-8 result is measured first and then written into a string of exactly that size.
    u_strToUTF8(nullptr, 0, &out_length, normal.data(), needed, &status);
    status = U_ZERO_ERROR;
    std::string out(static_cast<size_t>(out_length), '\0');
    u_strToUTF8(out.data(), out_length, nullptr, normal.data(), needed, &status);
    return out;
}

}  // namespace vorel::detail::uni
