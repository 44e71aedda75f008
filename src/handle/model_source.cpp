/*
 * Turns a caller's model reference into a source kind and fetches or reads the files behind it.
 * resolve_model_source classifies a reference as a GGUF file, a directory or a catalogue row. For
 * a catalogue row, fetch_catalogue_model checks the row and its record, and ensure_record_files
 * downloads anything missing into the cache. load_catalogue_model then loads from the paths in
 * that cache directory. For a directory, read_model_directory reads the files into memory first,
 * and load_directory_model then loads from those bytes.
 */
#include "handle/model_source.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "catalogue/catalogue.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "models/hub.h"

namespace vorel::detail {

std::string ensure_record_files(const ModelRecord& record, const char* cache_dir, bool show_progress, bool offline) {
    // repository_files gives the repository and its file list, and get_cache_dir turns a null or
    // given cache_dir into the cache root that ensure_model fills.
    const RepositoryFiles files = repository_files(record);
    return ensure_model(files.repository, files.files, get_cache_dir(cache_dir), show_progress, offline);
}

std::string ensure_catalogue_model(vorel_model_kind_t kind, int model, const char* cache_dir, bool show_progress,
                                   bool offline) {
    // The catalogue is checked before the row lookup, so an unknown kind gets its own message
    // rather than the row message.
    if (catalogue_of(kind).rows == nullptr) throw Error(VOREL_ERR_DOWNLOAD, "Unknown model type in download manager");
    const ModelRecord* record = model_record(kind, model);
    if (record == nullptr) throw Error(VOREL_ERR_DOWNLOAD, "Unknown model enum: " + std::to_string(model));
    return ensure_record_files(*record, cache_dir, show_progress, offline);
}

CatalogueModel fetch_catalogue_model(vorel_model_kind_t kind, int model, const char* cache_dir, int show_progress,
                                     int offline) {
    const vorel_model_info_t* row = catalogue_row(kind, model);
    const ModelRecord* record = model_record(kind, model);
    // Both the display row and the download record must exist; either missing is an argument
    // error, not the download status ensure_catalogue_model uses.
    if (row == nullptr || record == nullptr) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid model in the options");
    try {
        return {row, record, ensure_record_files(*record, cache_dir, show_progress != 0, offline != 0)};
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // As the exported ensure functions report it.
        throw Error(VOREL_ERR_DOWNLOAD, e.what());
    }
}

ModelDirectory read_model_directory(const std::string& dir, bool with_tokenizer) {
    ModelDirectory files;
    files.model_bytes = read_file_to_string(dir + "/model.onnx");
    // The tokenizer and config reads are capped in size, while model.onnx is read with the call's
    // default.
    if (with_tokenizer) files.tokenizer_json = read_file_to_string(dir + "/tokenizer.json", kMaxTokenizerJsonBytes);
    files.has_tokenizer = with_tokenizer;
    const std::string config_path = dir + "/config.json";
    // A missing config.json is not an error: hidden_size, max_positions and shape keep their zero
    // defaults, and the caller must supply the dimension another way.
    files.has_config = is_regular_file(config_path);
    if (files.has_config) {
        const std::string config = read_file_to_string(config_path, kMaxConfigFileBytes);
        parse_config_json(config, &files.hidden_size, &files.max_positions);
        files.shape = parse_model_shape(config);
    }
    return files;
}

ModelShape directory_shape(const std::string& dir) {
    const std::string config_path = dir + "/config.json";
    return is_regular_file(config_path) ? parse_model_shape(read_file_to_string(config_path, kMaxConfigFileBytes)) : ModelShape{};
}

void load_catalogue_model(HandleCore& core, const CatalogueModel& model, bool with_tokenizer) {
    // When no tokenizer is wanted, an empty path is passed in its place.
    core.load_files(model.dir + "/" + model.row->model_file, with_tokenizer ? model.dir + "/tokenizer.json" : "");
    core.shape = directory_shape(model.dir);
}

void load_directory_model(HandleCore& core, const ModelDirectory& files) {
    core.shape = files.shape;
    core.load_memory(files.model_bytes.data(), files.model_bytes.size(),
                     files.has_tokenizer ? &files.tokenizer_json : nullptr);
}

bool path_is_gguf_file(vorel_model_kind_t kind, const std::string& path) {
    switch (kind) {
        // For text models, any existing regular file counts as GGUF whatever its name, so an
        // existing file never reaches the directory or catalogue checks.
        case VOREL_MODEL_KIND_TEXT: return is_gguf_name(path, GgufName::kTextPath) || is_regular_file(path);
        case VOREL_MODEL_KIND_RERANKER: return is_gguf_name(path, GgufName::kRerankerPath);
        default: return false;
    }
}

ModelSource resolve_model_source(vorel_model_kind_t kind, const char* reference) {
    // A null or empty reference, or a kind with no catalogue, yields source NONE with row -1.
    if (reference == nullptr || reference[0] == '\0' || catalogue_of(kind).rows == nullptr) return {};
    const std::string path = reference;
    if (path_is_gguf_file(kind, path)) return {VOREL_MODEL_SOURCE_GGUF};
    std::error_code ec;
    // The error_code overload makes an unreadable path count as not a directory instead of
    // throwing.
    if (std::filesystem::is_directory(path, ec)) return {VOREL_MODEL_SOURCE_DIRECTORY};
    int row = find_model_by_code(kind, reference);
    // An exact code match wins over a name match, so a reference that equals one row's code and
    // another row's name picks the code's row.
    if (row < 0) row = find_model_by_name_any_case(kind, reference);
    if (row >= 0) return {VOREL_MODEL_SOURCE_CATALOGUE, row};
    return {};
}

}  // namespace vorel::detail
