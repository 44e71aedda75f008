// The default thread count: the affinity mask bounded by a cgroup CPU quota,
// read from made-up cgroup trees.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cpu_budget.h"
#include "support/hub_server.h"

namespace vorel::detail {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first so a case can name a file several levels below the root,
// such as "a/b/cpu.max". The temporary ofstream writes the text and is destroyed at the end of the
// statement, which closes and flushes the file.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The expected count is quota divided by period, rounded up, with 0 meaning no limit. For example,
// 150000/100000 = 1.5 gives 2, and 50000/100000 = 0.5 gives 1, so a fraction never becomes zero
// processors. A negative quota (v1's -1), a zero quota or a zero period each give 0.
TEST(CpuBudget, QuotaRoundsUpToWholeProcessors) {
    struct Case {
        long long quota, period;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{200000, 100000, 2}, {150000, 100000, 2}, {50000, 100000, 1},
                                           {100000, 100000, 1}, {-1, 100000, 0}, {0, 100000, 0},
                                           {100000, 0, 0}}) {
        EXPECT_EQ(quota_processors(c.quota, c.period), c.expected) << c.quota << "/" << c.period;
    }
}

// One file per case below a fresh root; the /proc/self/cgroup text says
// where the process sits.
TEST(CpuBudget, CgroupLimitIsTheLowestAlongThePath) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path below the root, content
        std::string self;
        int expected;
    };
    // Worked cases: 250000/100000 = 2.5 rounds up to 3. Parent "a" allows 1 while child "a/b"
    // allows 4, so the lowest along the path, 1, wins. A path that does not exist below the mount
    // falls back to the cpu.max at the root, giving 2. The v1 "memory" line is ignored. v1 at 4
    // and v2 at 2 give the lower, 2. Unreadable files, empty text and malformed lines all give 0.
    const std::vector<Case> cases = {
        {"v2 quota on the process's group", {{"app/cpu.max", "300000 100000\n"}}, "0::/app\n", 3},
        {"v2 without a limit", {{"app/cpu.max", "max 100000\n"}}, "0::/app\n", 0},
        {"v2 parent lower than child",
         {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}}, "0::/a/b\n", 1},
        {"v2 namespace root", {{"cpu.max", "250000 100000\n"}}, "0::/\n", 3},
        {"v2 host path absent below the mount: the mount's own group",
         {{"cpu.max", "200000 100000\n"}}, "0::/host/only/path\n", 2},
        {"v2 hybrid hierarchy under unified", {{"unified/app/cpu.max", "100000 50000\n"}}, "0::/app\n", 2},
        {"v1 cpu controller", {{"cpu/job/cpu.cfs_quota_us", "250000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         "4:memory:/job\n1:cpu:/job\n0::/\n", 3},
        {"v1 joined controllers",
         {{"cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         "3:cpu,cpuacct:/job\n", 1},
        {"v1 no quota (-1)", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         "1:cpu:/\n", 0},
        {"v1 and v2 both limited: the lower",
         {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}, {"cpu.max", "200000 100000"}},
         "1:cpu:/\n0::/\n", 2},
        {"garbage files", {{"cpu.max", "lots of cpus\n"}, {"cpu/cpu.cfs_quota_us", "x\n"}}, "1:cpu:/\n0::/\n", 0},
        {"no cgroup text", {{"cpu.max", "100000 100000\n"}}, "", 0},
        {"malformed cgroup lines", {{"cpu.max", "100000 100000\n"}}, "nonsense\n:\n", 0},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh root, so files written for one case never affect the next.
        hubtest::TempDir root;
        for (const auto& [path, content] : c.files) write(root.path() + "/" + path, content);
        // The root directory plays the cgroup mount and c.self plays the /proc/self/cgroup text,
        // so the host's real limits do not affect the result.
        EXPECT_EQ(cgroup_processor_limit(root.path(), c.self), c.expected) << c.name;
    }
}

TEST(CpuBudget, FollowsTheAffinityMask) {
    const int all = affinity_processors();
    ASSERT_GE(all, 1);
    // Whatever limit the host machine has, the budget stays between 1 and the affinity count.
    EXPECT_LE(cpu_budget(), all);
    EXPECT_GE(cpu_budget(), 1);

    // Pinned to one processor (on a thread of its own, so the test process
    // keeps its mask), the budget is one.
    int pinned = 0, pinned_affinity = 0;
    // On Linux, sched_setaffinity with pid 0 changes only the calling thread, so pinning happens
    // on this thread.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t current;
        // If reading or setting the mask fails, the lambda returns early and both results stay 0,
        // so the expectations below fail instead of passing silently.
        if (sched_getaffinity(0, sizeof current, &current) != 0) return;
        // Chooses the lowest-numbered processor the thread may already use, so the one-processor
        // mask is a subset of the current one and setting it can succeed.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &current)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        // Both values are read on the pinned thread, so both see the one-processor mask.
        pinned_affinity = affinity_processors();
        pinned = cpu_budget();
    }).join();
    EXPECT_EQ(pinned_affinity, 1);
    EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace vorel::detail
