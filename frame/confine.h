// Running code a user uploaded confined (the operation server's setting; local
// runs keep running their own predictors unconfined). A confined run goes
// through bubblewrap: it sees the read-only system files under /usr that
// Python and numpy need and one private working folder (read and write) that
// holds copies of its inputs; no other file, no network, no other process. It
// runs as an unprivileged user with limits on CPU time, memory, processes,
// descriptors and file size, held by the kernel: a cgroup of its own (memory,
// processes) and a memory file system of bounded size as its folder. Its
// whole process group is ended when it passes its wall time, its memory or
// its file limit (the parent watches these while it runs). A system-call
// filter (seccomp_filter.h) keeps it from namespaces, mounts and other
// privileged kernel calls.
// A host that cannot confine gets ConfinementError: the code is never run
// unconfined instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/child_output.h"
#include "frame/errors.h"

namespace vgf::confine {

// Default limits of one confined run, each tunable through the setting.
// memory and file are per run, and the parent ends a run past either.
// memory is the limit (no swap) of the run's memory cgroup, which holds every
// page its processes take: shared memory, kernel memory and the files in its
// folder too. processes is the pids limit of the run's cgroup and, on a root
// server (which gives each run a user of its own), RLIMIT_NPROC as well. A
// host where this process may make no memory cgroup (or, not as root, no pids
// cgroup) gets ConfinementError. file is the size of the memory file system
// mounted as the run's folder, which holds at most kEntries entries: a write
// past either fails. Each process's address space (RLIMIT_AS) and each file
// (RLIMIT_FSIZE) are held to the same values on their own.
inline constexpr int64_t kCpuSeconds = 600;           // CPU time of each process (RLIMIT_CPU)
inline constexpr int64_t kWallSeconds = 900;          // wall time of the whole run, kept by the parent
inline constexpr int64_t kMemoryBytes = int64_t{8} << 30;  // memory of the whole run (and RLIMIT_AS)
inline constexpr int64_t kProcesses = 256;            // processes and threads of the run (pids.max)
inline constexpr int64_t kFileBytes = int64_t{4} << 30;    // bytes it takes in its folder (and RLIMIT_FSIZE)
// Descriptors each process may hold open (RLIMIT_NOFILE), or the server's own
// hard limit when lower.
inline constexpr int64_t kDescriptors = 1024;
// Entries (files, folders, links...) a run's folder may hold.
inline constexpr int64_t kEntries = 100000;
// How often the parent looks at a run's memory and folder.
inline constexpr std::chrono::milliseconds kWatchEvery{250};
// What a confined run may print before it is ended.
inline constexpr std::size_t kMaxOutput = std::size_t{256} << 20;
// Size of the confined run's /dev/shm (a memory file system).
inline constexpr int64_t kShmBytes = int64_t{64} << 20;
// Where the working folder lies as confined code sees it.
inline constexpr const char* kInside = "/work";
// A root server runs each confined run as a user (and group) of its own, with
// no account, from this range, so that a run's RLIMIT_NPROC counts only its
// own processes.
inline constexpr uid_t kFirstUser = 1500000000;
inline constexpr uid_t kUsers = 1000000;

// The host cannot confine uploaded code, so it is not run.
class ConfinementError : public RuntimeError {
public:
    explicit ConfinementError(std::string message,
                              std::source_location where = std::source_location::current())
        : RuntimeError("ConfinementError", std::move(message), where) {}
};

struct Limits {
    int64_t cpu_seconds = kCpuSeconds;
    int64_t wall_seconds = kWallSeconds;
    int64_t memory_bytes = kMemoryBytes;
    int64_t processes = kProcesses;
    int64_t file_bytes = kFileBytes;
};

struct Setting {
    bool enabled = false;  // off: predictors run as the caller's own children
    Limits limits;
};

// The setting of "cpu=S,wall=S,memory=MB,processes=N,file=MB" (any subset, the
// rest at their defaults; "on" for all defaults), enabled. ValueError for
// other text.
Setting parse(const std::string& text);
// The text parse reads back.
std::string format(const Setting& setting);
// The word before a tool's name that hands a tool program (vgf-tool) the
// setting: kToolWord + format(setting).
inline constexpr const char* kToolWord = "--confine=";

// A program that runs tools (the operation server) names in this environment
// variable a folder of the tool's own, which it removes with all it holds once
// the tool has ended, however it ended. The tool's run folders are made there
// and left to it at their end.
inline constexpr const char* kRunsVariable = "VGF_RUNS";

// Gives this process a mount namespace of its own (and, not as root, the user
// namespace that owns it, with its own user and group mapped to themselves),
// with every mount private, so that run folders can be mounted and go with
// the process however it ends. Call it once, while the process has a single
// thread, before any RunFolder (vgf-tool does, when given kToolWord).
// ConfinementError when the system refuses.
void own_mounts();

// A private working folder (mode 0700, unpredictable name vgf-run-XXXXXX)
// under the system temporary folder, or in the folder kRunsVariable names,
// owned by the user confined code runs as (picked by the folder). A memory
// file system is mounted on it, of `limits.file_bytes` and kEntries entries
// for confined code, grown by what write and place put in. Unmounted and
// removed with the object, unless the program that named kRunsVariable
// removes it. A process that is not root needs own_mounts() first, else
// ConfinementError. Its contents belong to confined code, so every file is
// written and read through a descriptor of the folder itself, never through a
// link planted in it. Errors name its files as confined code sees them (under
// kInside), not where they lie on the host.
class RunFolder {
public:
    explicit RunFolder(const Limits& limits);
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    uid_t user() const { return user_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Writes `bytes` as the folder's new file `name` (mode 0600, the folder's
    // owner), removing what was there first (a link itself, not its target).
    std::string write(const std::string& name, std::string_view bytes) const;
    // Copies the file at `source` in under its base name; returns the copy's
    // path as confined code sees it (under kInside).
    std::string place(const std::string& source) const;
    // The folder's regular file `name`, never through a link; RuntimeError when
    // it is not one or holds more than kMaxOutput bytes.
    std::string read(const std::string& name) const;
    bool has(const std::string& name) const;
    // Whether its file system has no room left, in bytes or entries.
    bool full() const;

private:
    // Remounts the file system with room for `bytes` and `entries` more.
    void grow(int64_t bytes, int64_t entries) const;

    std::filesystem::path path_;
    uid_t user_;
    int dir_ = -1;  // the folder itself (O_DIRECTORY|O_NOFOLLOW)
    bool left_ = false;  // made in kRunsVariable's folder: removed by its maker
    bool mounted_ = false;
    mutable int64_t size_ = 0;     // the file system's size= and nr_inodes=
    mutable int64_t inodes_ = 0;
};

// The confined form of argv (argv[0] must lie under /usr) in `folder`, which it
// sees as kInside: the bubblewrap command line.
std::vector<std::string> sandbox_argv(const RunFolder& folder, const std::vector<std::string>& argv);

// Runs argv confined in `folder` with its standard output captured (standard
// error discarded, or this process's own) and returns how it ended.
// ConfinementError when the host cannot confine it; RuntimeError when it
// passed its wall time or printed more than kMaxOutput (its group is ended
// first).
ChildOutput run(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv,
                OtherStreams others = OtherStreams::closed);

// The cgroups of one run (frame/confine.cpp).
class RunGroup;

// A confined run under way: the leader of its process group and the cgroups
// that hold all its processes. Ended with the object when end() was not
// called.
class Sandbox {
public:
    Sandbox();
    // The run started as `leader`, held by `group`.
    Sandbox(pid_t leader, std::unique_ptr<RunGroup> group);
    ~Sandbox();
    Sandbox(Sandbox&& other) noexcept;
    Sandbox& operator=(Sandbox&& other) noexcept;

