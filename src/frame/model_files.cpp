/*
 * Reads whole files under a size limit and takes positive integer members out of config.json text
 * with cJSON. read_file_to_string checks the open descriptor with fstat before it reads, so the
 * type and size tests apply to the very file being read. It checks the limit again as each chunk
 * arrives.
 */
#include "frame/model_files.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "frame/error.h"

namespace vorel::detail {

namespace {
// Closes the descriptor on every way out of read_file_to_string, the throws included.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string too_large(uint64_t max_bytes, const std::string& path) {
    return "File too large (limit " + std::to_string(max_bytes) + " bytes): " + path;
}
}  // namespace

std::string read_file_to_string(const std::string& path, uint64_t max_bytes) {
    // Non-blocking open: opening a FIFO without a writer would otherwise wait forever.
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) throw Error(VOREL_ERR_IO, "Cannot open file: " + path);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) throw Error(VOREL_ERR_IO, "Cannot open file: " + path);
    if (!S_ISREG(st.st_mode)) throw Error(VOREL_ERR_IO, "Not a regular file: " + path);
    if (static_cast<uint64_t>(st.st_size) > max_bytes) throw Error(VOREL_ERR_IO, too_large(max_bytes, path));

    std::string content;
    // st_size only sizes the reservation; reading stops at end of file, not after st_size bytes.
    content.reserve(static_cast<size_t>(st.st_size));
    char chunk[1 << 16];
    while (true) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(VOREL_ERR_IO, "Cannot read file: " + path);
        }
        // The file may grow while it is read.
        if (content.size() + static_cast<size_t>(n) > max_bytes) throw Error(VOREL_ERR_IO, too_large(max_bytes, path));
        content.append(chunk, static_cast<size_t>(n));
    }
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

void parse_config_members(const std::string& text, std::initializer_list<ConfigMember> members) {
    // cJSON_Delete frees the parsed tree on every return, so an early return leaks nothing.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
    // A root that is an array or a scalar is treated like text that does not parse.
    if (!root || !cJSON_IsObject(root.get())) return;
    for (const ConfigMember& member : members) take_positive_int(root.get(), member.name, member.out);
}

void parse_config_json(const std::string& text, int32_t* hidden_size, int32_t* max_position_embeddings) {
    parse_config_members(text, {{"hidden_size", hidden_size}, {"max_position_embeddings", max_position_embeddings}});
}

std::string last_path_component(const std::string& path) {
    // Both separators count, so "a\\b/c.onnx" gives "c.onnx"; a path ending in a separator gives
    // the empty string.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace vorel::detail
