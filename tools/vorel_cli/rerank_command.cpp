#include "rerank_command.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli_args.h"
#include "vorel.h"

namespace {

struct RerankArgs {
    std::string model_dir;
    std::string gguf;
    int model = -1;
    int batch_size = 0;
    int threads = 0;
    bool has_query = false;
    std::string query;
    std::vector<std::string> documents;
};

// Returns false (after printing why) on a malformed command line.
bool parse_rerank_args(int argc, char** argv, RerankArgs* args) {
    std::vector<std::string> positional;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value = arg == "--model-dir" || arg == "--gguf" || arg == "--model" ||
                                 arg == "--batch-size" || arg == "--threads" || arg == "--query";
        if (takes_value && i + 1 >= argc) {
            std::fprintf(stderr, "vorel: %s needs a value\n", arg.c_str());
            return false;
        }
        if (arg == "--model-dir") {
            args->model_dir = argv[++i];
        } else if (arg == "--gguf") {
            args->gguf = argv[++i];
        } else if (arg == "--query") {
            args->query = argv[++i];
            args->has_query = true;
        } else if (takes_value) {
            int* target = arg == "--model" ? &args->model : arg == "--batch-size" ? &args->batch_size : &args->threads;
            if (!parse_int_option(arg.c_str(), argv[++i], target)) return false;
        } else if (arg == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            std::fprintf(stderr, "vorel: unknown option '%s'\n", arg.c_str());
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (!args->model_dir.empty() + !args->gguf.empty() + (args->model >= 0) > 1) {
        std::fprintf(stderr, "vorel: give only one of --model-dir, --gguf and --model\n");
        return false;
    }
    auto next = positional.begin();
    if (!args->has_query && next != positional.end()) {
        args->query = *next++;
        args->has_query = true;
    }
    args->documents.assign(next, positional.end());
    if (args->documents.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!args->has_query) {
                args->query = line;
                args->has_query = true;
            } else {
                args->documents.push_back(line);
            }
        }
    }
    if (!args->has_query || args->documents.empty()) {
        std::fprintf(stderr, "vorel: rerank needs a query and at least one document\n");
        return false;
    }
    return true;
}

vorel_reranker* open_reranker(const RerankArgs& args) {
    vorel_reranker_options_t options = vorel_reranker_options_default();
    options.num_threads = args.threads;
    if (args.batch_size > 0) options.batch_size = args.batch_size;
    if (args.model >= 0) options.model = args.model;
    vorel_reranker* handle = nullptr;
    vorel_status_t status;
    if (!args.model_dir.empty()) {
        status = vorel_reranker_create_from_path(args.model_dir.c_str(), &options, &handle);
    } else if (!args.gguf.empty()) {
        status = vorel_reranker_create_from_gguf_path(args.gguf.c_str(), &options, &handle);
    } else {
        status = vorel_reranker_create(&options, &handle);
    }
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: cannot load the reranker: %s: %s\n", vorel_status_message(status),
                     vorel_last_error());
        return nullptr;
    }
    return handle;
}

}  // namespace

int run_rerank(int argc, char** argv) {
    RerankArgs args;
    if (!parse_rerank_args(argc, argv, &args)) return 2;
    vorel_reranker* handle = open_reranker(args);
    if (handle == nullptr) return 1;
    std::vector<const char*> documents;
    for (const auto& d : args.documents) documents.push_back(d.c_str());
    vorel_rerank_results_t results{};
    const vorel_status_t status = vorel_reranker_rerank(handle, args.query.c_str(), documents.data(),
                                                        static_cast<int>(documents.size()), args.batch_size, &results);
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: reranking failed: %s: %s\n", vorel_status_message(status), vorel_last_error());
        vorel_reranker_free(handle);
        return 1;
    }
    for (int k = 0; k < results.count; ++k) {
        std::printf("{\"index\": %d, \"score\": %.9g}\n", results.results[k].index,
                    static_cast<double>(results.results[k].score));
    }
    vorel_rerank_results_free(&results);
    vorel_reranker_free(handle);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
