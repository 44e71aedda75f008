#include "embed_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli_args.h"
#include "vorel.h"

namespace {

struct EmbedArgs {
    std::string model_dir;
    std::string gguf;
    int model = -1;
    int batch_size = 0;
    int threads = 0;
    bool raw_f32 = false;
    std::vector<std::string> texts;
};

// Returns false (after printing why) on a malformed command line.
bool parse_embed_args(int argc, char** argv, EmbedArgs* args) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorel: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (arg == "--model-dir") {
            if (!(v = value("--model-dir"))) return false;
            args->model_dir = v;
        } else if (arg == "--gguf") {
            if (!(v = value("--gguf"))) return false;
            args->gguf = v;
        } else if (arg == "--model" || arg == "--batch-size" || arg == "--threads") {
            if (!(v = value(arg.c_str()))) return false;
            int* target = arg == "--model" ? &args->model : arg == "--batch-size" ? &args->batch_size : &args->threads;
            if (!parse_int_option(arg.c_str(), v, target)) return false;
        } else if (arg == "--format") {
            if (!(v = value("--format"))) return false;
            if (std::strcmp(v, "f32") == 0) {
                args->raw_f32 = true;
            } else if (std::strcmp(v, "json") != 0) {
                std::fprintf(stderr, "vorel: --format is json or f32, not '%s'\n", v);
                return false;
            }
        } else if (arg == "--") {
            for (++i; i < argc; ++i) args->texts.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            std::fprintf(stderr, "vorel: unknown option '%s'\n", arg.c_str());
            return false;
        } else {
            args->texts.push_back(arg);
        }
    }
    const int sources = !args->model_dir.empty() + !args->gguf.empty() + (args->model >= 0);
    if (sources > 1) {
        std::fprintf(stderr, "vorel: give only one of --model-dir, --gguf and --model\n");
        return false;
    }
    if (args->texts.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) args->texts.push_back(line);
    }
    return true;
}

vorel_text_embedding* open_model(const EmbedArgs& args) {
    vorel_text_options_t options = vorel_text_options_default();
    options.num_threads = args.threads;
    if (args.batch_size > 0) options.batch_size = args.batch_size;
    if (args.model >= 0) options.model = args.model;
    vorel_text_embedding* handle = nullptr;
    vorel_status_t status;
    if (!args.model_dir.empty()) {
        status = vorel_text_embedding_create_from_path(args.model_dir.c_str(), &options, &handle);
    } else if (!args.gguf.empty()) {
        status = vorel_text_embedding_create_from_gguf_path(args.gguf.c_str(), &options, &handle);
    } else {
        status = vorel_text_embedding_create(&options, &handle);
    }
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: cannot load the model: %s: %s\n", vorel_status_message(status),
                     vorel_last_error());
        return nullptr;
    }
    return handle;
}

// Embeds args.texts; prints the library's message and returns false on failure.
bool embed_all(const EmbedArgs& args, vorel_text_embedding** handle_out, vorel_embeddings_t* out) {
    if (args.texts.empty()) {
        std::fprintf(stderr, "vorel: no texts to embed\n");
        return false;
    }
    vorel_text_embedding* handle = open_model(args);
    if (handle == nullptr) return false;
    std::vector<const char*> texts;
    for (const auto& t : args.texts) texts.push_back(t.c_str());
    const vorel_status_t status =
        vorel_text_embedding_embed(handle, texts.data(), static_cast<int>(texts.size()), args.batch_size, out);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: embedding failed: %s: %s\n", vorel_status_message(status), vorel_last_error());
        vorel_text_embedding_free(handle);
        return false;
    }
    *handle_out = handle;
    return true;
}

}  // namespace

