// Advisory file locks between processes, and the sweep of temporary files that
// dead processes left behind.
#pragma once

#include <string>

namespace vorel::detail {

// An exclusive flock(2) on a lock file (created when missing, never removed:
// removing it would let a later process lock a different file of the same
// name). Each FileLock opens its own descriptor, so it also excludes other
// threads of this process.
class FileLock {
public:
    // Blocks until the lock is held. Throws Error(VOREL_ERR_IO) naming the
    // path and the system's reason when the lock file cannot be opened. On a
    // file system without flock support the object holds nothing (held()
    // false) and the caller goes on unguarded.
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const noexcept { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// True for names of the form "<name>.tmp.<pid>.<n>", the private temporary
// files of replace_file_atomically and of earlier downloads; *pid gets <pid>.
bool parse_private_temp_name(const std::string& name, long* pid) noexcept;

// Removes the private temporary files directly inside dir whose process no
// longer runs, or that nobody has written for a day (a pid reused by another
// process, or a process of another PID namespace). Never throws.
void sweep_stale_temp_files(const std::string& dir) noexcept;

// Files not modified for this long are taken as abandoned.
inline constexpr long kStaleTempSeconds = 24 * 60 * 60;

// "<strerror(err)>" for messages; thread-safe.
std::string system_error_text(int err);

}  // namespace vorel::detail
