// What every tuning search shares: the result directory, the key that names a
// result file after machine, model and software versions, the processor count
// and the 95th percentile.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

// cache_root(CacheRoot::kTuning): HOME + "/.cache/libvorel/autotune" (HOME
// may be empty), or "./libvorel_autotune_cache" when HOME is unset. Creates
// nothing.
std::string autotune_cache_dir();

// Online processors, read once per process; at least 1.
int cpu_logical_cores();

// Processor name and physical core count as the key uses them.
struct CpuDescription {
    std::string name;    // "unknown" when there is no "model name" line
    int physical_cores;  // largest "cpu cores" value, else the logical count
};
CpuDescription read_cpu_description(const char* cpuinfo_path, int logical_cores);

// "<logical>x<physical>_<cpu>_<model>_ort<major>.<minor>_v<major>.<minor>"
std::string get_cache_key(const char* model);
// The same with another cpuinfo file and runtime version text (for tests).
std::string get_cache_key(const char* model, const char* cpuinfo_path, const char* ort_version);

// Result file of a model, optionally in a sub-directory; creates the directory
// and its parents (throws std::filesystem::filesystem_error when it cannot).
std::string get_cache_path(const char* model, const std::string& subdirectory);
std::string get_reranker_cache_path(const char* model);

// Removes one result file (model given) or a whole result directory (model
// null). Failures are ignored.
void clear_autotune_cache(const char* model, const std::string& subdirectory) noexcept;

// Writes text to a fresh file beside path and renames it over path, so readers
// and a crash mid-write only ever see the old or the new complete file. False
// (path untouched) when any step fails.
bool replace_file_atomically(const std::string& path, const std::string& text);

// Reads a stored result file. False, with text untouched, when the file is
// missing, is not a regular file (a FIFO would block the reader) or is larger
// than any result file the library writes.
bool read_result_file(const std::string& path, std::string& text);

// Sorts samples ascending in place and returns the element at
// min(n - 1, ceil(0.95 n) - 1); 0 for no samples.
double percentile95(std::vector<double>& samples);

// Sorts samples ascending in place (NaN last).
void sort_samples(std::vector<double>& samples);

// Sorts samples and returns the element at index n / 2 (the upper one of the
// middle pair for even n); `none` for no samples.
double median_sample(std::vector<double>& samples, double none);

// Timed calls per configuration of the reranker, sparse and image searches:
// 5 in fast mode, else 15; printed as "QUICK" and "FULL".
int timed_calls_for_mode(vorel_autotune_mode_t mode);
const char* search_mode_word(vorel_autotune_mode_t mode);

// Milliseconds elapsed since start on the monotonic clock.
double milliseconds_since(std::chrono::steady_clock::time_point start);

}  // namespace vorel::detail