int run_embed(int argc, char** argv) {
    EmbedArgs args;
    if (!parse_embed_args(argc, argv, &args)) return 2;
    vorel_text_embedding* handle = nullptr;
    vorel_embeddings_t result{};
    if (!embed_all(args, &handle, &result)) return 1;
    for (int i = 0; i < result.count; ++i) {
        const float* row = result.data + static_cast<size_t>(i) * result.dim;
        if (args.raw_f32) {
            std::fwrite(row, sizeof(float), static_cast<size_t>(result.dim), stdout);
            continue;
        }
        std::fputc('[', stdout);
        for (int j = 0; j < result.dim; ++j) std::printf(j ? ",%.9g" : "%.9g", row[j]);
        std::fputs("]\n", stdout);
    }
    vorel_embeddings_free(&result);
    vorel_text_embedding_free(handle);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_similarity(int argc, char** argv) {
    EmbedArgs args;
    if (!parse_embed_args(argc, argv, &args)) return 2;
    vorel_text_embedding* handle = nullptr;
    vorel_embeddings_t result{};
    if (!embed_all(args, &handle, &result)) return 1;
    std::printf("model: %s, dim %d\n\n", vorel_text_embedding_model_name(handle), result.dim);
    for (int i = 0; i < result.count; ++i) std::printf("  [%d] %s\n", i, args.texts[static_cast<size_t>(i)].c_str());
    std::printf("\ncosine similarity\n      ");
    for (int j = 0; j < result.count; ++j) std::printf("%7s", ("[" + std::to_string(j) + "]").c_str());
    std::printf("\n");
    for (int i = 0; i < result.count; ++i) {
        std::printf("%-6s", ("[" + std::to_string(i) + "]").c_str());
        for (int j = 0; j < result.count; ++j) {
            std::printf("%7.3f", vorel_cosine_similarity(result.data + static_cast<size_t>(i) * result.dim,
                                                         result.data + static_cast<size_t>(j) * result.dim,
                                                         result.dim));
        }
        std::printf("\n");
    }
    vorel_embeddings_free(&result);
    vorel_text_embedding_free(handle);
    return 0;
}

int run_search(int argc, char** argv) {
    std::vector<std::string> queries;
    int top = 3;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--query" || arg == "--top") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorel: %s needs a value\n", arg.c_str());
                return 2;
            }
            if (arg == "--query") {
                queries.emplace_back(argv[++i]);
            } else if (!parse_int_option("--top", argv[++i], &top)) {
                return 2;
            }
        } else if (arg == "--") {
            rest.insert(rest.end(), argv + i, argv + argc);
            break;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (queries.empty()) {
        std::fprintf(stderr, "vorel: search needs at least one --query\n");
        return 2;
    }
    EmbedArgs args;
    if (!parse_embed_args(static_cast<int>(rest.size()), rest.data(), &args)) return 2;
    const size_t docs = args.texts.size();
    if (docs == 0) {
        std::fprintf(stderr, "vorel: no documents to search\n");
        return 2;
    }
    args.texts.insert(args.texts.end(), queries.begin(), queries.end());
    vorel_text_embedding* handle = nullptr;
    vorel_embeddings_t result{};
    if (!embed_all(args, &handle, &result)) return 1;
    const size_t dim = static_cast<size_t>(result.dim);
    std::printf("model: %s, dim %d, %zu documents\n", vorel_text_embedding_model_name(handle), result.dim, docs);
    for (size_t q = 0; q < queries.size(); ++q) {
        const float* query = result.data + (docs + q) * dim;
        std::vector<std::pair<float, size_t>> ranked;
        for (size_t d = 0; d < docs; ++d) {
            ranked.emplace_back(vorel_cosine_similarity(query, result.data + d * dim, result.dim), d);
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::printf("\n%s\n", queries[q].c_str());
        for (size_t r = 0; r < ranked.size() && r < static_cast<size_t>(top); ++r) {
            std::printf("  %6.3f  [%zu] %s\n", ranked[r].first, ranked[r].second, args.texts[ranked[r].second].c_str());
        }
    }
    vorel_embeddings_free(&result);
    vorel_text_embedding_free(handle);
    return 0;
}
