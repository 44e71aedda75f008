#include "sparse_image_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli_args.h"
#include "vorel.h"

namespace {

// The options both commands share, plus the ones of each command.
struct Args {
    std::string model_dir;
    int model = -1;
    int batch_size = 0;
    int threads = 0;
    int top_k = 0;
    float min_weight = 0.0f;
    int dim = 0;
    std::vector<std::string> inputs;
};

enum class Kind { Int, Float, Text };

struct Option {
    const char* name;
    Kind kind;
    void* target;
};

// Prints why and returns false when the value is malformed or out of range.
bool store(const Option& o, const char* value) {
    char* end = nullptr;
    errno = 0;
    switch (o.kind) {
        case Kind::Text:
            *static_cast<std::string*>(o.target) = value;
            return true;
        case Kind::Int:
            return parse_int_option(o.name, value, static_cast<int*>(o.target));
        case Kind::Float: {
            const float v = std::strtof(value, &end);
            if (end != value && *end == '\0' && errno == 0) {
                *static_cast<float*>(o.target) = v;
                return true;
            }
            std::fprintf(stderr, "vorel: %s takes a number, not '%s'\n", o.name, value);
            return false;
        }
    }
    return false;
}

// Returns false (after printing why) on a malformed command line.
bool parse(int argc, char** argv, const std::vector<Option>& options, Args* args) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) args->inputs.emplace_back(argv[i]);
            break;
        }
        if (arg.rfind("--", 0) != 0) {
            args->inputs.push_back(arg);
            continue;
        }
        const Option* match = nullptr;
        for (const auto& o : options) match = arg == o.name ? &o : match;
        if (match == nullptr) {
            std::fprintf(stderr, "vorel: unknown option '%s'\n", arg.c_str());
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vorel: %s needs a value\n", match->name);
            return false;
        }
        if (!store(*match, argv[++i])) return false;
    }
    if (!args->model_dir.empty() && args->model >= 0) {
        std::fprintf(stderr, "vorel: give only one of --model-dir and --model\n");
        return false;
    }
    return true;
}

std::vector<Option> common_options(Args* a) {
    return {{"--model-dir", Kind::Text, &a->model_dir},
            {"--model", Kind::Int, &a->model},
            {"--batch-size", Kind::Int, &a->batch_size},
            {"--threads", Kind::Int, &a->threads}};
}

int report(const char* what, vorel_status_t status) {
    std::fprintf(stderr, "vorel: %s: %s: %s\n", what, vorel_status_message(status), vorel_last_error());
    return 1;
}

void print_floats(const float* v, int n) {
    for (int j = 0; j < n; ++j) std::printf(j ? ",%.9g" : "%.9g", v[j]);
}

}  // namespace

int run_sparse(int argc, char** argv) {
    Args args;
    std::vector<Option> options = common_options(&args);
    options.push_back({"--top-k", Kind::Int, &args.top_k});
    options.push_back({"--min-weight", Kind::Float, &args.min_weight});
    if (!parse(argc, argv, options, &args)) return 2;
    if (args.inputs.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) args.inputs.push_back(line);
    }
    if (args.inputs.empty()) {
        std::fprintf(stderr, "vorel: no texts to embed\n");
        return 1;
    }

    vorel_sparse_options_t o = vorel_sparse_options_default();
    o.num_threads = args.threads;
    o.batch_size = args.batch_size;
    o.top_k = args.top_k;
    o.min_weight = args.min_weight;
    if (args.model >= 0) o.model = args.model;
    vorel_sparse_text_embedding* handle = nullptr;
    const vorel_status_t created = args.model_dir.empty()
                                       ? vorel_sparse_text_embedding_create(&o, &handle)
                                       : vorel_sparse_text_embedding_create_from_path(args.model_dir.c_str(), &o,
                                                                                      &handle);
    if (created != VOREL_OK) return report("cannot load the model", created);

    std::vector<const char*> texts;
    for (const auto& t : args.inputs) texts.push_back(t.c_str());
    vorel_sparse_embeddings_t result{};
    const vorel_status_t status = vorel_sparse_text_embedding_embed(handle, texts.data(),
                                                                    static_cast<int>(texts.size()), 0, nullptr,
                                                                    &result);
    vorel_sparse_text_embedding_free(handle);
    if (status != VOREL_OK) return report("embedding failed", status);
    for (int i = 0; i < result.count; ++i) {
        const vorel_sparse_vector_t& v = result.vectors[i];
        std::fputs("{\"indices\":[", stdout);
        for (int j = 0; j < v.nnz; ++j) std::printf(j ? ",%d" : "%d", v.indices[j]);
        std::fputs("],\"values\":[", stdout);
        print_floats(v.values, v.nnz);
        std::fputs("]}\n", stdout);
    }
    vorel_sparse_embeddings_free(&result);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_image(int argc, char** argv) {
    Args args;
    std::vector<Option> options = common_options(&args);
    options.push_back({"--dim", Kind::Int, &args.dim});
    if (!parse(argc, argv, options, &args)) return 2;
    if (args.inputs.empty()) {
        std::fprintf(stderr, "vorel: image needs at least one image path\n");
        return 2;
    }

    vorel_image_options_t o = vorel_image_options_default();
    o.num_threads = args.threads;
    o.batch_size = args.batch_size;
    o.dim = args.dim;
    if (args.model >= 0) o.model = args.model;
    vorel_image_embedding* handle = nullptr;
    const vorel_status_t created =
        args.model_dir.empty() ? vorel_image_embedding_create(&o, &handle)
                               : vorel_image_embedding_create_from_path(args.model_dir.c_str(), &o, &handle);
    if (created != VOREL_OK) return report("cannot load the model", created);

    std::vector<const char*> paths;
    for (const auto& p : args.inputs) paths.push_back(p.c_str());
    vorel_embeddings_t result{};
    const vorel_status_t status =
        vorel_image_embedding_embed_files(handle, paths.data(), static_cast<int>(paths.size()), 0, &result);
    vorel_image_embedding_free(handle);
    if (status != VOREL_OK) return report("embedding failed", status);
    for (int i = 0; i < result.count; ++i) {
        std::fputc('[', stdout);
        print_floats(result.data + static_cast<size_t>(i) * result.dim, result.dim);
        std::fputs("]\n", stdout);
    }
    vorel_embeddings_free(&result);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
