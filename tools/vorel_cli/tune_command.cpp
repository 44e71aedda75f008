#include "tune_command.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tune_unified_command.h"
#include "vorel.h"

namespace {

struct TuneArgs {
    std::string model_code;
    vorel_autotune_mode_t mode = VOREL_AUTOTUNE_BALANCED;
    std::string texts_file;
};

bool parse_tune_text_args(int argc, char** argv, TuneArgs* args) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--mode" || arg == "--texts") && i + 1 >= argc) {
            std::fprintf(stderr, "vorel: %s needs a value\n", arg.c_str());
            return false;
        }
        if (arg == "--mode") {
            if (!parse_tune_mode(argv[++i], &args->mode)) return false;
        } else if (arg == "--texts") {
            args->texts_file = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            std::fprintf(stderr, "vorel: unknown option '%s'\n", arg.c_str());
            return false;
        } else if (args->model_code.empty()) {
            args->model_code = arg;
        } else {
            std::fprintf(stderr, "vorel: tune text takes one model code, not also '%s'\n", arg.c_str());
            return false;
        }
    }
    if (args->model_code.empty()) {
        std::fprintf(stderr, "vorel: tune text needs a model code (see 'vorel models text')\n");
        return false;
    }
    return true;
}

// Non-empty lines of the file; false when it cannot be read or has none.
bool read_texts(const std::string& path, std::vector<std::string>* texts) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "vorel: cannot read %s\n", path.c_str());
        return false;
    }
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) texts->push_back(line);
    if (texts->empty()) {
        std::fprintf(stderr, "vorel: %s holds no texts\n", path.c_str());
        return false;
    }
    return true;
}

int run_tune_text(int argc, char** argv) {
    TuneArgs args;
    std::vector<std::string> texts;
    if (!parse_tune_text_args(argc, argv, &args)) return 2;
    if (!args.texts_file.empty() && !read_texts(args.texts_file, &texts)) return 2;

    vorel_tuning_result_t result{};
    vorel_status_t status;
    if (texts.empty()) {
        status = vorel_autotune(args.model_code.c_str(), args.mode, &result);
    } else {
        std::vector<const char*> pointers;
        for (const std::string& t : texts) pointers.push_back(t.c_str());
        status = vorel_autotune_custom(args.model_code.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                                       args.mode, &result);
    }
    if (status != VOREL_OK) {
        std::fprintf(stderr, "vorel: tuning %s failed: %s\n", args.model_code.c_str(), vorel_status_message(status));
        return 1;
    }
    std::printf(
        "{\"workers\": %d, \"threads\": %d, \"batch_size\": %d, \"throughput_docs_sec\": %.9g, "
        "\"latency_ms\": %.9g, \"memory_mb\": %.9g}\n",
        result.workers, result.threads, result.batch_size, result.throughput_docs_sec, result.latency_ms,
        result.memory_mb);
    if (std::fflush(stdout) != 0) return 1;
    if (!(result.throughput_docs_sec > 0)) {
        std::fprintf(stderr,
                     "vorel: nothing could be measured; tuning never downloads, so the model's files must be in "
                     "the model cache first\n");
        return 1;
    }
    return 0;
}

}  // namespace

bool parse_tune_mode(const char* text, vorel_autotune_mode_t* mode) {
    for (vorel_autotune_mode_t m : {VOREL_AUTOTUNE_FAST, VOREL_AUTOTUNE_BALANCED, VOREL_AUTOTUNE_QUALITY}) {
        if (std::strcmp(text, vorel_mode_to_string(m)) == 0) {
            *mode = m;
            return true;
        }
    }
    std::fprintf(stderr, "vorel: --mode takes fast, balanced or quality, not '%s'\n", text);
    return false;
}

int run_tune(int argc, char** argv) {
    if (argc < 1) {
        std::fprintf(stderr, "vorel: tune needs a kind: text, rerank, sparse or image\n");
        return 2;
    }
    if (std::strcmp(argv[0], "text") == 0) return run_tune_text(argc - 1, argv + 1);
    const int unified = run_tune_unified(argv[0], argc - 1, argv + 1);
    if (unified >= 0) return unified;
    std::fprintf(stderr, "vorel: unknown tuning kind '%s' (one of: text, rerank, sparse, image)\n", argv[0]);
    return 2;
}
