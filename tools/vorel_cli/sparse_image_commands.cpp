/*
 * Runs the sparse and image commands. run_sparse reads texts from a TextSource through
 * for_each_chunk, embeds each chunk with the sparse model, and writes one JSON record per vector,
 * flushing the sink after each chunk so output appears as it is made. run_image embeds every
 * listed image file in one call and writes the rows as jsonl. SparseResult frees a chunk's library
 * result when the callback returns, and each model handle is freed by its HandlePtr deleter.
 */
#include "sparse_image_commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli_io.h"
#include "model_choice.h"
#include "vector_files.h"
#include "vorel.h"

namespace {

struct SparseResult {
    vorel_sparse_embeddings_t value{};
    SparseResult() = default;
    SparseResult(const SparseResult&) = delete;
    SparseResult& operator=(const SparseResult&) = delete;
    ~SparseResult() { vorel_sparse_embeddings_free(&value); }
};

// A vector with nnz 2 and indices 5 and 9 gives {"indices":[5,9],"values":[...]} with two values;
// nnz 0 gives empty arrays.
std::string sparse_record(const vorel_sparse_vector_t& vector) {
    std::string record = "{\"indices\":[";
    for (int j = 0; j < vector.nnz; ++j) {
        if (j > 0) record += ',';
        record += std::to_string(vector.indices[j]);
    }
    record += "],\"values\":";
    append_float_array(&record, vector.values, vector.nnz);
    record += '}';
    return record;
}

}  // namespace

int run_sparse(const Args& args) {
    if (!one_model_source(args)) return 2;
    vorel_sparse_options_t options = vorel_sparse_options_default();
    // Unlike --threads and --batch-size, these two are read whether given or not, so the values
    // Args returns replace the library defaults.
    options.top_k = static_cast<int>(args.integer("--top-k"));
    options.min_weight = static_cast<float>(args.number("--min-weight"));
    // Passing no GGUF constructor means --gguf is never used to load a sparse model.
    const auto model = create_handle<vorel_sparse_text_embedding>(args, &options, vorel_sparse_text_embedding_create,
                                                                  vorel_sparse_text_embedding_create_from_path,
                                                                  nullptr, vorel_sparse_text_embedding_free);
    if (!model) return 1;
    TextSource source(args, args.positional());
    OutputSink sink(args.text("--output"), false);
    if (!sink.ok()) return sink.report();
    JsonRecords records(&sink, args.text("--format") == "json");
    Progress progress(args, source);
    std::vector<const char*> pointers;
    std::uint64_t done = 0;
    const int status = for_each_chunk(
        args, &source, &progress,
        [&](const std::vector<std::string>& chunk, std::uint64_t) {
            pointers.clear();
            for (const std::string& text : chunk) pointers.push_back(text.c_str());
            SparseResult out;
            const vorel_status_t embedded = vorel_sparse_text_embedding_embed(
                model.get(), pointers.data(), static_cast<int>(pointers.size()), 0, nullptr, &out.value);
            if (embedded != VOREL_OK) return report_failure("embedding failed", embedded);
            for (int i = 0; i < out.value.count; ++i) {
                if (!records.add(sparse_record(out.value.vectors[i]))) return sink.report();
            }
            return sink.flush() ? 0 : sink.report();
        },
        &done);
    if (status != 0) return status;
    // Empty input is reported as an error with status 1, not as a usage error.
    if (done == 0) {
        std::fprintf(stderr, "vorel: no texts to embed\n");
        return 1;
    }
    if (!records.finish() || !sink.commit()) return sink.report();
    progress.finish(done);
    return 0;
}

int run_image(const Args& args) {
    if (!one_model_source(args)) return 2;
    // Image paths come only from the arguments and are checked before the model is loaded.
    if (args.positional().empty()) return usage_error("image needs at least one image path");
    vorel_image_options_t options = vorel_image_options_default();
    options.dim = static_cast<int>(args.integer("--dim"));
    const auto model = create_handle<vorel_image_embedding>(args, &options, vorel_image_embedding_create,
                                                            vorel_image_embedding_create_from_path, nullptr,
                                                            vorel_image_embedding_free);
    if (!model) return 1;
    std::vector<const char*> paths;
    for (const std::string& path : args.positional()) paths.push_back(path.c_str());
    // out owns the embeddings and frees them when run_image returns, after they are written.
    DenseResult out;
    const vorel_status_t status = vorel_image_embedding_embed_files(model.get(), paths.data(),
                                                                    static_cast<int>(paths.size()), 0, &out.value);
    if (status != VOREL_OK) return report_failure("embedding failed", status);
    // The sink is opened with an empty path and the jsonl format fixed; --output and --format are
    // not consulted here.
    OutputSink sink("", false);
    DenseWriter writer(&sink, "jsonl");
    // Evaluation stops at the first failing step, and that failure is reported through the sink.
    if (!writer.rows(out.value.data, out.value.count, out.value.dim) || !writer.finish() || !sink.commit()) {
        return sink.report();
    }
    return 0;
}
