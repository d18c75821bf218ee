/*
 * Compares the kernel's limits with present use, read through getrlimit, /proc and the pids cgroup
 * files, and turns the result into raised soft limits, a refusal or an error text. At start,
 * prepare measures use, lets plan judge each limit, and raises them only once both have passed.
 * Later, a failed call's errno selects the check: EAGAIN leads to the process limits, EMFILE and
 * ENFILE to the descriptor texts. A LimitError carries its kind as a class name, which
 * limit_error_of maps back through the same table.
 */
#include "frame/machine_limits.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "frame/memory_limit.h"

namespace vgf::machine_limits {

namespace {

struct KindName {
    Kind kind;
    const char* type;
};
// Read in both directions, by type_of and limit_error_of. A new Kind needs a row here and a case
// in LimitError::code; without the row its class name would be "LimitError", which limit_error_of
// doesn't recognise.
constexpr KindName kKinds[] = {
    {Kind::Processes, "ProcessLimitError"},
    {Kind::Descriptors, "DescriptorLimitError"},
    {Kind::Stack, "StackLimitError"},
};

const char* type_of(Kind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.type;
    return "LimitError";
}

// A decimal number alone on its line (blanks around it allowed).
std::optional<std::uint64_t> decimal(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    const std::size_t end = text.find_last_not_of(" \t\n");
    if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    text = text.substr(start, end + 1 - start);
    std::uint64_t value = 0;
    const auto [at, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the trimmed text, so " 42\n" gives 42, while "max", "12 3", "-1" and
    // values beyond 64 bits give none.
    if (err != std::errc() || at != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first word after "key:" on its line of a /proc status file.
std::string_view status_word(std::string_view status, std::string_view key) {
    // The result is a view into `status`, so the caller must keep that string alive. For
    // "Uid:\t1000\t1001" and key "Uid" it is "1000", the first field, which is the real user.
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // The colon must follow the key directly, so a longer name that merely starts with the key
        // doesn't match.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return {};
        line.remove_prefix(start);
        return line.substr(0, line.find_first_of(" \t"));
    }
    return {};
}

// The processes and threads whose real user is `uid`, as the kernel counts
// them against RLIMIT_NPROC.
std::uint64_t tasks_of_user(uid_t uid) {
    std::uint64_t count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        // Only the folders named by a number are processes.
        if (!decimal(entry->d_name)) continue;
        const std::string status = memory_limit::read_small(std::string("/proc/") + entry->d_name + "/status");
        // A status without a readable Uid gives none, which differs from every uid, so a process
        // that yields no status text is left out of the count.
        if (decimal(status_word(status, "Uid")) != uid) continue;
        count += decimal(status_word(status, "Threads")).value_or(1);
    }
    ::closedir(proc);
    return count;
}

// Whether the kernel lets this process past RLIMIT_NPROC.
bool nproc_exempt() {
    if (::getuid() == 0) return true;
    const std::string status = memory_limit::read_small("/proc/self/status");
    const std::string_view hex = status_word(status, "CapEff");
    std::uint64_t caps = 0;
    // CapEff is hexadecimal without a prefix: 0000000001000000 has bit 24 set, which is
    // kSysResource. If nothing parses, caps stays 0 and the process counts as bound by the limit.
    std::from_chars(hex.data(), hex.data() + hex.size(), caps, 16);
    constexpr std::uint64_t kSysAdmin = std::uint64_t{1} << 21, kSysResource = std::uint64_t{1} << 24;
    return (caps & (kSysAdmin | kSysResource)) != 0;
}

// This process's pids cgroups, its own first, up to the hierarchy's root.
std::vector<PidsLevel> pids_chain() {
    std::vector<PidsLevel> chain;
    const auto folder = memory_limit::cgroup_folder(memory_limit::read_small("/proc/self/mountinfo"),
                                                    memory_limit::read_small("/proc/self/cgroup"), "pids");
    if (!folder) return chain;
    // Each pass drops the last path component and the mount point itself is read last. With mount
    // point /sys/fs/cgroup and path /sys/fs/cgroup/a/b, the levels are a/b, a and the root. A
    // level whose pids.max reads empty is skipped.
    for (std::string at = folder->path;;) {
        std::string max = memory_limit::read_small(at + "/pids.max");
        while (!max.empty() && max.back() == '\n') max.pop_back();
        if (!max.empty()) chain.push_back({max, decimal(memory_limit::read_small(at + "/pids.current")).value_or(0)});
        const std::size_t cut = at.rfind('/');
        if (at.size() <= folder->mount_point.size() || cut == std::string::npos || cut < folder->mount_point.size())
            break;
        at.erase(cut);
    }
    return chain;
}

std::optional<std::string> process_limit_text(int err) {
    if (err != EAGAIN) return std::nullopt;
    rlimit nproc{};
    // The tests run from cheap to costly: tasks_of_user walks all of /proc, so it is reached only
    // with a finite limit that binds this process. If this limit isn't reached, the cgroup chain
    // is tried.
    if (::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY && !nproc_exempt())
        if (auto text = nproc_text(nproc.rlim_cur, tasks_of_user(::getuid()), false)) return text;
    return pids_text(pids_chain());
}

// "ulimit -n 8", or "ulimit -Hn 8" when the soft limit is another.
std::string ulimit_words(char option, rlim_t soft, rlim_t hard, rlim_t shown) {
    return std::string("ulimit -") + (soft == hard ? "" : "H") + option + " " + std::to_string(shown);
}

// Descriptors open in this process below `limit`, the numbers a limit of
// open files leaves; none when not one more can be opened.
std::optional<rlim_t> open_descriptors(rlim_t limit) {
    DIR* fds = ::opendir("/proc/self/fd");
    // Listing the folder itself takes a descriptor, so these two errnos mean that not one more can
    // be opened. Another failure only means the folder can't be read, and the three standard
    // descriptors are assumed.
    if (!fds && (errno == EMFILE || errno == ENFILE)) return std::nullopt;
    if (!fds) return 3;
    const int own = ::dirfd(fds);
    rlim_t count = 0;
    // The limit bounds descriptor numbers, not their count, so those at or above it use up no room
    // below it. The listing's own descriptor is left out because closedir gives it back.
    while (const dirent* entry = ::readdir(fds))
        if (const auto fd = decimal(entry->d_name); fd && *fd < limit && *fd != static_cast<std::uint64_t>(own)) ++count;
    ::closedir(fds);
    return count;
}

// Bytes of the main thread's stack in use: from the top of its mapping (the
// environment and arguments lie there) down to here.
std::size_t stack_in_use() {
    const std::string maps = memory_limit::read_small("/proc/self/maps");
    const std::size_t at = maps.find(" [stack]");
    if (at == std::string::npos) return 0;
    const std::size_t line = maps.rfind('\n', at) + 1;  // npos + 1: the first line
    const std::size_t dash = maps.find('-', line);
    if (dash == std::string::npos || dash > at) return 0;
    std::uintptr_t top = 0;
    // Parsing stops at the blank after the mapping's end address, so `top` is the second address
    // of the "[stack]" line.
    std::from_chars(maps.data() + dash + 1, maps.data() + at, top, 16);
    const char here = 0;
    // The address of a local stands in for the stack pointer. This holds only on the main thread,
    // as other threads' stacks lie outside the "[stack]" mapping.
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    return top > sp ? top - sp : 0;
}

void raise_soft(__rlimit_resource resource, const rlimit& limit, const Step& step) {
    if (!step.raise_to) return;
    const rlimit raised{*step.raise_to, limit.rlim_max};
    ::setrlimit(resource, &raised);
}

// Threads take their default stack from the soft limit the process started
// with; later ones get at least kThreadStackBytes.
void widen_thread_stacks() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    std::size_t size = 0;
    // A default that is already larger is kept. The new default affects only threads created
    // afterwards, so this must run before any library starts its own.
    if (::pthread_attr_getstacksize(&attr, &size) == 0 && size < kThreadStackBytes &&
        ::pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0)
        ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}

}  // namespace

LimitError::LimitError(Kind kind, std::string text)
    : PyError(type_of(kind), std::move(text), std::source_location::current()), kind_(kind) {}

Exit LimitError::code() const noexcept {
    switch (kind_) {
        case Kind::Processes: return Exit::ProcessLimit;
        case Kind::Descriptors: return Exit::DescriptorLimit;
        case Kind::Stack: return Exit::StackLimit;
    }
    return Exit::ProcessLimit;
}

std::optional<LimitError> limit_error_of(std::string_view type, const std::string& text) {
    for (const auto& k : kKinds)
        if (type == k.type) return LimitError(k.kind, text);
    return std::nullopt;
}

// With least 9 and wanted 67, a soft limit of 8 is raised to 67 under a hard limit of 4096, to 20
// under a hard limit of 20, and refused under a hard limit of 8. A soft limit at or above `wanted`
// is never lowered.
Step plan(rlim_t soft, rlim_t hard, rlim_t least, rlim_t wanted) {
    Step step;
    if (hard != RLIM_INFINITY && hard < least) {
        step.refused = true;
        return step;
    }
    if (soft != RLIM_INFINITY && soft < wanted) step.raise_to = std::min(hard, wanted);  // RLIM_INFINITY is the largest
    return step;
}

std::string descriptors_refused(rlim_t soft, rlim_t hard, rlim_t needed) {
    return "Error: The limit of open files (" + ulimit_words('n', soft, hard, hard) + ") is below the " +
           std::to_string(needed) + " the run needs.";
}

std::string stack_refused(rlim_t soft, rlim_t hard, rlim_t needed_bytes) {
    // ulimit -s counts in KB, so bytes are shifted by 10. The need is rounded up, so that 172033
    // bytes show as 169 KB and not as 168.
    return "Error: The stack limit (" + ulimit_words('s', soft, hard, hard >> 10) + ") is below the " +
           std::to_string((needed_bytes + 1023) >> 10) + " KB the run needs.";
}

std::optional<Refusal> prepare() {
    rlimit files{}, stack{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || ::getrlimit(RLIMIT_STACK, &stack) != 0) return std::nullopt;
    // None means that no descriptor is left, so every number below the soft limit counts as taken.
    const rlim_t open = open_descriptors(files.rlim_cur).value_or(files.rlim_cur);
    const rlim_t files_least = open + kDescriptors.least;
    const Step files_step = plan(files.rlim_cur, files.rlim_max, files_least, open + kDescriptors.wanted);
    if (files_step.refused)
        return Refusal{Exit::DescriptorLimit, descriptors_refused(files.rlim_cur, files.rlim_max, files_least)};
    constexpr rlim_t kPage = 4096;
    // Rounded up to whole pages: 5000 bytes in use plus 163840 make 168840, which becomes 42 pages
    // or 172032 bytes.
    const rlim_t stack_least = (stack_in_use() + kMainStack.least + kPage - 1) / kPage * kPage;
    // A very large environment can push the least above the fixed wanted size, so the larger of
    // the two is the target.
    const Step stack_step = plan(stack.rlim_cur, stack.rlim_max, stack_least, std::max(stack_least, kMainStack.wanted));
    if (stack_step.refused) return Refusal{Exit::StackLimit, stack_refused(stack.rlim_cur, stack.rlim_max, stack_least)};
    raise_soft(RLIMIT_NOFILE, files, files_step);
    raise_soft(RLIMIT_STACK, stack, stack_step);
    widen_thread_stacks();
    return std::nullopt;
}

std::optional<std::string> process_limit_line(int err) {
    auto text = process_limit_text(err);
    if (text) text->insert(0, "Error: ");
    return text;
}

void throw_if_process_limit(int err) {
    // Returns normally when no process limit explains `err`; the caller must still handle the
    // failure then.
    if (auto text = process_limit_text(err)) throw LimitError(Kind::Processes, std::move(*text));
}

std::optional<std::string> nproc_text(rlim_t soft, std::uint64_t tasks, bool exempt) {
    // The limit counts as reached once tasks equal it, since one more would exceed it: with soft
    // 3, 3 tasks give the text and 2 give none.
    if (exempt || soft == RLIM_INFINITY || tasks < soft) return std::nullopt;
    return "The process limit was reached (ulimit -u " + std::to_string(soft) + "): " + std::strerror(EAGAIN) + ".";
}

std::optional<std::string> pids_text(const std::vector<PidsLevel>& chain) {
    for (const PidsLevel& level : chain)
        if (const auto max = decimal(level.max); max && level.current >= *max)
            return "The process limit of the control group was reached (pids.max " + std::to_string(*max) +
                   "): " + std::strerror(EAGAIN) + ".";
    return std::nullopt;
}

std::optional<std::string> descriptor_limit_text(int err) {
    if (err == ENFILE) return std::string("The system's limit of open files was reached: ") + std::strerror(err) + ".";
    if (err != EMFILE) return std::nullopt;
    rlimit files{};
    // If the limit can't be read, the text simply leaves out the parenthesis.
    const std::string limit =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? " (ulimit -n " + std::to_string(files.rlim_cur) + ")" : "";
    return "The limit of open files was reached" + limit + ": " + std::strerror(err) + ".";
}

std::optional<std::string> descriptors_short_text(std::size_t needed) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto open = open_descriptors(files.rlim_cur);
    // With a limit of 8 and 6 open, needing 2 still fits and gives none, while needing 3 gives the
    // text. When `open` is none, nothing more can be opened, which counts as short.
    if (open && *open + needed <= files.rlim_cur) return std::nullopt;
    return descriptor_limit_text(EMFILE);
}

}  // namespace vgf::machine_limits
