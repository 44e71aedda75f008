// The model options the embedding and reranking commands share: --model-dir,
// --gguf or --model (at most one), --threads and --batch-size.
#pragma once

#include <memory>

#include "cli_options.h"
#include "vorel.h"

// Prints "vorel: WHAT: status text: last error" and returns 1.
int report_failure(const char* what, vorel_status_t status);

// False (after a usage message) when more than one model source is given.
bool one_model_source(const Args& args);

// Copies --threads, --batch-size and --model into an option record.
template <typename Options>
void apply_model_options(const Args& args, Options* options) {
    if (args.given("--threads")) options->num_threads = static_cast<int>(args.integer("--threads"));
    if (args.given("--batch-size")) options->batch_size = static_cast<int>(args.integer("--batch-size"));
    if (args.given("--model")) options->model = static_cast<int>(args.integer("--model"));
}

template <typename T>
struct NotDeduced {
    using type = T;
};

template <typename Handle>
using HandlePtr = std::unique_ptr<Handle, void (*)(Handle*)>;

// Creates the handle the options choose: from --model-dir, --gguf (when the
// kind has GGUF models), else the catalogue. Null (after printing the
// library's message) on failure.
template <typename Handle, typename Options>
HandlePtr<Handle> create_handle(const Args& args, Options* options,
                                vorel_status_t (*from_catalogue)(const Options*, Handle**),
                                vorel_status_t (*from_path)(const char*, const Options*, Handle**),
                                // nullptr for kinds without GGUF models
                                typename NotDeduced<vorel_status_t (*)(const char*, const Options*, Handle**)>::type
                                    from_gguf,
                                void (*release)(Handle*)) {
    apply_model_options(args, options);
    Handle* handle = nullptr;
    vorel_status_t status;
    if (args.given("--model-dir")) {
        status = from_path(args.text("--model-dir").c_str(), options, &handle);
    } else if (from_gguf != nullptr && args.given("--gguf")) {
        status = from_gguf(args.text("--gguf").c_str(), options, &handle);
    } else {
        status = from_catalogue(options, &handle);
    }
    if (status != VOREL_OK) {
        report_failure("cannot load the model", status);
        handle = nullptr;
    }
    return HandlePtr<Handle>(handle, release);
}

// A result record released when it goes out of scope.
struct DenseResult {
    vorel_embeddings_t value{};
    DenseResult() = default;
    DenseResult(const DenseResult&) = delete;
    DenseResult& operator=(const DenseResult&) = delete;
    ~DenseResult() { vorel_embeddings_free(&value); }
};
