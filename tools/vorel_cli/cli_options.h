// The option table of every subcommand and the parser built from it.
//
// Every option is one row of kOptionRows (cli_options.cpp): its name, the
// commands that take it, the kind of value, its range or choices, its default
// and its help text. Parsing, range errors (exit status 2, with the range) and
// each command's --help come from those rows, so adding an option to a command
// is one row plus the line of code that reads it (`args.integer("--dim")`).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

enum class ValueKind {
    Flag,     // no value
    Integer,  // a whole number within [min, max]
    Number,   // a finite number within [min, max]
    Text,     // any text (a path, a query)
    Choice,   // one of the '|'-separated choices
};

// Which catalogue `--model N` indexes for a command (its range is that catalogue's rows).
enum class ModelKind { None = -1, Text = 0, Sparse = 1, Image = 2, Reranker = 3 };

struct OptionRow {
    const char* name;        // "--threads"
    const char* commands;    // the commands taking it, separated by spaces
    ValueKind kind;
    const char* value_name;  // "N", "FILE", ...
    double min;              // Integer and Number ranges
    double max;              // kCatalogueRows: the command's catalogue size - 1
    const char* choices;     // Choice: "jsonl|json|npy|f32"
    const char* fallback;    // the value when the option is absent (nullptr: none)
    bool repeatable;         // Text options that may be given more than once
    const char* help;
};

constexpr double kCatalogueRows = -1.0;

// A subcommand: its name, the positional part of its usage line, a summary,
// the catalogue of its --model option and its entry point.
class Args;
struct CommandSpec {
    const char* name;
    const char* usage;    // "[OPTIONS] [TEXT...]"
    const char* summary;  // one or more lines, shown by --help and in the command list
    ModelKind model_kind;
    int (*run)(const Args& args);
    // Commands that parse their own command line (a program with its own
    // options) take argc/argv as given instead of `run`.
    int (*run_raw)(int argc, char** argv);
};

// The parsed command line of one command. Reading an option the command's
// table does not give it is a programming error and aborts.
class Args {
public:
    const std::string& command() const { return command_; }
    const std::vector<std::string>& positional() const { return positional_; }
    bool takes(const char* name) const;          // the command's table has the option
    bool given(const char* name) const;          // present on the command line
    bool flag(const char* name) const;           // Flag options
    std::string text(const char* name) const;    // Text and Choice (the fallback when absent)
    const std::vector<std::string>& texts(const char* name) const;  // repeatable Text options
    long integer(const char* name) const;        // Integer (the fallback when absent; 0 without one)
    double number(const char* name) const;       // Number (the fallback when absent; 0 without one)

private:
    friend int parse_command_line(const CommandSpec& command, int argc, char** argv, Args* out);
    const OptionRow& row(const char* name) const;
    std::string command_;
    std::vector<std::string> positional_;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<const OptionRow*> rows_;
};

// Parses argv (the words after the command name). Returns -1 when the
// command should run; otherwise the exit status: 0 after printing --help,
// 2 after printing why the command line is wrong.
int parse_command_line(const CommandSpec& command, int argc, char** argv, Args* out);

// The command's usage, summary and options.
void print_command_help(std::FILE* out, const CommandSpec& command);

// The candidate nearest to `word` by edit distance, or "" when none is close.
std::string nearest_word(const std::string& word, const std::vector<std::string>& candidates);

// Prints "vorel: MESSAGE" on stderr and returns 2 (the status of usage errors).
int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
