/*
 * Holds one table of option rows, each naming the commands that accept it, and drives parsing,
 * checking, reading and help from that table alone. parse_command_line filters the rows for one
 * command, matches each word to a row, checks its value with check_value and stores it in Args;
 * only after that can the Args readers be called. The readers look the name up among the same
 * rows, so reading an option the command lacks aborts. print_command_help walks the same filtered
 * rows, which makes the help order the table order.
 */
#include "cli_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "catalogue_tables.h"

namespace {

// A row whose maximum is at or above this prints as "of at least MIN" instead of a closed range.
constexpr double kUnbounded = 1e30;

// name, commands, kind, value name, min, max, choices, fallback, repeatable, help
const OptionRow kOptionRows[] = {
    // Which model: one of the three, default the command's default catalogue model.
    {"--model-dir", "embed similarity search sparse image rerank tokenize", ValueKind::Text, "DIR", 0, 0, nullptr,
     nullptr, false, "a model directory (model.onnx, tokenizer.json, config.json)"},
    {"--gguf", "embed similarity search rerank tokenize", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr, false,
     "a GGUF model file"},
    {"--model", "embed similarity search sparse image rerank tokenize", ValueKind::Integer, "N", 0, kCatalogueRows,
     nullptr, nullptr, false, "catalogue row N (see 'vorel models')"},
    {"--batch-size", "embed similarity search sparse image rerank bench tokenize", ValueKind::Integer, "N", 1, 65536,
     nullptr, nullptr, false, "texts per inference run (without it: the model's own)"},
    {"--threads", "embed similarity search sparse image rerank bench tokenize", ValueKind::Integer, "N", 1, 1024,
     nullptr, nullptr, false, "inference threads (without it: every processor the process may use)"},

    // Input, output and streaming.
    {"--input", "embed similarity search sparse rerank tokenize", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr,
     false, "read the texts from FILE, one per line (default: the arguments, else standard input)"},
    {"--output", "embed sparse rerank", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr, false,
     "write to FILE (through a temporary file renamed into place at the end) instead of standard output"},
    {"--format", "embed", ValueKind::Choice, "FORMAT", 0, 0, "jsonl|json|npy|f32|int8|binary", "jsonl", false,
     "one JSON array per line, one JSON array of arrays, a NumPy .npy file, raw little-endian float32, "
     "raw int8 codes or raw packed sign bits (the row width is printed on standard error)"},
    {"--format", "sparse rerank", ValueKind::Choice, "FORMAT", 0, 0, "jsonl|json", "jsonl", false,
     "one JSON object per line, or one JSON array of them"},
    {"--format", "search", ValueKind::Choice, "FORMAT", 0, 0, "text|json", "text", false,
     "a readable listing, or one JSON object per query"},
    {"--chunk-size", "embed search sparse rerank", ValueKind::Integer, "N", 1, 1048576, nullptr, "1024", false,
     "texts read, embedded and written at a time; memory is bounded by it, not by the input"},
    {"--progress", "embed search sparse rerank", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false,
     "show the progress line even when standard error is not a terminal"},
    {"--no-progress", "embed search sparse rerank", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false,
     "never show the progress line"},

    // search and rerank.
    {"--query", "search", ValueKind::Text, "TEXT", 0, 0, nullptr, nullptr, true, "a query (repeatable)"},
    {"--query", "rerank", ValueKind::Text, "TEXT", 0, 0, nullptr, nullptr, false,
     "the query (default: the first argument, else the first input line)"},
    {"--top", "search", ValueKind::Integer, "N", 1, 1000000, nullptr, "3", false, "results per query"},
    {"--top", "rerank", ValueKind::Integer, "N", 1, 2147483647, nullptr, nullptr, false,
     "with --order score: keep only the N best documents (default: all)"},
    {"--order", "rerank", ValueKind::Choice, "ORDER", 0, 0, "score|input", "score", false,
     "score: best first, written once every document is scored; input: input order, written chunk by chunk"},
    {"--vectors", "search", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr, false,
     "search saved vectors (written by 'vorel embed --format npy') instead of embedding documents"},
    {"--texts", "search", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr, false,
     "with --vectors: the texts of those vectors, one per line (checked against the row count)"},

    // How the text model is used.
    {"--query", "embed tokenize", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false,
     "the texts are queries: put the model's query prompt in front"},
    {"--passage", "embed tokenize", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false,
     "the texts are passages: put the model's passage prompt in front"},
    {"--dim", "embed similarity search", ValueKind::Integer, "N", 1, 65536, nullptr, nullptr, false,
     "keep the first N values of each vector, renormalised (models trained for Matryoshka truncation)"},
    {"--pooling", "embed similarity search", ValueKind::Choice, "POOLING", 0, 0, "cls|mean|max|last",
     nullptr, false, "pool the token vectors this way instead of by the model's own rule (ONNX models)"},
    {"--calibration", "embed", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr, false,
     "with --format int8: per-dimension ranges from these float32 vectors (an .npy file of "
     "'vorel embed --format npy') instead of from the first chunk"},
    {"--ids", "tokenize", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false, "also print the token ids"},

    // sparse and image.
    {"--top-k", "sparse", ValueKind::Integer, "N", 0, 1000000, nullptr, "0", false,
     "keep the N largest weights of each text (0 keeps every term)"},
    {"--min-weight", "sparse", ValueKind::Number, "X", 0, kUnbounded, nullptr, "0", false,
     "drop weights below X (0 keeps every term)"},
    {"--dim", "image", ValueKind::Integer, "N", 0, 65536, nullptr, "0", false,
     "the dimension when the model's config.json has none"},

    // tune, bench and select.
    {"--mode", "tune", ValueKind::Choice, "MODE", 0, 0, "fast|balanced|quality", "balanced", false,
     "how many configurations to measure"},
    {"--texts", "tune", ValueKind::Text, "FILE", 0, 0, nullptr, nullptr, false,
     "tune text: measure on the non-empty lines of FILE instead of the generated corpus"},
    {"--backend", "bench", ValueKind::Choice, "BACKEND", 0, 0, "onnx|llama.cpp", nullptr, false,
     "the runtime (default: llama.cpp for a GGUF file, a .gguf path or any file; else onnx)"},
    {"--corpus", "bench", ValueKind::Choice, "NAME", 0, 0, "short|medium|long|very-long|all|multilingual|edge",
     "all", false, "the built-in corpus to run"},
    {"--sessions", "bench", ValueKind::Integer, "N", 0, 256, nullptr, "0", false,
     "llama.cpp contexts in the pool (0: from --batch-size)"},
    {"--json", "bench", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false, "one JSON object per run"},
    {"--compare", "bench", ValueKind::Flag, nullptr, 0, 0, nullptr, nullptr, false,
     "run an ONNX model directory and a GGUF file side by side"},
    {"--preset", "select", ValueKind::Integer, "N", 0, 3, nullptr, "0", false,
     "weights: 0 quality, 1 speed, 2 balanced, 3 size"},
    {"--min-quality", "select", ValueKind::Number, "Q", 0, 1, nullptr, nullptr, false,
     "leave out models with a lower hit rate"},
    {"--min-throughput", "select", ValueKind::Number, "T", 0, kUnbounded, nullptr, nullptr, false,
     "leave out models slower than T documents per second"},
    {"--max-size-mb", "select", ValueKind::Number, "S", 0, kUnbounded, nullptr, nullptr, false,
     "leave out files larger than S MiB"},
    {"--use-case", "select", ValueKind::Choice, "USE", 0, 0, "speed|balanced|quality", nullptr, false,
     "tune the built-in text models already in the model cache instead of choosing among files"},
};

// Splits the command list on whitespace and compares whole words, so "search" never matches inside
// another command's name.
bool takes(const OptionRow& row, const char* command) {
    std::istringstream words(row.commands);
    for (std::string word; words >> word;) {
        if (word == command) return true;
    }
    return false;
}

// The pointers refer into the static table and stay valid for the whole run. A name may have
// several rows (--format, --query, --top, --dim, --texts), but their command sets do not overlap,
// so each command sees at most one row per name.
std::vector<const OptionRow*> rows_of(const char* command) {
    std::vector<const OptionRow*> rows;
    for (const OptionRow& row : kOptionRows) {
        if (takes(row, command)) rows.push_back(&row);
    }
    return rows;
}

// "jsonl|json" gives {"jsonl", "json"}. Because the piece after the last '|' is always pushed, the
// result is never empty, and a trailing '|' adds an empty choice.
std::vector<std::string> split_choices(const char* choices) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = choices; *p != '\0'; ++p) {
        if (*p == '|') {
            out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    out.push_back(current);
    return out;
}

// "a, b or c"
std::string choice_list(const char* choices) {
    // "score|input" gives "score or input"; "fast|balanced|quality" gives "fast, balanced or
    // quality".
    const std::vector<std::string> all = split_choices(choices);
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) out += i + 1 == all.size() ? " or " : ", ";
        out += all[i];
    }
    return out;
}

