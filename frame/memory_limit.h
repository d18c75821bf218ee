// The memory limit the kernel holds this process to, and whether the kernel
// ended a process for want of memory. In a memory cgroup (a container's limit,
// a batch system's) an allocation never fails: the kernel's out-of-memory
// killer ends the largest process instead, so the run learns of it only from
// a child that ended by SIGKILL, or from a parent that saw the run end so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vgf::memory_limit {

// The whole of a small kernel file (/proc, /sys); empty when it cannot be read.
std::string read_small(const std::string& path);

// The folder of this process's cgroup of `controller` ("memory"; "" for the
// unified hierarchy alone), from the texts of /proc/self/mountinfo and
// /proc/self/cgroup; the hierarchy's mount point; whether it is cgroup v2.
struct CgroupFolder {
    std::string path;
    std::string mount_point;
    bool v2 = false;
};
std::optional<CgroupFolder> cgroup_folder(std::string_view mountinfo, std::string_view proc_cgroup,
                                          const std::string& controller);

// The least memory limit in bytes of the memory cgroup `folder` and those
// above it up to its mount point, below `machine_bytes`; none when only the
// machine's memory bounds it.
std::optional<std::uint64_t> least_limit(const CgroupFolder& folder, std::uint64_t machine_bytes);

// The kernel's count of processes it ended for want of memory in this
// process's memory cgroup (its own, not those below it), or on the whole
// machine where there is none. Only its rise means anything.
std::int64_t oom_kills();

// Notes the count at the program's start (process-wide: the count belongs to
// the process's cgroup).
void note_start();
// Whether the kernel ended a process for want of memory since note_start():
// what a process of the run that ended by SIGKILL ended of.
bool kernel_ended_one();
// Notes that the kernel ended a process of the run for want of memory (process-wide).
void note_ended_by_kernel();

// The limit this process runs under: its memory cgroup's (the least of its
// chain) when below the machine's memory, else none.
std::optional<std::uint64_t> cgroup_limit();

// The line of a run whose memory ran out: "Error: The run ran out of memory."
// and, once note_ended_by_kernel() said that the kernel ended one of its
// processes for it, the limit it reached (its cgroup's in MB, or the machine's).
std::string out_of_memory_line();

}  // namespace vgf::memory_limit
