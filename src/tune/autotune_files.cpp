/*
 * Builds the names and locations of stored tuning results and supplies the small helpers every
 * search shares. get_cache_key joins several parts into one key: the logical core count, the
 * physical core count and processor name read from a cpuinfo file, the cleaned model name, the
 * runtime's major.minor and the library version. get_cache_path puts that key under the tuning
 * cache root and creates the directories on the way. Result files are read with a size cap and
 * written through a temporary file and a rename. The sample helpers sort with NaN last and pick
 * the 95th percentile or the upper median.
 */
#include "tune/autotune_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <onnxruntime_c_api.h>

#include "frame/cache_root.h"
#include "frame/error.h"
#include "frame/model_files.h"
#include "frame/version.h"

namespace fs = std::filesystem;

namespace vorel::detail {

namespace {

struct CloseFile {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Turns every character of text that appears in chars into an underscore, so "a b(c)" with "
// ()./@" gives "a_b_c_". The '\0' test is needed because strchr also finds the terminator of
// chars, so a NUL inside text would match too.
std::string replace_chars(std::string text, const char* chars) {
    for (char& c : text)
        if (c != '\0' && std::strchr(chars, c) != nullptr) c = '_';
    return text;
}

// Loops because write may store fewer bytes than asked, and each pass moves data past what was
// written. EINTR retries. Any other error returns false, and part of the text may already be
// written.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Keeps only the first two numbers of the version text, so "3.4.5" gives "3.4". Missing or
// unparsable parts stay 0, so null gives "0.0".
std::string runtime_version_piece(const char* version) {
    int major = 0, minor = 0;
    if (version != nullptr) std::sscanf(version, "%d.%d", &major, &minor);
    return std::to_string(major) + "." + std::to_string(minor);
}

// Asks the runtime's API base for its version text. Null when there is no base;
// runtime_version_piece turns null into "0.0".
const char* onnxruntime_version() {
    const OrtApiBase* base = OrtGetApiBase();
    return base != nullptr ? base->GetVersionString() : nullptr;
}

}  // namespace

std::string autotune_cache_dir() { return cache_root(CacheRoot::kTuning); }

int cpu_logical_cores() {
    // sysconf reports -1 when it cannot tell; a thread count needs at least one.
    static const int count = [] {
        // Computed on the first call only and kept in the static, so every later call returns the
        // same count.
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int>(n) : 1;
    }();
    return count;
}

// An unreadable file returns the name "unknown" and the logical count unchanged.
CpuDescription read_cpu_description(const char* cpuinfo_path, int logical_cores) {
    CpuDescription cpu{"unknown", logical_cores};
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(cpuinfo_path, "r"));
    if (!file) return cpu;

    char line[256];
    bool name_seen = false;
    int most_cores = 0;
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        // The name is the text after the first colon, minus one following character, capped at 63
        // characters and cut at the line feed.
        if (!name_seen && std::strncmp(line, "model name", 10) == 0) {
            name_seen = true;  // only the first such line counts, colon or not
            if (const char* colon = std::strchr(line, ':')) {
                const char* start = colon + 1;
                if (*start != '\0') ++start;  // the blank after the colon
                std::string name(start, strnlen(start, 63));
                cpu.name = name.substr(0, name.find('\n'));
            }
        }
        int cores = 0;
        // The spaces in the format match any run of blanks or tabs, so "cpu cores\t: 4" also
        // yields 4. A line whose number does not parse is skipped.
        if (std::strncmp(line, "cpu cores", 9) == 0 && std::sscanf(line, "cpu cores : %d", &cores) == 1)
            most_cores = std::max(most_cores, cores);
    }
    // The largest value over all processor entries wins. A file without a usable "cpu cores" line
    // keeps the logical count.
    if (most_cores > 0) cpu.physical_cores = most_cores;
    return cpu;
}

std::string get_cache_key(const char* model, const char* cpuinfo_path, const char* ort_version) {
    const int logical = cpu_logical_cores();
    const CpuDescription cpu = read_cpu_description(cpuinfo_path, logical);
    // Example: 8 logical and 4 physical cores, name "a b", model "m/x" and runtime "1.2.3" give
    // "8x4_a_b_m_x_ort1.2_v<major>.<minor>". A null model leaves its part empty.
    return std::to_string(logical) + "x" + std::to_string(cpu.physical_cores) + "_" +
           replace_chars(cpu.name, " ()./@") + "_" + replace_chars(model != nullptr ? model : "", " /:\\") +
           "_ort" + runtime_version_piece(ort_version) + "_v" + std::to_string(kVersionMajor) + "." +
           std::to_string(kVersionMinor);
}

