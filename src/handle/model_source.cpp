#include "handle/model_source.h"

#include <cctype>
#include <cstring>
#include <new>

#include "catalogue/catalogue.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "models/hub.h"

namespace vorel::detail {

CatalogueModel fetch_catalogue_model(vorel_model_kind_t kind, int model, const char* cache_dir, int show_progress,
                                     int offline) {
    const vorel_model_info_t* row = catalogue_row(kind, model);
    const ModelRecord* record = model_record(kind, model);
    if (row == nullptr || record == nullptr) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid model in the options");
    try {
        // One look-up: the download receives the repository and its files.
        return {row, record,
                ensure_model(record->repository, record->file, record->extra_files, get_cache_dir(cache_dir),
                             show_progress != 0, offline != 0)};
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
    if (with_tokenizer) files.tokenizer_json = read_file_to_string(dir + "/tokenizer.json", kMaxTokenizerJsonBytes);
    files.has_tokenizer = with_tokenizer;
    const std::string config_path = dir + "/config.json";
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
    core.load_files(model.dir + "/" + model.row->model_file, with_tokenizer ? model.dir + "/tokenizer.json" : "");
    core.shape = directory_shape(model.dir);
}

void load_directory_model(HandleCore& core, const ModelDirectory& files) {
    core.shape = files.shape;
    core.load_memory(files.model_bytes.data(), files.model_bytes.size(),
                     files.has_tokenizer ? &files.tokenizer_json : nullptr);
}

bool has_gguf_suffix(const char* path, bool ignore_case, bool bare_suffix_counts) noexcept {
    static constexpr char kSuffix[] = ".gguf";
    constexpr size_t kLength = sizeof kSuffix - 1;
    const size_t n = std::strlen(path);
    if (n < kLength || (n == kLength && !bare_suffix_counts)) return false;
    const char* tail = path + n - kLength;
    for (size_t k = 0; k < kLength; ++k) {
        const char c = ignore_case ? static_cast<char>(std::tolower(static_cast<unsigned char>(tail[k]))) : tail[k];
        if (c != kSuffix[k]) return false;
    }
    return true;
}

}  // namespace vorel::detail
