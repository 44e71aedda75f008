// Stored tuning results: one description of a result record (its fields in
// file order) serves to write the file and to read it back. The text and
// reranker result files share the layout "{", one "  \"key\": value" line per
// field, "}"; they keep the readers their files have always been read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorel::detail {

// One number of a result record: its key, where it lives in the record and
// whether it is an int32_t (else a double).
struct ResultField {
    const char* key;
    std::size_t offset;
    bool integer;
};

template <typename Record>
struct ResultLayout {
    const ResultField* fields;
    std::size_t count;
};

// The stored text: integers in decimal, doubles in the default stream format
// (six significant digits), fields in layout order.
std::string format_result_fields(const void* record, const ResultField* fields, std::size_t count);
template <typename Record>
std::string format_result(const Record& record, const ResultLayout<Record>& layout) {
    return format_result_fields(&record, layout.fields, layout.count);
}

// Line reader: per line with a colon, key and value with blanks, double quotes
// and commas stripped from both ends; a known key takes the number at the
// start of its value, other keys are ignored, the last of repeated keys wins.
// False (record partly filled) when a known key's value is no number.
bool read_result_lines(const std::string& text, void* record, const ResultField* fields, std::size_t count);
template <typename Record>
bool read_result_lines(const std::string& text, Record& record, const ResultLayout<Record>& layout) {
    return read_result_lines(text, &record, layout.fields, layout.count);
}

// Quoted-key reader: a line holding "\"key\"" takes the number after the first
// "\"key\": ", or -1 when that exact text is missing. Throws std::runtime_error
// when the text there is no finite number, or an integer field's is out of range.
void read_quoted_results(const std::string& text, void* record, const ResultField* fields, std::size_t count);
template <typename Record>
void read_quoted_results(const std::string& text, Record& record, const ResultLayout<Record>& layout) {
    read_quoted_results(text, &record, layout.fields, layout.count);
}

}  // namespace vorel::detail
