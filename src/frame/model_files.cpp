#include "frame/model_files.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "frame/error.h"

namespace vorel::detail {

std::string read_file_to_string(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw Error(VOREL_ERR_IO, "Cannot open file: " + path);
    std::string content;
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, n);
    if (std::ferror(file.get())) throw Error(VOREL_ERR_IO, "Cannot open file: " + path);
    return content;
}

bool is_regular_file(const std::string& path) noexcept {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
void take_positive_int(const cJSON* root, const char* name, int32_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!cJSON_IsNumber(item)) return;
    const double v = item->valuedouble;
    // Values beyond int32 are not meaningful sizes; keep what we had.
    if (v >= 1 && v <= 2147483647.0 && std::isfinite(v)) *out = static_cast<int32_t>(v);
}
}  // namespace

void parse_config_json(const std::string& text, int32_t* hidden_size, int32_t* max_position_embeddings) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return;
    take_positive_int(root.get(), "hidden_size", hidden_size);
    take_positive_int(root.get(), "max_position_embeddings", max_position_embeddings);
}

std::string last_path_component(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace vorel::detail
