/*
 * Takes an exclusive flock on a lock file for the life of a FileLock object, and removes private
 * temporary files whose process has exited or that nobody has touched for kStaleTempSeconds. The
 * lock retries open and flock on EINTR, and it treats a file system without flock support as
 * unlocked instead of failing. The sweep reads each directory entry's pid from its name with
 * parse_private_temp_name and checks only regular files.
 */
#include "frame/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "frame/error.h"

namespace vorel::detail {

namespace {

bool all_digits(const std::string& text, size_t begin, size_t end) {
    if (begin >= end) return false;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// A pid of 0 or less never counts as gone, because kill with such a pid addresses a process group;
// signal 0 only tests whether the process exists.
bool process_is_gone(long pid) {
    // EPERM: the process exists but belongs to someone else.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string system_error_text(int err) { return std::generic_category().message(err); }

FileLock::FileLock(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        throw Error(VOREL_ERR_IO, "cannot open the lock file " + path + ": " + system_error_text(errno));
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        held_ = true;
        return;
    }
    const int err = errno;
    // The descriptor stays open with held_ false, and the destructor closes it.
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) return;  // no locking on this file system
    ::close(fd_);
    fd_ = -1;
    throw Error(VOREL_ERR_IO, "cannot lock " + path + ": " + system_error_text(err));
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

bool parse_private_temp_name(const std::string& name, long* pid) noexcept {
    const size_t last_dot = name.rfind('.');
    // For "model.onnx.tmp.4321.7", last_dot is just before "7" and pid_dot just before "4321", the
    // four characters before pid_dot are ".tmp", and *pid becomes 4321.
    if (last_dot == std::string::npos || last_dot == 0 || !all_digits(name, last_dot + 1, name.size())) return false;
    const size_t pid_dot = name.rfind('.', last_dot - 1);
    if (pid_dot == std::string::npos || !all_digits(name, pid_dot + 1, last_dot)) return false;
    if (pid_dot < 4 || name.compare(pid_dot - 4, 4, ".tmp") != 0) return false;
    const std::string digits = name.substr(pid_dot + 1, last_dot - pid_dot - 1);
    if (digits.size() > 9) return false;  // no pid is that large
    if (pid != nullptr) *pid = std::stol(digits);
    return true;
}

void sweep_stale_temp_files(const std::string& dir) noexcept {
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) return;
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        long pid = 0;
        const std::string name = entry->d_name;
        if (!parse_private_temp_name(name, &pid)) continue;
        const std::string path = (dir.empty() ? "" : dir + "/") + name;
        struct stat st {};
        // lstat, not stat: a symbolic link with a matching name is skipped rather than followed
        // and its target removed.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool abandoned = now - st.st_mtime > kStaleTempSeconds;
        if (process_is_gone(pid) || abandoned) ::unlink(path.c_str());
    }
    ::closedir(listing);
}

}  // namespace vorel::detail
