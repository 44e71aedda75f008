/*
 * Writes and reads flat result records described by tables of ResultField: a key, a byte offset
 * and an integer flag. A field is reached by adding its offset to the record's address and reading
 * the bytes there as an int32_t or a double, so each table must match its record's layout.
 * format_result_fields writes one key line per field, using the classic locale. read_result_lines
 * fills known keys from "key: value" lines and reports a bad number as false. read_quoted_results
 * reads lines that hold a quoted key and throws on a bad number.
 */
#include "tune/result_store.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace vorel::detail {

namespace {

int32_t& int_at(void* record, const ResultField& field) {
    return *reinterpret_cast<int32_t*>(static_cast<char*>(record) + field.offset);
}

double& double_at(void* record, const ResultField& field) {
    return *reinterpret_cast<double*>(static_cast<char*>(record) + field.offset);
}

void store(void* record, const ResultField& field, double value) {
    if (field.integer) {
        // The conversion truncates toward zero, so 3.9 stores 3. The value must be inside int32
        // range; read_quoted_results checks this before calling.
        int_at(record, field) = static_cast<int32_t>(value);
    } else {
        double_at(record, field) = value;
    }
}

// Blanks, double quotes and commas off both ends.
std::string trim_field(const std::string& text) {
    const char* strip = " \",";
    // Example: "  \"workers\"" gives workers and "4," gives 4. Text made only of blanks, quotes
    // and commas gives "".
    const std::size_t first = text.find_first_not_of(strip);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

bool parse_int_prefix(const std::string& text, int32_t& out) {
    // errno is cleared first because strtol only sets it on overflow. The explicit range check
    // matters where long is wider than 32 bits. Text after the number is ignored, so "4 x" gives
    // 4.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parse_double_prefix(const std::string& text, double& out) {
    char* end = nullptr;
    // Reads only the leading number. Unlike leading_number, strtod follows the C locale's decimal
    // point.
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    out = v;
    return true;
}

// The leading number of text (after blanks), independent of the C locale.
double leading_number(const std::string& text, const char* key) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    // Reading "7}" stops at the brace and gives 7. Text with no leading number is rejected, and so
    // are NaN and infinity.
    if (!(in >> value) || !std::isfinite(value)) {
        throw std::runtime_error(std::string("reranker tuning result: the value of \"") + key + "\" is not a number");
    }
    return value;
}

}  // namespace

std::string format_result_fields(const void* record, const ResultField* fields, std::size_t count) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "{\n";
    for (std::size_t i = 0; i < count; ++i) {
        const ResultField& field = fields[i];
        out << "  \"" << field.key << "\": ";
        // The const_cast only lets the shared accessors be used; the record is read here, never
        // written.
        void* at = const_cast<void*>(record);
        if (field.integer) {
            out << int_at(at, field);
        } else {
            out << double_at(at, field);
        }
        out << (i + 1 < count ? ",\n" : "\n");
    }
    out << "}\n";
    return out.str();
}

bool read_result_lines(const std::string& text, void* record, const ResultField* fields, std::size_t count) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at the first colon keeps any later colons in the value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim_field(line.substr(0, colon));
        const std::string value = trim_field(line.substr(colon + 1));
        for (std::size_t i = 0; i < count; ++i) {
            if (key != fields[i].key) continue;
            const bool ok = fields[i].integer ? parse_int_prefix(value, int_at(record, fields[i]))
                                              : parse_double_prefix(value, double_at(record, fields[i]));
            // Returns at the first bad value; fields before it have already been written.
            if (!ok) return false;
        }
    }
    return true;
}

void read_quoted_results(const std::string& text, void* record, const ResultField* fields, std::size_t count) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        for (std::size_t i = 0; i < count; ++i) {
            const ResultField& field = fields[i];
            const std::string quoted = std::string("\"") + field.key + "\"";
            if (line.find(quoted) == std::string::npos) continue;
            // A line holding the quoted key without ": " right after it, such as "\"workers\":5",
            // stores -1 instead of failing.
            const std::size_t at = line.find(quoted + ": ");
            if (at == std::string::npos) {
                store(record, field, -1);
                continue;
            }
            const double value = leading_number(line.substr(at + quoted.size() + 2), field.key);
            // Truncating a value outside int's range is undefined: refuse it.
            if (field.integer &&
                (value <= static_cast<double>(INT_MIN) - 1 || value >= static_cast<double>(INT_MAX) + 1)) {
                throw std::runtime_error(std::string("reranker tuning result: the value of \"") + field.key +
                                         "\" is out of range");
            }
            store(record, field, value);
        }
    }
}

}  // namespace vorel::detail
