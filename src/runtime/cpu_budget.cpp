#include "runtime/cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace vorel::detail {

namespace {

// The first line of a small file; empty when it cannot be read.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// cgroup v2 "cpu.max": "QUOTA PERIOD" or "max PERIOD".
int v2_limit(const std::string& dir) {
    std::istringstream fields(first_line(dir + "/cpu.max"));
    std::string quota;
    long long period = 0;
    if (!(fields >> quota >> period) || quota == "max") return 0;
    try {
        return quota_processors(std::stoll(quota), period);
    } catch (const std::exception&) {
        return 0;
    }
}

// cgroup v1: "cpu.cfs_quota_us" (-1 for none) over "cpu.cfs_period_us".
int v1_limit(const std::string& dir) {
    try {
        const std::string quota = first_line(dir + "/cpu.cfs_quota_us");
        const std::string period = first_line(dir + "/cpu.cfs_period_us");
        if (quota.empty() || period.empty()) return 0;
        return quota_processors(std::stoll(quota), std::stoll(period));
    } catch (const std::exception&) {
        return 0;
    }
}

// Lowest non-zero limit of the cgroup at `path` below `mount` and of its
// ancestors up to the mount itself. Directories that do not exist are
// skipped: without a cgroup namespace the path names the host's hierarchy,
// while the mount may show only the container's own group.
int lowest_along(const std::string& mount, std::string path, int (*limit_of)(const std::string&)) {
    int lowest = 0;
    while (true) {
        const int limit = limit_of(mount + path);
        if (limit > 0) lowest = lowest == 0 ? limit : std::min(lowest, limit);
        if (path.empty() || path == "/") break;
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    return lowest;
}

int lower_limit(int a, int b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

int quota_processors(long long quota, long long period) noexcept {
    if (quota <= 0 || period <= 0) return 0;
    const long long whole = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::min<long long>(whole, 1 << 20));
}

int cgroup_processor_limit(const std::string& cgroup_root, const std::string& self_cgroup) {
    int limit = 0;
    std::istringstream lines(self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // "ID:CONTROLLERS:PATH"; the v2 hierarchy has ID 0 and no controllers.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (!path.empty() && path.back() == '/') path.pop_back();
        if (controllers.empty()) {
            limit = lower_limit(limit, lowest_along(cgroup_root, path, v2_limit));
            limit = lower_limit(limit, lowest_along(cgroup_root + "/unified", path, v2_limit));
            continue;
        }
        std::istringstream names(controllers);
        bool cpu = false;
        for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        // Mounted under the joined controller names, often with a "cpu" link.
        limit = lower_limit(limit, lowest_along(cgroup_root + "/" + controllers, path, v1_limit));
        if (controllers != "cpu") limit = lower_limit(limit, lowest_along(cgroup_root + "/cpu", path, v1_limit));
    }
    return limit;
}

int affinity_processors() noexcept {
    // Grown until the mask holds every processor the kernel knows of.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(size));
        if (set == nullptr) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(size));
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 0;
    }
    return 0;
}

int cpu_budget() {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    int budget = affinity_processors();
    if (budget <= 0) budget = static_cast<int>(std::max<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1));
    const int quota = cgroup_processor_limit("/sys/fs/cgroup", text.str());
    if (quota > 0) budget = std::min(budget, quota);
    return std::max(budget, 1);
}

}  // namespace vorel::detail
