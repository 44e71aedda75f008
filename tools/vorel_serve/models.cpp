/*
 * Creates the library handles for the text embedding model, the reranker and the sparse model from
 * the parsed command-line options. Each loader starts from the library's default option record and
 * adds the shared thread, cache and offline settings. It then picks a source: a GGUF reference, a
 * directory, or a catalogue row found by catalogue_row. A non-OK status becomes a
 * std::runtime_error through fail. On success the handle moves into the output's unique_ptr, and
 * the model's id and limits are read from it.
 */
#include "models.h"

#include <strings.h>

#include <cstdlib>
#include <stdexcept>

namespace vorel_serve {

namespace {

// The message is what, then the status text, then the library's last error detail when that is not
// empty.
[[noreturn]] void fail(const std::string& what, vorel_status_t status) {
    const char* detail = vorel_last_error();
    throw std::runtime_error(what + ": " + vorel_status_message(status) + (detail[0] ? std::string(": ") + detail : ""));
}

// Row of a catalogue by its number, model name (any case) or hub code; -1 when none.
int catalogue_row(const std::string& name,
                  vorel_status_t (*list)(const vorel_model_info_t**, int*)) {
    const vorel_model_info_t* rows = nullptr;
    int count = 0;
    // When the catalogue cannot be listed, the name counts as not found.
    if (list(&rows, &count) != VOREL_OK) return -1;
    char* end = nullptr;
    const long number = std::strtol(name.c_str(), &end, 10);
    // A name made only of digits is taken as a row and never matched by name: with 5 rows "3"
    // gives 3 and "7" gives -1. The empty check is needed because strtol on "" also leaves end at
    // the terminator.
    if (!name.empty() && *end == '\0') return number >= 0 && number < count ? static_cast<int>(number) : -1;
    for (int i = 0; i < count; ++i) {
        // Model names compare case-insensitively, hub codes exactly.
        if (strcasecmp(rows[i].model_name, name.c_str()) == 0 || name == rows[i].model_code) return i;
    }
    return -1;
}

// The settings every option record takes from the command line.
template <typename Options>
Options with_serve_settings(Options options, const ServeOptions& o) {
    options.num_threads = o.threads;
    // An empty cache directory becomes nullptr so the library uses its own default; otherwise the
    // pointer borrows o's string.
    options.cache_dir = o.cache_dir.empty() ? nullptr : o.cache_dir.c_str();
    options.offline = o.offline;
    return options;
}

}  // namespace

void load_text_model(const ServeOptions& o, TextModel& out) {
    vorel_text_options_t options = with_serve_settings(vorel_text_options_default(), o);
    options.llama_pool = o.llama_pool;
    vorel_text_embedding* handle = nullptr;
    vorel_status_t status;
    if (!o.gguf.empty()) {
        char* path = nullptr;
        // The resolved path is a library-allocated string, released right after the create call
        // whatever its status.
        status = vorel_resolve_gguf_path(o.gguf.c_str(), options.cache_dir, o.offline, &path);
        if (status != VOREL_OK) fail("cannot find GGUF model " + o.gguf, status);
        status = vorel_text_embedding_create_from_gguf_path(path, &options, &handle);
        vorel_free_string(path);
        out.gguf = true;
    } else if (!o.model_dir.empty()) {
        status = vorel_text_embedding_create_from_path(o.model_dir.c_str(), &options, &handle);
        // Whether a directory holds a GGUF model is asked of the library rather than guessed from
        // file names.
        out.gguf = vorel_model_source(VOREL_MODEL_KIND_TEXT, o.model_dir.c_str(), nullptr) == VOREL_MODEL_SOURCE_GGUF;
    } else {
        const int row = catalogue_row(o.model, vorel_list_text_models);
        if (row < 0) throw std::runtime_error("no text model named " + o.model + " in the catalogue");
        // The option record takes the catalogue row number.
        options.model = row;
        status = vorel_text_embedding_create(&options, &handle);
    }
    if (status != VOREL_OK) fail("cannot load the text embedding model", status);
    // Ownership is taken only after the status check, so the deleter sees only a created handle.
    out.handle.reset(handle);
    out.id = vorel_text_embedding_model_name(handle);
    out.dim = vorel_text_embedding_dim(handle);
    out.max_length = vorel_text_embedding_max_length(handle);
    out.query_prompt = vorel_text_embedding_prompt(handle, VOREL_TEXT_INPUT_QUERY);
    out.passage_prompt = vorel_text_embedding_prompt(handle, VOREL_TEXT_INPUT_PASSAGE);
}

void load_rerank_model(const ServeOptions& o, RerankModel& out) {
    vorel_reranker_options_t options = with_serve_settings(vorel_reranker_options_default(), o);
    vorel_reranker* handle = nullptr;
    vorel_status_t status;
    if (!o.reranker_dir.empty()) {
        status = vorel_reranker_create_from_path(o.reranker_dir.c_str(), &options, &handle);
    } else {
        const int row = catalogue_row(o.reranker, vorel_list_reranker_models);
        if (row >= 0) {
            options.model = row;
            status = vorel_reranker_create(&options, &handle);
        } else {
            // A reranker name not found in the catalogue is passed on as a GGUF path.
            status = vorel_reranker_create_from_gguf_path(o.reranker.c_str(), &options, &handle);
        }
    }
    if (status != VOREL_OK) fail("cannot load the reranker", status);
    out.handle.reset(handle);
    out.id = vorel_reranker_model_name(handle);
    out.max_length = vorel_reranker_max_length(handle);
}

void load_sparse_model(const ServeOptions& o, SparseModel& out) {
    vorel_sparse_options_t options = with_serve_settings(vorel_sparse_options_default(), o);
    vorel_sparse_text_embedding* handle = nullptr;
    vorel_status_t status;
    if (!o.sparse_dir.empty()) {
        status = vorel_sparse_text_embedding_create_from_path(o.sparse_dir.c_str(), &options, &handle);
    } else {
        const int row = catalogue_row(o.sparse, vorel_list_sparse_models);
        if (row < 0) throw std::runtime_error("no sparse model named " + o.sparse + " in the catalogue");
        options.model = row;
        status = vorel_sparse_text_embedding_create(&options, &handle);
    }
    if (status != VOREL_OK) fail("cannot load the sparse model", status);
    out.handle.reset(handle);
    out.id = vorel_sparse_text_embedding_model_name(handle);
    out.max_length = vorel_sparse_text_embedding_max_length(handle);
}

}  // namespace vorel_serve