std::string get_cache_key(const char* model) {
    // Uses the real processor file and the version of the linked runtime.
    return get_cache_key(model, "/proc/cpuinfo", onnxruntime_version());
}

std::string get_cache_path(const char* model, const std::string& subdirectory) {
    std::string dir = autotune_cache_dir();
    if (!subdirectory.empty()) dir += "/" + subdirectory;
    // Creates the directory on every call, and does nothing when it already exists; a failure
    // throws filesystem_error to the caller.
    fs::create_directories(dir);
    return dir + "/" + get_cache_key(model) + ".json";
}

std::string get_reranker_cache_path(const char* model) {
    // The core count goes into the model text as well as the key prefix. For example, model "r" on
    // 8 cores becomes "r_cores_8" under the "reranker" sub-directory.
    const std::string text = std::string(model != nullptr ? model : "") + "_cores_" + std::to_string(cpu_logical_cores());
    return get_cache_path(text.c_str(), "reranker");
}

void clear_autotune_cache(const char* model, const std::string& subdirectory) noexcept {
    try {
        std::error_code ec;
        // With a model, only that one result file is removed. Building its path may still create
        // the directory.
        if (model != nullptr) {
            fs::remove(get_cache_path(model, subdirectory), ec);
            return;
        }
        std::string dir = autotune_cache_dir();
        if (!subdirectory.empty()) dir += "/" + subdirectory;
        // Without a model, the whole directory or sub-directory is removed recursively. The
        // error_code overloads report failures without throwing. The catch covers throws from
        // building the path.
        if (fs::exists(dir, ec)) fs::remove_all(dir, ec);
    } catch (...) {
        // Deleting results is best effort: a leftover file only costs a re-tune.
    }
}

bool read_result_file(const std::string& path, std::string& text) {
    constexpr uint64_t kMaxResultFileBytes = 64 * 1024;  // written files are a few hundred bytes
    try {
        // Only the library's Error type is turned into false; exceptions of any other type still
        // propagate.
        text = read_file_to_string(path, kMaxResultFileBytes);
        return true;
    } catch (const Error&) {
        return false;
    }
}

bool replace_file_atomically(const std::string& path, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // Each name adds the process id and a counter shared by all threads of the process. O_EXCL
    // turns a name that already exists into EEXIST, and the loop then tries the next counter
    // value, up to 100 times. Any other open error gives up at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // Keep the permissions the caller may have given the old file.
    struct stat old;
    if (::stat(path.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
    // fsync runs before the rename so that the renamed file already holds the data on disk.
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is deleted, so none is left beside path.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

void sort_samples(std::vector<double>& samples) {
    // NaN last: a plain < is no strict weak order once a NaN is present, and
    // std::sort may then run past the ends of the vector.
    std::sort(samples.begin(), samples.end(),
              [](double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); });
}

double percentile95(std::vector<double>& samples) {
    if (samples.empty()) return 0.0;
    sort_samples(samples);
    const std::size_t n = samples.size();
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
    // Examples: n = 10 gives ceil(9.5) = 10, so index 9. n = 20 gives index 18. n = 1 gives index
    // 0. The min keeps the index inside the vector.
    return samples[std::min(n - 1, rank - 1)];
}

double median_sample(std::vector<double>& samples, double none) {
    if (samples.empty()) return none;
    sort_samples(samples);
    // For n = 4 this is index 2, the third smallest sample.
    return samples[samples.size() / 2];
}

int timed_calls_for_mode(vorel_autotune_mode_t mode) { return mode == VOREL_AUTOTUNE_FAST ? 5 : 15; }

const char* search_mode_word(vorel_autotune_mode_t mode) { return mode == VOREL_AUTOTUNE_FAST ? "QUICK" : "FULL"; }

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    // Counts whole nanoseconds and then scales them, so fractions of a millisecond are kept.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) * 1e-6;
}

}  // namespace vorel::detail
