/*
 * Finds the memory limit that binds this process, and signs that the kernel killed for want of
 * memory, by reading /proc and cgroup files afresh on each call. cgroup_folder() turns two /proc
 * texts into a folder; least_limit() climbs from it towards the mount point, and oom_kills() reads
 * a counter in it. Two process-wide atomics carry state between calls: note_start() must come
 * before kernel_ended_one() can answer yes, and note_ended_by_kernel() makes out_of_memory_line()
 * name what ran out.
 */
#include "frame/memory_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

namespace vgf::memory_limit {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

std::string read_small(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data came; that is neither an error nor the
        // end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after the append, so the text can pass 1 MiB by up to one buffer.
        if (text.size() > (std::size_t{1} << 20)) break;
    }
    ::close(fd);
    return text;
}

namespace {

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a,b," gives
// "a", "b" and "", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(sep, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits, so "max" (cgroup v2's word for no limit) gives none, as do an
    // empty text and a value past 64 bits.
    if (err != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The value of `key` in a kernel file of "key value" lines.
std::optional<std::uint64_t> keyed(std::string_view text, std::string_view key) {
    for (std::string_view line : split(text, '\n')) {
        const auto fields = split(line, ' ');
        // The whole first field must match, so "oom_kill_disable 0" in a v1 memory.oom_control is
        // not taken for "oom_kill".
        if (fields.size() == 2 && fields[0] == key) return number(fields[1]);
    }
    return std::nullopt;
}

std::optional<CgroupFolder> own_memory_cgroup() {
    return cgroup_folder(read_small("/proc/self/mountinfo"), read_small("/proc/self/cgroup"), "memory");
}

std::uint64_t machine_memory() {
    const std::string meminfo = read_small("/proc/meminfo");
    for (std::string_view line : split(meminfo, '\n')) {
        if (line.substr(0, 9) != "MemTotal:") continue;
        line.remove_prefix(9);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        const std::size_t space = line.find(' ');
        // "MemTotal:   16384 kB" is cut to "16384" and gives 16384 * 1024 = 16777216 bytes.
        if (auto kb = number(line.substr(0, space))) return *kb * 1024;
    }
    // With the size unknown, the largest value keeps least_limit() from dropping a real limit as
    // above the machine's memory.
    return UINT64_MAX;
}

// Process-wide: the count belongs to the process's cgroup, not to one run.
std::atomic<std::int64_t> g_start_kills{-1};
std::atomic<bool> g_ended_by_kernel{false};

}  // namespace

std::optional<CgroupFolder> cgroup_folder(std::string_view mountinfo, std::string_view proc_cgroup,
                                          const std::string& controller) {
    // This process's path in the hierarchy of the controller (v1), else in the unified one.
    std::optional<std::string> v1_path, v2_path;
    for (std::string_view line : split(proc_cgroup, '\n')) {
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, since the path after them may hold colons
        // itself: "4:memory:/batch/job7" gives "memory" and "/batch/job7".
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view names = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (names.empty()) v2_path = path;
        for (std::string_view name : split(names, ','))
            if (name == controller) v1_path = path;
    }
    // mountinfo: ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [TAGS] - TYPE SOURCE SUPER-OPTIONS
    std::optional<CgroupFolder> v2_found;
    for (std::string_view line : split(mountinfo, '\n')) {
        const auto fields = split(line, ' ');
        std::size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // The number of tags before the dash varies, so the type is found from the dash. A line
        // without a dash, or too short for the fields read below, is passed over, as is the empty
        // part after the last newline.
        if (dash < 5 || dash + 3 >= fields.size()) continue;
        const std::string_view root = fields[3], point = fields[4], type = fields[dash + 1];
        const auto with = [&](const std::string& path) {
            // The path as seen inside the mount, whose root may be a cgroup of its own.
            std::string inside = path;
            // With root "/docker/abc" the path "/docker/abc/inner" becomes "/inner", which lies
            // directly under the mount point.
            if (root != "/" && inside.compare(0, root.size(), root) == 0) inside.erase(0, root.size());
            // Without this the folder at the root would end in a slash and be longer than the
            // mount point, where least_limit() ends its climb.
            if (inside == "/") inside.clear();
            return std::string(point) + inside;
        };
        if (type == "cgroup" && v1_path) {
            bool has = false;
            for (std::string_view option : split(fields[dash + 3], ','))
                has = has || option == controller;
            // Each v1 hierarchy has its own mount, so the one listing the controller settles it at
            // once; a cgroup2 mount is only remembered until all lines are seen.
            if (has) return CgroupFolder{with(*v1_path), std::string(point), false};
        } else if (type == "cgroup2" && v2_path && !v2_found) {
            v2_found = CgroupFolder{with(*v2_path), std::string(point), true};
        }
    }
    if (v2_found && !v1_path) return v2_found;
    return std::nullopt;
}

// A limit on a folder binds all below it, so the climb reads each level from the process's own
// folder up to and including the mount point: /m/a/b, /m/a, then /m for a mount at /m.
std::optional<std::uint64_t> least_limit(const CgroupFolder& folder, std::uint64_t machine_bytes) {
    const std::string& mount_point = folder.mount_point;
    std::optional<std::uint64_t> least;
    std::string at = folder.path;
    for (;;) {
        const std::string text = read_small(at + (folder.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        // A level without the file or with "max" gives no number and is skipped. cgroup v1 shows
        // no limit as a huge number, which the comparison with the machine's memory drops.
        if (auto value = number(text); value && *value < machine_bytes && (!least || *value < *least)) least = value;
        if (at.size() <= mount_point.size()) break;
        const std::size_t cut = at.rfind('/');
        if (cut == std::string::npos || cut < mount_point.size()) break;
        at.erase(cut);
    }
    return least;
}

std::int64_t oom_kills() {
    if (const auto found = own_memory_cgroup()) {
        // cgroup v2 counts those below too, but for its .local file.
        std::string text = read_small(found->path + (found->v2 ? "/memory.events.local" : "/memory.oom_control"));
        // Kernels without the .local file leave only the count that includes the cgroups below.
        if (text.empty() && found->v2) text = read_small(found->path + "/memory.events");
        if (auto kills = keyed(text, "oom_kill")) return static_cast<std::int64_t>(*kills);
    }
    // Also reached when the cgroup's files hold no such count; kills anywhere on the machine then
    // raise it.
    if (auto kills = keyed(read_small("/proc/vmstat"), "oom_kill")) return static_cast<std::int64_t>(*kills);
    return 0;
}

void note_start() { g_start_kills.store(oom_kills()); }

bool kernel_ended_one() {
    const std::int64_t start = g_start_kills.load();
    // The start value -1 means that note_start() has not run; without the first test a count of 0
    // would already look like a rise.
    return start >= 0 && oom_kills() > start;
}

void note_ended_by_kernel() { g_ended_by_kernel.store(true); }

std::optional<std::uint64_t> cgroup_limit() {
    const auto found = own_memory_cgroup();
    if (!found) return std::nullopt;
    return least_limit(*found, machine_memory());
}

std::string out_of_memory_line() {
    std::string line = "Error: The run ran out of memory.";
    if (!g_ended_by_kernel.load()) return line;
    // Drops the full stop, so that the cause can follow after a colon.
    line.pop_back();
    // Half a MiB is added so that the division rounds to the nearest: 1600000 bytes are shown as 2
    // MB, not 1.
    if (const auto limit = cgroup_limit())
        return line + ": it reached the memory limit of its control group (" +
               std::to_string((*limit + kMiB / 2) / kMiB) + " MB).";
    return line + ": the machine's memory ran out.";
}

}  // namespace vgf::memory_limit