// kCatalogueRows (-1) marks a maximum taken from the command's catalogue: its size minus one, so
// with 5 rows --model accepts 0 to 4. A command with ModelKind::None gets a maximum of 0, which
// allows only 0.
double row_max(const OptionRow& row, ModelKind kind) {
    if (row.max != kCatalogueRows) return row.max;
    return kind == ModelKind::None ? 0 : catalogue_size(static_cast<int>(kind)) - 1;
}

// %.15g prints whole bounds without a fraction, so 65536.0 shows as "65536" and 1.0 as "1".
std::string format_bound(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// For --threads this is "from 1 to 1024". For --min-weight, whose maximum is kUnbounded, it is "of
// at least 0".
std::string range_text(const OptionRow& row, ModelKind kind) {
    const double max = row_max(row, kind);
    if (max >= kUnbounded) return "of at least " + format_bound(row.min);
    return "from " + format_bound(row.min) + " to " + format_bound(max);
}

// Checks a value against its row; prints why and returns false when it does not fit.
bool check_value(const OptionRow& row, ModelKind kind, const std::string& value) {
    // Flag and Text values need no check here; flag words never carry a value, because
    // parse_command_line rejects "--flag=x" first.
    switch (row.kind) {
        case ValueKind::Flag:
        case ValueKind::Text:
            return true;
        case ValueKind::Choice: {
            const std::vector<std::string> all = split_choices(row.choices);
            // The match is exact and case-sensitive, so "JSON" is rejected for "jsonl|json".
            if (std::find(all.begin(), all.end(), value) != all.end()) return true;
            usage_error("%s takes %s, not '%s'", row.name, choice_list(row.choices).c_str(), value.c_str());
            return false;
        }
        case ValueKind::Integer:
        case ValueKind::Number: {
            char* end = nullptr;
            // errno is cleared so that an overflow (ERANGE) from strtoll or strtod makes the value
            // malformed instead of being clamped silently.
            errno = 0;
            const char* start = value.c_str();
            double parsed;
            bool well_formed;
            if (row.kind == ValueKind::Integer) {
                // The value must be base 10 and consumed to its end, so "1.5", "12abc" and "0x10"
                // all fail. strtoll still accepts leading blanks and a '+' sign.
                const long long whole = std::strtoll(start, &end, 10);
                // The value is compared as a double. Every bound in the table, up to 2147483647,
                // is exact in a double.
                parsed = static_cast<double>(whole);
                well_formed = end != start && *end == '\0' && errno == 0;
            } else {
                parsed = std::strtod(start, &end);
                // strtod accepts "inf" and "nan"; isfinite rejects them, so a Number value is
                // always a finite value within its range.
                well_formed = end != start && *end == '\0' && errno == 0 && std::isfinite(parsed);
            }
            if (well_formed && parsed >= row.min && parsed <= row_max(row, kind)) return true;
            usage_error("%s takes a number %s, not '%s'", row.name, range_text(row, kind).c_str(), start);
            return false;
        }
    }
    // Reached only by a ValueKind outside the enumerators handled above.
    return false;
}

// "-5" and "-0.5" are texts, not options.
bool looks_like_number(const std::string& word) {
    // Only a single leading '-' followed by a digit or '.' counts, so "-x" and "--5" are still
    // read as options, and "-.5" is text.
    return word.size() > 1 && word[0] == '-' && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

// Levenshtein distance that keeps only two rows, so memory is O(|b|) and time is O(|a|·|b|). After
// the final swap, `previous` holds the last row. Example: "--thread" against "--threads" gives 1
// (one insertion).
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

}  // namespace

// The return value is 2 so that callers can write `return usage_error(...)` to leave with the
// usage-error status.
int usage_error(const char* format, ...) {
    std::fputs("vorel: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    return 2;
}

// Ties keep the earlier candidate, because the update needs a strictly smaller distance. An empty
// candidate list yields "".
std::string nearest_word(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    size_t best_distance = 0;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(word, candidate);
        if (best.empty() || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    // Close means at most a third of the word changed (at least one edit allowed).
    return best_distance <= std::max<size_t>(1, word.size() / 3) ? best : std::string();
}

// Linear search over the command's rows only. A name missing from them means the command's code
// reads an option its table row does not grant, so this aborts instead of returning a default.
const OptionRow& Args::row(const char* name) const {
    for (const OptionRow* row : rows_) {
        if (std::strcmp(row->name, name) == 0) return *row;
    }
    std::fprintf(stderr, "vorel: internal error: %s reads %s, which is not in its option table\n", command_.c_str(),
                 name);
    std::abort();
}

// Same search as row() but without aborting, for code shared between commands that must test for
// an option before reading it.
bool Args::takes(const char* name) const {
    for (const OptionRow* row : rows_) {
        if (std::strcmp(row->name, name) == 0) return true;
    }
    return false;
}

bool Args::given(const char* name) const {
    // Called only for its abort check, so that asking about an option the command cannot take
    // fails loudly instead of reporting false.
    row(name);
    return values_.count(name) != 0;
}

bool Args::flag(const char* name) const { return given(name); }

std::string Args::text(const char* name) const {
    const OptionRow& r = row(name);
    const auto found = values_.find(name);
    // A repeatable option returns its last value here; texts() gives all of them.
    if (found != values_.end()) return found->second.back();
    return r.fallback ? r.fallback : "";
}

const std::vector<std::string>& Args::texts(const char* name) const {
    // The empty vector is static, so the returned reference stays valid after the call.
    static const std::vector<std::string> kNone;
    row(name);
    const auto found = values_.find(name);
    return found == values_.end() ? kNone : found->second;
}

long Args::integer(const char* name) const {
    const std::string value = text(name);
    // The value already passed check_value (or is a table fallback), so strtol needs no error
    // check. An absent option without a fallback reads as 0.
    return value.empty() ? 0 : std::strtol(value.c_str(), nullptr, 10);
}

double Args::number(const char* name) const {
    const std::string value = text(name);
    return value.empty() ? 0 : std::strtod(value.c_str(), nullptr);
}

int parse_command_line(const CommandSpec& command, int argc, char** argv, Args* out) {
    out->command_ = command.name;
    out->rows_ = rows_of(command.name);
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        // After "--", words shorter than two characters (a lone "-"), words not starting with '-',
        // and negative numbers are all positional.
        if (options_done || word.size() < 2 || word[0] != '-' || looks_like_number(word)) {
            out->positional_.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        // Help is honoured wherever it appears before "--"; words after it are not looked at.
        if (word == "-h" || word == "--help") {
            print_command_help(stdout, command);
            return 0;
        }
        // The name ends at the first '=', so in "--query=a=b" the value is "a=b". Without '=', the
        // whole word is the name.
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const OptionRow* row = nullptr;
        for (const OptionRow* candidate : out->rows_) {
            // The first matching row wins. With disjoint command sets there is at most one match
            // anyway.
            if (name == candidate->name && row == nullptr) row = candidate;
        }
        if (row == nullptr) {
            // "--help" is offered as a candidate too, because -h and --help have no table row but
            // should still be suggested for "--hlep".
            std::vector<std::string> names = {"--help"};
            for (const OptionRow* candidate : out->rows_) names.emplace_back(candidate->name);
            const std::string near = nearest_word(name, names);
            usage_error("%s: unknown option '%s'%s%s%s (see 'vorel %s --help')", command.name, name.c_str(),
                        near.empty() ? "" : " (did you mean ", near.c_str(), near.empty() ? "" : "?)", command.name);
            return 2;
        }
        // Flags store "1", so given() and flag() see them in values_.
        std::string value = "1";
        if (row->kind == ValueKind::Flag) {
            if (equals != std::string::npos) return usage_error("%s takes no value", row->name);
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next word is taken as the value even if it starts with '-', so "--query -x"
            // searches for "-x".
            value = argv[++i];
        } else {
            return usage_error("%s needs a value%s%s%s", row->name, row->choices ? " (" : "",
                               row->choices ? choice_list(row->choices).c_str() : "", row->choices ? ")" : "");
        }
        if (!check_value(*row, command.model_kind, value)) return 2;
        std::vector<std::string>& values = out->values_[row->name];
        // For a non-repeatable option a later value replaces an earlier one; a repeatable option
        // appends every value.
        if (!row->repeatable) values.clear();  // the last one given counts
        values.push_back(value);
    }
    // -1 tells the caller to run the command, as distinct from the exit statuses 0 and 2.
    return -1;
}

namespace {

// Prints help text wrapped to the width of a terminal, indented under the option names.
void print_wrapped(std::FILE* out, const std::string& text, size_t indent, size_t width) {
    // The caller has already filled the line up to the indent, either by padding the option name
    // or with a fresh indented line.
    size_t column = indent;
    std::istringstream words(text);
    bool first = true;
    for (std::string word; words >> word;) {
        // The first word on a line is never moved, so a word longer than the width is printed
        // whole and runs past the width.
        if (!first && column + 1 + word.size() > width) {
            std::fprintf(out, "\n%*s", static_cast<int>(indent), "");
            column = indent;
            first = true;
        }
        std::fprintf(out, "%s%s", first ? "" : " ", word.c_str());
        column += word.size() + (first ? 0 : 1);
        first = false;
    }
    std::fputc('\n', out);
}

}  // namespace

void print_command_help(std::FILE* out, const CommandSpec& command) {
    constexpr size_t kIndent = 28;
    constexpr size_t kWidth = 100;
    std::fprintf(out, "usage: vorel %s %s\n\n%s\n", command.name, command.usage, command.summary);
    std::fputs("\noptions:\n", out);
    for (const OptionRow* row : rows_of(command.name)) {
        std::string left = row->name;
        if (row->kind == ValueKind::Choice) {
            left += std::string(" ") + row->choices;
        } else if (row->kind != ValueKind::Flag) {
            left += std::string(" ") + row->value_name;
        }
        std::string help = row->help;
        if (row->kind == ValueKind::Integer || row->kind == ValueKind::Number) {
            // Numeric rows show their range with the command's catalogue size, for example "(from
            // 1 to 1048576, default 1024)" for --chunk-size.
            help += " (" + range_text(*row, command.model_kind);
            help += row->fallback ? std::string(", default ") + row->fallback + ")" : ")";
        } else if (row->fallback) {
            help += std::string(" (default ") + row->fallback + ")";
        }
        // Names that fit are padded to column 28 and the help starts on the same line. A longer
        // left part, such as "--format jsonl|json|npy|f32|int8|binary", goes on its own line, and
        // the help starts on the next line at column 28.
        if (left.size() + 2 < kIndent) {
            std::fprintf(out, "  %-*s", static_cast<int>(kIndent - 2), left.c_str());
        } else {
            std::fprintf(out, "  %s\n%*s", left.c_str(), static_cast<int>(kIndent), "");
        }
        print_wrapped(out, help, kIndent, kWidth);
    }
    // -h and --help have no table row because parse_command_line handles them itself, so they are
    // always listed last.
    std::fprintf(out, "  %-*s%s\n", static_cast<int>(kIndent - 2), "-h, --help", "this help");
}
