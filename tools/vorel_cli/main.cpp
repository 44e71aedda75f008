// vorel: command-line front end of libvorel.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_command.h"
#include "catalogue_tables.h"
#include "embed_commands.h"
#include "sparse_image_commands.h"
#include "rerank_command.h"
#include "select_command.h"
#include "tune_command.h"

namespace {

int usage(std::FILE* out) {
    std::fputs(
        "usage: vorel <command> [options]\n"
        "\n"
        "commands:\n"
        "  version                 print the library version\n"
        "  models [KIND]           print the model catalogues (KIND: text, sparse, image, reranker)\n"
        "  embed [OPTIONS] [TEXT...]\n"
        "                          embed texts (arguments, or one per line on standard input)\n"
        "                          and print one JSON array per text\n"
        "  similarity [OPTIONS] [TEXT...]\n"
        "                          embed texts and print their cosine-similarity matrix\n"
        "  search [OPTIONS] --query TEXT [--query TEXT...] [--top N] [DOCUMENT...]\n"
        "                          rank the documents by cosine similarity to each query\n"
        "                          and print the N best (default 3) with their scores\n"
        "  sparse [OPTIONS] [--top-k N] [--min-weight X] [TEXT...]\n"
        "                          (--top-k: 0 to 1000000, 0 keeps every term)\n"
        "                          sparse term weights, one JSON line of indices and values per text\n"
        "                          (--model N: sparse catalogue row)\n"
        "  image [OPTIONS] [--dim N] PATH...\n"
        "                          embed image files, one JSON array per image\n"
        "                          (--model N: image catalogue row)\n"
        "  rerank [OPTIONS] [--query TEXT] [QUERY] [DOCUMENT...]\n"
        "                          rank documents (arguments, or lines of standard input) by\n"
        "                          relevance to the query; one {\"index\", \"score\"} JSON line\n"
        "                          per document, best first (--model N: reranker catalogue row)\n"
        "  tune text MODEL_CODE [--mode fast|balanced|quality] [--texts FILE]\n"
        "                          tune workers, threads and batch size of a text catalogue model\n"
        "                          already in the model cache; prints one JSON object\n"
        "                          (default mode balanced; --texts: one text per line)\n"
        "  tune rerank|sparse|image MODEL [--mode fast|balanced|quality]\n"
        "                          tune a catalogue reranker, sparse or image model (downloaded\n"
        "                          when missing); prints the unified tuning record as JSON\n"
        "  bench MODEL [--backend onnx|llama.cpp] [--corpus NAME] [--threads N] [--batch-size N]\n"
        "        [--sessions N] [--json]\n"
        "                          benchmark a model directory or GGUF file on a built-in corpus\n"
        "                          (NAME: short, medium, long, very-long, all, multilingual, edge)\n"
        "  bench --compare ONNX_DIR GGUF [--corpus NAME] [--json]\n"
        "                          benchmark an ONNX model and a GGUF model side by side\n"
        "  select DIR [--preset 0-3] [--min-quality Q] [--min-throughput T] [--max-size-mb S]\n"
        "                          choose among the GGUF files below DIR by retrieval quality,\n"
        "                          throughput and size (presets: 0 quality, 1 speed, 2 balanced, 3 size)\n"
        "  select --use-case speed|balanced|quality\n"
        "                          tune the built-in text models (already in the model cache) and\n"
        "                          print the best for the use case\n"
        "\n"
        "model options (one of; default: the default catalogue model):\n"
        "  --model-dir DIR         a directory with model.onnx, tokenizer.json, config.json\n"
        "  --gguf FILE             a GGUF model file\n"
        "  --model N               text catalogue row N (see 'vorel models text')\n"
        "other options:\n"
        "  --format json|f32       embed output: JSON lines (default) or raw little-endian float32\n"
        "  --batch-size N          texts per inference run (1 to 65536)\n"
        "  --threads N             inference threads (1 to 1024)\n"
        "  help                    this text\n",
        out);
    return out == stdout ? 0 : 2;
}

int kind_from_name(const char* name) {
    static const char* const kNames[] = {"text", "sparse", "image", "reranker"};
    for (int k = 0; k < 4; ++k) {
        if (std::strcmp(name, kNames[k]) == 0) return k;
    }
    return -2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_version(stdout);
        return print_catalogues(stdout, -1);
    }
    const std::string command = argv[1];
    if (command == "version" || command == "--version") {
        print_version(stdout);
        return 0;
    }
    if (command == "models") {
        int kind = -1;
        if (argc > 2) {
            kind = kind_from_name(argv[2]);
            if (kind == -2) {
                std::fprintf(stderr, "vorel: unknown model kind '%s'\n", argv[2]);
                return 2;
            }
        }
        return print_catalogues(stdout, kind);
    }
    if (command == "embed") return run_embed(argc - 2, argv + 2);
    if (command == "similarity") return run_similarity(argc - 2, argv + 2);
    if (command == "search") return run_search(argc - 2, argv + 2);
    if (command == "sparse") return run_sparse(argc - 2, argv + 2);
    if (command == "image") return run_image(argc - 2, argv + 2);
    if (command == "rerank") return run_rerank(argc - 2, argv + 2);
    if (command == "tune") return run_tune(argc - 2, argv + 2);
    if (command == "bench") return run_bench(argc - 2, argv + 2);
    if (command == "select") return run_select(argc - 2, argv + 2);
    if (command == "help" || command == "--help" || command == "-h") return usage(stdout);
    std::fprintf(stderr, "vorel: unknown command '%s'\n", argv[1]);
    return usage(stderr);
}
