// How many processors this process may keep busy: the default thread count of
// the inference sessions.
#pragma once

#include <string>

namespace vorel::detail {

// Processors in the process's CPU affinity mask, bounded by the CPU quota of
// its cgroup (v2 "cpu.max" or v1 "cpu.cfs_quota_us", the lowest along the
// cgroup's path) when one is set; at least 1. Read afresh at every call (a
// few small files), so a changed mask or quota counts from the next handle.
int cpu_budget();

// The pieces of cpu_budget, for tests on made-up trees.

// Whole processors a quota allows, rounded up (1.5 processors keep two busy);
// 0 when there is no limit (quota or period not positive).
int quota_processors(long long quota, long long period) noexcept;

// Processors allowed by the cgroups of `self_cgroup` (the text of
// /proc/self/cgroup) mounted below `cgroup_root` (normally "/sys/fs/cgroup"):
// the lowest limit of the process's cgroup and its ancestors, v2 and v1
// hierarchies alike; 0 when none is set or nothing can be read.
int cgroup_processor_limit(const std::string& cgroup_root, const std::string& self_cgroup);

// Processors in the calling thread's affinity mask (0 when it cannot be read).
int affinity_processors() noexcept;

}  // namespace vorel::detail
