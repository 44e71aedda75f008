// tune_cache.json: the caller's own tuning measurements, one JSON member per
// (hardware, software, model, backend) key.
#pragma once

#include <cstdint>
#include <string>

#include "vorel.h"

namespace vorel::detail {

// 64-bit FNV-1a over the bytes and one trailing zero byte, from the offset
// value 0x14650FB0739D0383 that stored keys were made with.
uint64_t tune_cache_hash(const std::string& bytes) noexcept;

// 16 lowercase hex digits; null records and strings read as "unknown".
std::string tune_cache_key(const vorel_hardware_info_t* hw, const vorel_software_info_t* sw, const char* model,
                           const char* backend);

// The file in the tuning result directory, fixed at the first call.
const std::string& tune_cache_path();

// VOREL_OK with *out filled, or VOREL_ERR_CACHE_MISS (*out untouched).
vorel_status_t load_tune_cache_entry(const std::string& path, const std::string& key, vorel_tune_cache_entry_t& out);

// Read-modify-write of the whole file under an exclusive flock on
// "<path>.lock", so concurrent saves of threads and processes all survive.
// The new text goes to a fresh file in the same directory that is then
// renamed over the old one, so readers and a crash mid-write only ever see the
// old or the new complete file. A file that does not parse is kept as
// "<path>.unreadable-<UTC time>" and the entry starts a fresh file.
// VOREL_ERR_IO when the text cannot be produced, the file exists but cannot be
// read, or it cannot be written.
vorel_status_t save_tune_cache_entry(const std::string& path, const vorel_tune_cache_entry_t& entry);

// VOREL_OK when the file is gone afterwards (also when it never existed).
vorel_status_t remove_tune_cache(const std::string& path) noexcept;

}  // namespace vorel::detail
