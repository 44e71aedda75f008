// vorel: command-line front end of libvorel.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_command.h"
#include "catalogue_tables.h"
#include "cli_io.h"
#include "cli_options.h"
#include "embed_commands.h"
#include "rerank_command.h"
#include "select_command.h"
#include "serve_main.h"
#include "sparse_image_commands.h"
#include "tune_command.h"
#include "tokenize_command.h"

namespace {

// Any positional argument is a usage error; otherwise the library version goes to standard output
// and the exit status is 0.
int run_version(const Args& args) {
    if (!args.positional().empty()) return usage_error("version takes no arguments");
    print_version(stdout);
    return 0;
}

// The kind reaches print_catalogues as its position in kKinds, or -1 for all catalogues when no
// kind is given; for example 'vorel models image' passes 2. The loop bound 4 is the size of
// kKinds.
int run_models(const Args& args) {
    static const char* const kKinds[] = {"text", "sparse", "image", "reranker"};
    const std::vector<std::string>& words = args.positional();
    if (words.size() > 1) return usage_error("models takes at most one kind");
    if (words.empty()) return print_catalogues(stdout, -1);
    for (int k = 0; k < 4; ++k) {
        if (words[0] == kKinds[k]) return print_catalogues(stdout, k);
    }
    return usage_error("unknown model kind '%s' (one of: text, sparse, image, reranker)", words[0].c_str());
}

// Declared ahead because kCommands names run_help, while run_help itself needs find_command and
// kCommands defined below.
int run_help(const Args& args);

// name, usage, summary, catalogue of --model, entry point
const CommandSpec kCommands[] = {
    {"embed", "[OPTIONS] [TEXT...]",
     "Embed texts (the arguments, --input FILE, or one per line on standard input), chunk by chunk,\n"
     "writing each chunk's vectors as soon as it is done, in input order.",
     ModelKind::Text, run_embed, nullptr},
    {"similarity", "[OPTIONS] [TEXT...]", "Embed texts and print their cosine-similarity matrix.", ModelKind::Text,
     run_similarity, nullptr},
    {"tokenize", "[OPTIONS] [TEXT...]",
     "Count the tokens of texts as the model embeds them (special tokens, and the prompt of --query or\n"
     "--passage, included) and say which it cuts; one {\"tokens\", \"truncated\"} record per text.",
     ModelKind::Text, run_tokenize, nullptr},
    {"search", "[OPTIONS] --query TEXT [--query TEXT...] [DOCUMENT...]",
     "Rank documents by cosine similarity to each query and print the --top best with their scores.\n"
     "The documents are the arguments, --input FILE or the lines of standard input, embedded chunk by\n"
     "chunk; or vectors saved by 'vorel embed --format npy' (--vectors FILE, with --texts FILE).",
     ModelKind::Text, run_search, nullptr},
    {"sparse", "[OPTIONS] [TEXT...]",
     "Sparse term weights of texts, one {\"indices\", \"values\"} record per text (--model N: sparse\n"
     "catalogue row).",
     ModelKind::Sparse, run_sparse, nullptr},
    {"image", "[OPTIONS] PATH...", "Embed image files, one JSON array per image (--model N: image catalogue row).",
     ModelKind::Image, run_image, nullptr},
    {"rerank", "[OPTIONS] [--query TEXT | QUERY] [DOCUMENT...]",
     "Score documents (arguments, --input FILE or lines of standard input; without a query anywhere,\n"
     "the first line is the query) by relevance to the query; one {\"index\", \"score\"} record per\n"
     "document (--model N: reranker catalogue row).",
     ModelKind::Reranker, run_rerank, nullptr},
    {"tune", "text|rerank|sparse|image MODEL [OPTIONS]",
     "Tune a catalogue model on this machine and print the result as one JSON object. 'tune text'\n"
     "measures workers, threads and batch size of a text model already in the model cache; the other\n"
     "kinds download the model when missing.",
     ModelKind::None, run_tune, nullptr},
    {"bench", "MODEL [OPTIONS] | --compare ONNX_DIR GGUF [OPTIONS]",
     "Benchmark a model directory or GGUF file on a built-in corpus (load time, throughput,\n"
     "latencies), or an ONNX model and a GGUF model side by side.",
     ModelKind::None, run_bench, nullptr},
    {"select", "DIR [OPTIONS] | --use-case USE",
     "Choose among the GGUF files below DIR by retrieval quality, throughput and size; or tune the\n"
     "built-in text models already in the model cache for a use case.",
     ModelKind::None, run_select, nullptr},
    {"models", "[text|sparse|image|reranker]", "Print the built-in model catalogues.", ModelKind::None, run_models,
     nullptr},
    {"version", "", "Print the library version.", ModelKind::None, run_version, nullptr},
    {"help", "[COMMAND]", "Print this list, or a command's options.", ModelKind::None, run_help, nullptr},
    // The HTTP server parses its own options (vorel serve --help lists them).
    {"serve", "[OPTIONS]",
     "Serve embeddings and reranking over HTTP (TEI routes and OpenAI /v1/embeddings), as the\n"
     "vorel-serve program does.",
     ModelKind::None, nullptr, vorel_serve_main},
};

// Exact, case-sensitive match against the table in order; returns null for an unknown name so
// callers can suggest a near one.
const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Only the first line of each summary is listed, cut at its first newline. Names are padded to 11
// columns, so "similarity", at 10 characters, is followed by one space.
void print_usage(std::FILE* out) {
    std::fputs("usage: vorel COMMAND [OPTIONS] [ARGUMENTS]\n\ncommands:\n", out);
    for (const CommandSpec& command : kCommands) {
        const char* summary = command.summary;
        const char* end = std::strchr(summary, '\n');
        // A summary without a newline is used whole.
        std::string first_line(summary, end ? static_cast<size_t>(end - summary) : std::strlen(summary));
        std::fprintf(out, "  %-11s%s\n", command.name, first_line.c_str());
    }
    std::fputs("\nRun 'vorel COMMAND --help' for a command's options.\n", out);
}

// The suggestion comes from nearest_word over all command names; an empty result means nothing is
// close enough, so the message points to 'vorel help' instead.
int unknown_command(const std::string& name) {
    std::vector<std::string> names;
    for (const CommandSpec& command : kCommands) names.emplace_back(command.name);
    const std::string near = nearest_word(name, names);
    if (near.empty()) return usage_error("unknown command '%s' (see 'vorel help')", name.c_str());
    return usage_error("unknown command '%s' (did you mean '%s'?)", name.c_str(), near.c_str());
}

// 'vorel help' alone prints the command list. 'vorel help NAME' prints that command's options, or
// the same unknown-command error that main gives.
int run_help(const Args& args) {
    const std::vector<std::string>& words = args.positional();
    if (words.empty()) {
        print_usage(stdout);
        return 0;
    }
    const CommandSpec* command = find_command(words[0]);
    if (command == nullptr) return unknown_command(words[0]);
    if (command->run_raw != nullptr) {  // a program with its own options prints its own help
        // argv entries must be mutable char pointers, so the name and "--help" are copied into
        // local strings that outlive the call. argv[0] is the command name, just as main passes
        // argv + 1 to such programs.
        std::string name = command->name;
        std::string help = "--help";
        char* argv[] = {&name[0], &help[0], nullptr};
        return command->run_raw(2, argv);
    }
    print_command_help(stdout, *command);
    return 0;
}

}  // namespace

// With no command, or with --help or -h, main prints the command list; --version is an alias for
// the version command. Programs with their own parser get the argument vector starting at the
// command name. For every other command, the words after the name are parsed against its spec.
int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_usage(stdout);
        return 0;
    }
    const std::string name = std::strcmp(argv[1], "--version") == 0 ? "version" : argv[1];
    const CommandSpec* command = find_command(name);
    if (command == nullptr) return unknown_command(name);
    if (command->run_raw != nullptr) return command->run_raw(argc - 1, argv + 1);
    Args args;
    // A non-negative status from parsing ends the program with that status. A negative one means
    // the command runs, and its result is passed through finish_standard_output to give the exit
    // status.
    const int status = parse_command_line(*command, argc - 2, argv + 2, &args);
    if (status >= 0) return status;
    return finish_standard_output(command->run(args));
}