    pid_t leader() const { return leader_; }
    const RunGroup* group() const { return group_.get(); }
    // Whether the leader is reaped (or there is none): its pid may be another's.
    bool ended() const { return status_.has_value() || leader_ <= 0; }
    // Waits for the leader as process_group::wait_until.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
    // Ends what is left of the run (its process group, then anything else in
    // its cgroup), reaps the leader and removes the cgroup; returns the
    // leader's status as process_group::end does.
    int end();

private:
    pid_t leader_ = -1;
    std::optional<int> status_;  // once the leader is reaped
    std::unique_ptr<RunGroup> group_;
};

// Starts argv confined in `folder` with `channel` as its descriptor 3 and no
// standard output of its own (it goes to this process's standard error).
// ConfinementError as run.
Sandbox start(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv, int channel);

// Ends what is left in the cgroups (memory and pids) that the process `maker`
// made for its runs, and removes them: for a maker that has ended (it watches
// them no more). A run's maker holds a lock on its cgroups for its life, so
// the groups of a maker that lives on (another process of that pid number, in
// another pid namespace) are never taken.
void end_groups_of(pid_t maker);

// The text of a run that passed its wall time.
std::string wall_time_text(const Setting& setting);
// The texts of a run that passed its memory limit, or its file limit (it
// filled its folder, or a file reached the limit).
std::string memory_limit_text(const Setting& setting);
std::string file_limit_text(const Setting& setting);

// The text of a run in `folder` that passed its memory or file limit (its
// memory cgroup's out-of-memory kill counts even once it has ended, and a
// folder left full); nullopt while it keeps within them.
std::optional<std::string> over_limits(const Setting& setting, const RunFolder& folder, const Sandbox& run);

// Ends what is left in the memory cgroups of every maker that has ended (a
// killed server's tools), and removes them; told by the makers' locks, never
// by pids, which mean other processes in other pid namespaces.
void end_groups_of_ended_makers();

}  // namespace vgf::confine
