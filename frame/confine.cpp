#include "frame/confine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "frame/fileio.h"
#include "frame/process_group.h"
#include "frame/run_folders.h"
#include "frame/seccomp_filter.h"
#include "pycompat/tempdir.h"

namespace vgf::confine {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Debian's bubblewrap.
constexpr const char* kBwrap = "/usr/bin/bwrap";
// A program every host has, run in the sandbox before the code to learn
// whether the host can confine.
constexpr const char* kProbe = "/usr/bin/true";
// How long the probe may take.
constexpr std::chrono::seconds kProbeSeconds{20};
// The descriptor bubblewrap reads the system-call filter from (after the
// output and start's channel).
constexpr int kFilterFd = 4;

// A descriptor closed with the object.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

int64_t positive(const std::string& key, const std::string& value) {
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (value.empty() || used != value.size() || n <= 0)
        throw ValueError("bad limit " + key + "=" + value + ": a whole number above 0 is needed");
    return n;
}

bool under_usr(const std::string& program) {
    const std::string p = fs::path(program).lexically_normal().string();
    return p.rfind("/usr/", 0) == 0;
}

// RLIMIT_NPROC counts every process of a user: set only where each run has a
// user of its own (a root parent); elsewhere pids.max of its cgroup holds.
std::vector<std::tuple<int, rlim_t, rlim_t>> rlimits(const Limits& l, bool own_user) {
    const auto cpu = static_cast<rlim_t>(l.cpu_seconds);
    const auto as = static_cast<rlim_t>(l.memory_bytes);
    const auto nproc = static_cast<rlim_t>(l.processes);
    const auto fsize = static_cast<rlim_t>(l.file_bytes);
    rlimit own{};
    auto files = static_cast<rlim_t>(kDescriptors);
    if (::getrlimit(RLIMIT_NOFILE, &own) == 0) files = std::min(files, own.rlim_max);
    std::vector<std::tuple<int, rlim_t, rlim_t>> set{{RLIMIT_CPU, cpu, cpu + 1},  // SIGXCPU, then SIGKILL a second later
                                                      {RLIMIT_AS, as, as},
                                                      {RLIMIT_FSIZE, fsize, fsize},
                                                      {RLIMIT_NOFILE, files, files},
                                                      {RLIMIT_CORE, 0, 0}};
    if (own_user) set.push_back({RLIMIT_NPROC, nproc, nproc});
    return set;
}

process_group::Launch sandbox_launch(const Setting& setting, const RunFolder& folder,
                                 const std::vector<std::string>& argv) {
    if (argv.empty() || !under_usr(argv[0]))
        throw ConfinementError("cannot run " + (argv.empty() ? std::string("nothing") : argv[0]) +
                               " confined: only programs under /usr are seen there");
    process_group::Launch launch;
    launch.argv = sandbox_argv(folder, argv);
    launch.env = {"PATH=/usr/bin:/bin"};
    launch.limits = rlimits(setting.limits, ::geteuid() == 0);
    // When the tool that runs it is ended, so is the sandbox (bubblewrap's own
    // --die-with-parent takes it from there). Not always: the sandbox's first
    // process arms its own parent-death signal only during its set-up, so a
    // tool killed then leaves it running in a session of its own; a program
    // running tools adopts and ends it (backend/tool_child).
    launch.die_with_parent = true;
    return launch;
}

// The whole of a small kernel file; empty when it cannot be read.
std::string read_text(const fs::path& path) {
    try {
        return read_file_contents(path.string());
    } catch (const OSError&) {
        return {};
    }
}

bool write_text(const fs::path& path, const std::string& text) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.fd >= 0 && write_all(fd.fd, text) == 0;
}

// The words of `text` split at `separator`.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = text.find(separator, at);
        words.push_back(text.substr(at, next - at));
        if (next == std::string::npos) return words;
        at = next + 1;
    }
}

bool has_word(const std::string& text, char separator, const std::string& word) {
    const auto words = split(text, separator);
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A path field of /proc/self/mountinfo (blanks and the like written \ooo).
std::string mount_path(const std::string& field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            path.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            path.push_back(field[i]);
        }
    }
    return path;
}

// A folder under which this process may make the cgroups of its runs.
struct GroupParent {
    fs::path dir;
    bool v2;      // cgroup v2: one group holds both controllers
    bool memory;  // its children get the memory controller
    bool pids;    // and the pids controller
};

// Its own cgroup or the one holding it where cgroup v2 hands their children
// the memory controller (first), and its own v1 memory and pids cgroups.
std::vector<GroupParent> group_parents() {
    std::string own_v2, own_memory, own_pids;
    std::istringstream cgroups(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.substr(0, a) == "0" && controllers.empty())
            own_v2 = path;
        else if (has_word(controllers, ',', "memory"))
            own_memory = path;
        else if (has_word(controllers, ',', "pids"))
            own_pids = path;
    }
    std::vector<GroupParent> v2, v1;
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const auto left = split(line.substr(0, dash), ' '), right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) continue;
        const std::string root = mount_path(left[3]);
        const fs::path point = mount_path(left[4]);
        const bool is_v2 = right[0] == "cgroup2";
        const bool memory = !is_v2 && right[0] == "cgroup" && has_word(right[2], ',', "memory");
        const bool pids = !is_v2 && right[0] == "cgroup" && has_word(right[2], ',', "pids");
        const std::string& own = is_v2 ? own_v2 : memory ? own_memory : own_pids;
        if (own.empty() || (!is_v2 && !memory && !pids)) continue;
        // Our cgroup as seen under this mount.
        if (own.rfind(root, 0) != 0 || (own.size() > root.size() && root != "/" && own[root.size()] != '/')) continue;
        const fs::path here = (point / fs::path(own.substr(root.size())).relative_path()).lexically_normal();
        if (!is_v2) {
            v1.push_back({here, false, memory, pids});
            continue;
        }
        for (fs::path candidate : {here, here.parent_path()}) {
            if (candidate.string().rfind(point.string(), 0) != 0) break;
            const std::string given = read_text(candidate / "cgroup.subtree_control");
            if (has_word(given, ' ', "memory")) {
                v2.push_back({candidate, true, true, has_word(given, ' ', "pids")});
                break;
            }
        }
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
}

[[noreturn]] void cannot_confine(const std::string& why) {
    throw ConfinementError("uploaded code is not run: this host cannot confine it (" + why + ")");
}

// The locks this process holds on cgroup folders (see lock_group). A child
// it forks closes its copies before it runs on, so that a lock is held by its
// maker alone and is free once the maker has ended, whatever its children do
// (one that never executes a program, or outlives it; a spawned one executes
// its program at once). Taking or letting go of a lock and a fork happen one
// at a time, so that a child closes no other descriptor.
struct HeldLocks {
    std::mutex mutex;
    std::vector<int> fds;
};

HeldLocks& held_locks() {
    static HeldLocks* held = [] {
        auto* h = new HeldLocks;  // never destroyed: a fork may come at exit
        ::pthread_atfork([] { held_locks().mutex.lock(); }, [] { held_locks().mutex.unlock(); },
                         [] {
                             HeldLocks& h = held_locks();
                             for (const int fd : h.fds) ::close(fd);
                             h.fds.clear();
                             h.mutex.unlock();
                         });
        return h;
    }();
    return *held;
}

// The lock on a run's cgroup folder that its maker holds for its life: a
// lock the kernel drops when the maker ends, however it ends, and that any
// server sees whatever pid namespace either is in. Not taken (-1) when
// another holds it.
int lock_group(const fs::path& dir) {
    HeldLocks& held = held_locks();
    std::lock_guard one_at_a_time(held.mutex);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held.fds.push_back(fd);
        return fd;
    }
    ::close(fd);
    return -1;
}

// Lets go of a lock lock_group took (in a forked child, its copy is closed
// already).
void unlock_group(int fd) {
    HeldLocks& held = held_locks();
    std::lock_guard one_at_a_time(held.mutex);
    const auto it = std::find(held.fds.begin(), held.fds.end(), fd);
    if (it == held.fds.end()) return;
    held.fds.erase(it);
    ::close(fd);
}

// One cgroup folder of a run, held by its lock (see lock_group) and removed
// (what is left in it killed first) with the object.
class Cgroup {
public:
    Cgroup(fs::path dir, bool v2, int lock) : dir_(std::move(dir)), v2_(v2), lock_(lock) {}
    ~Cgroup() {
        if (dir_.empty()) return;
        for (int tries = 0; tries < 300; ++tries) {
            if (::rmdir(dir_.c_str()) == 0 || errno != EBUSY) break;
            if (!v2_ || !write_text(dir_ / "cgroup.kill", "1")) {
                std::istringstream pids(read_text(dir_ / "cgroup.procs"));
                for (long long pid; pids >> pid;)
                    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        unlock_group(lock_);
    }
    Cgroup(Cgroup&& other) noexcept
        : dir_(std::exchange(other.dir_, {})), v2_(other.v2_), lock_(std::exchange(other.lock_, -1)) {}
    Cgroup(const Cgroup&) = delete;
    Cgroup& operator=(const Cgroup&) = delete;
    Cgroup& operator=(Cgroup&&) = delete;

    const fs::path& dir() const { return dir_; }
    bool v2() const { return v2_; }
    bool set(const char* file, const std::string& value) const { return write_text(dir_ / file, value); }

private:
    fs::path dir_;
    bool v2_;
    int lock_;
};

}  // namespace

// One run's cgroups: its memory cgroup (memory limited, no swap) and the
// cgroup whose pids.max holds its processes (the same one on cgroup v2).
// Removed, what is left in them killed first, with the object.
class RunGroup {
public:
    // New groups under what group_parents offers; ConfinementError when this
    // process can make no memory group, or no pids group and `need_pids`.
    static std::unique_ptr<RunGroup> make(const Limits& limits, bool need_pids) {
        const std::vector<GroupParent> parents = group_parents();
        // The groups of processes that were killed before they could end
        // their runs go first, with what is left of those runs (nothing
        // watches them any more).
        for (const GroupParent& p : parents)
            end_groups(p.dir, p.v2);
        std::unique_ptr<RunGroup> group(new RunGroup);
        const std::string memory = std::to_string(limits.memory_bytes), pids = std::to_string(limits.processes);
        bool has_pids = false;
        for (const GroupParent& p : parents) {
            if (!p.memory) continue;
            std::optional<Cgroup> made = make_under(p);
            if (!made || !made->set(p.v2 ? "memory.max" : "memory.limit_in_bytes", memory)) continue;
            // Where the host has swap, pages do not go there instead (not every
            // host accounts for it).
            made->set(p.v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes", p.v2 ? "0" : memory);
            has_pids = p.pids && made->set("pids.max", pids);
            group->groups_.push_back(std::move(*made));
            break;
        }
        if (group->groups_.empty()) cannot_confine("no memory cgroup this server may make; see README");
        for (const GroupParent& p : parents) {
            if (has_pids || !p.pids || p.memory) continue;
            std::optional<Cgroup> made = make_under(p);
            if (made && made->set("pids.max", pids)) {
                group->groups_.push_back(std::move(*made));
                has_pids = true;
            }
        }
        if (!has_pids && need_pids) cannot_confine("no pids cgroup this server may make; see README");
        return group;
    }

    RunGroup(const RunGroup&) = delete;
    RunGroup& operator=(const RunGroup&) = delete;

    // Moves `pid` into every group; ConfinementError when one refuses.
    void join(pid_t pid) const {
        for (const Cgroup& g : groups_)
            if (!g.set("cgroup.procs", std::to_string(pid)))
                cannot_confine("cannot join cgroup " + g.dir().string() + ": " + std::strerror(errno));
    }

    // Whether the kernel ended a process of it, or refused it memory, for
    // want of memory under its limit.
    bool passed() const {
        const Cgroup& memory = groups_.front();
        std::istringstream lines(read_text(memory.dir() / (memory.v2() ? "memory.events" : "memory.oom_control")));
        std::string key;
        long long count = 0;
        while (lines >> key >> count)
            if (count > 0 && (key == "oom_kill" || key == (memory.v2() ? "oom" : "under_oom"))) return true;
        return false;
    }

    // Ends and removes the groups under `parent` whose maker has ended (their
    // lock is free): of every maker, or only of the pid `made_by` their name holds.
    static void end_groups(const fs::path& parent, bool v2, std::optional<pid_t> made_by = std::nullopt) {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(kPrefix, 0) != 0) continue;
            const long long maker = std::atoll(name.c_str() + kPrefix.size());
            if (maker <= 0 || (made_by && maker != *made_by)) continue;
            if (const int lock = lock_group(it->path()); lock >= 0) {
                const Cgroup stale(it->path(), v2, lock);
            }
        }
    }

private:
    // Each name holds its maker's pid: vgf-run-<pid>-XXXXXX.
    static constexpr std::string_view kPrefix = "vgf-run-";

    RunGroup() = default;

    // A new group, locked at once; one that another server's start took for a
    // left one between the two (and removed, or holds) gives way to another.
    static std::optional<Cgroup> make_under(const GroupParent& p) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string name = (p.dir / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
            if (!::mkdtemp(name.data())) return std::nullopt;
            if (const int lock = lock_group(name); lock >= 0)
                return std::optional<Cgroup>(std::in_place, name, p.v2, lock);
        }
        return std::nullopt;
    }

    std::vector<Cgroup> groups_;  // the memory group first
};

void end_groups_of(pid_t maker) {
    for (const GroupParent& p : group_parents())
        RunGroup::end_groups(p.dir, p.v2, maker);
}

Sandbox::Sandbox() = default;

Sandbox::Sandbox(pid_t leader, std::unique_ptr<RunGroup> group) : leader_(leader), group_(std::move(group)) {}

Sandbox::~Sandbox() {
    if (leader_ > 0) end();
}

Sandbox::Sandbox(Sandbox&& other) noexcept
    : leader_(std::exchange(other.leader_, -1)), status_(std::exchange(other.status_, std::nullopt)),
      group_(std::move(other.group_)) {}

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
    if (this != &other) {
        if (leader_ > 0) end();
        leader_ = std::exchange(other.leader_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        group_ = std::move(other.group_);
    }
    return *this;
}

std::optional<int> Sandbox::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!status_ && leader_ > 0) status_ = process_group::wait_until(leader_, deadline);
    return status_;
}

int Sandbox::end() {
    // A reaped leader's group is left alone (its number may be another's by
    // now): its pid namespace went with it, and its cgroup is emptied below.
    if (!status_ && leader_ > 0) status_ = process_group::end(leader_);
    leader_ = -1;
    group_.reset();
    return status_.value_or(-SIGKILL);
}

namespace {

// Starts the sandbox with `fds` (this process's fd -> the sandbox's), in
// cgroups of its own.
Sandbox launch_sandbox(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv,
                       std::vector<std::pair<int, int>> fds) {
    process_group::Launch launch = sandbox_launch(setting, folder, argv);
    launch.fds = std::move(fds);
    Fd filter(seccomp_descriptor());
    launch.fds.push_back({filter.fd, kFilterFd});
    std::unique_ptr<RunGroup> group = RunGroup::make(setting.limits, ::geteuid() != 0);
    // In its groups before bubblewrap runs, so that nothing of the run is outside them.
    launch.on_fork = [&group](pid_t pid) { group->join(pid); };
    pid_t pid = -1;
    try {
        pid = process_group::start(launch);
    } catch (const OSError& e) {
        cannot_confine(std::string(kBwrap) + ": " + e.what());
    }
    return Sandbox(pid, std::move(group));
}

enum class Reading { Whole, Late, TooMuch, Over };

// Reads `fd` until its end, the deadline, past `most` bytes or until `over`
// (asked every kWatchEvery) says the run passed a limit.
Reading read_all(int fd, std::string& into, Clock::time_point deadline, std::size_t most,
                 const std::function<bool()>& over) {
    char buf[65536];
    auto next_watch = Clock::now() + kWatchEvery;
    for (;;) {
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) return Reading::Late;
        if (now >= next_watch) {
            if (over()) return Reading::Over;
            next_watch = now + kWatchEvery;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kWatchEvery.count())));
        if (r < 0 && errno != EINTR) return Reading::Whole;
        if (r <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return Reading::Whole;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Reading::Whole;
        }
        into.append(buf, static_cast<std::size_t>(n));
        if (into.size() > most) return Reading::TooMuch;
    }
}

// One sandboxed program: its output (standard error too when `with_errors`).
struct Ended {
    bool in_time = true;
    bool too_much = false;
    std::string over;  // the limit it passed, when one ended it
    ChildOutput child;
};

Ended run_sandboxed(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv,
                    OtherStreams others, bool with_errors, Clock::duration wall) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
    Fd out_r(ends[0]), out_w(ends[1]);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<std::pair<int, int>> fds = {{out_w.fd, 1}};
    if (with_errors)
        fds.push_back({out_w.fd, 2});
    else if (others == OtherStreams::closed)
        fds.push_back({null.fd, 2});
    else
        fds.push_back({2, 2});

    Sandbox box = launch_sandbox(setting, folder, argv, std::move(fds));
    ::close(out_w.fd);
    out_w.fd = -1;

    const auto deadline = Clock::now() + wall;
    Ended e;
    const auto over = [&] {
        if (auto text = over_limits(setting, folder, box)) e.over = *text;
        return !e.over.empty();
    };
    Reading reading = read_all(out_r.fd, e.child.out, deadline, kMaxOutput, over);
    std::optional<int> status;
    // Its output closed, it may still run: watched the same way until it ends.
    while (reading == Reading::Whole && !status) {
        const auto now = Clock::now();
        if (now >= deadline)
            reading = Reading::Late;
        else if (!(status = box.wait_until(std::min(deadline, now + kWatchEvery))) && over())
            reading = Reading::Over;
    }
    if (!status) {
        e.too_much = reading == Reading::TooMuch;
        e.in_time = reading != Reading::Late;
    } else if (auto text = over_limits(setting, folder, box)) {
        // The kernel ended a process of it for want of memory, or it filled
        // its folder, whether or not the watch saw it.
        e.over = *text;
    }
    e.child.status = box.end();
    return e;
}

// Runs the probe in the same sandbox; ConfinementError when it fails. A folder
// an earlier run filled ends the run before it starts.
void probe(const Setting& setting, const RunFolder& folder) {
    if (folder.full()) throw RuntimeError(file_limit_text(setting));
    const Ended e = run_sandboxed(setting, folder, {kProbe}, OtherStreams::closed, true, kProbeSeconds);
    if (e.in_time && e.over.empty() && e.child.status == 0) return;
    std::string why = e.child.out;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // The folder as the code would have seen it, not where it lies on the host.
    const std::string host = folder.path().string();
    for (std::size_t at = why.find(host); at != std::string::npos; at = why.find(host, at + 1))
        why.replace(at, host.size(), kInside);
    if (why.empty()) why = kBwrap + std::string(" ended with ") + process_group::describe_status(e.child.status);
    cannot_confine(why);
}

}  // namespace

Setting parse(const std::string& text) {
    Setting s;
    s.enabled = true;
    if (text == "on") return s;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "cpu")
            s.limits.cpu_seconds = positive(key, value);
        else if (key == "wall")
            s.limits.wall_seconds = positive(key, value);
        else if (key == "memory")
            s.limits.memory_bytes = positive(key, value) << 20;
        else if (key == "processes")
            s.limits.processes = positive(key, value);
        else if (key == "file")
            s.limits.file_bytes = positive(key, value) << 20;
        else
            throw ValueError("bad confinement limit " + std::string(item.empty() ? "''" : item) +
                             ": cpu=S, wall=S, memory=MB, processes=N or file=MB");
        at = comma + 1;
    }
    return s;
}

std::string format(const Setting& s) {
    const Limits& l = s.limits;
    return "cpu=" + std::to_string(l.cpu_seconds) + ",wall=" + std::to_string(l.wall_seconds) +
           ",memory=" + std::to_string(l.memory_bytes >> 20) + ",processes=" + std::to_string(l.processes) +
           ",file=" + std::to_string(l.file_bytes >> 20);
}

void own_mounts() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const auto refused = [](const std::string& what) {
        cannot_confine(what + ": " + std::strerror(errno) + "; unprivileged user namespaces are needed");
    };
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) refused("no mount namespace of its own");
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) refused("no user namespace of its own");
        // Its own user and group as themselves, with no other group.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            refused("cannot map its user in its user namespace");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refused("cannot make its mounts private");
}

namespace {

// Bytes of whole pages.
int64_t pages(int64_t bytes) {
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    return (bytes + page - 1) / page * page;
}

}  // namespace

RunFolder::RunFolder(const Limits& limits) {
    const char* runs = std::getenv(kRunsVariable);
    left_ = runs && *runs;
    const fs::path base = left_ ? fs::path(runs) : fs::path(gettempdir());
    // Locked for its maker's life, as the run folders it shares its name with.
    try {
        path_ = run_folders::make(base.string(), run_folders::kIntakePrefix);
    } catch (const OSError& e) {
        throw_os_error(e.error_number(), kInside);
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        const int err = errno;
        ::rmdir(path_.c_str());
        throw_os_error(err, kInside);
    }
    user_ = ::geteuid();
    if (user_ == 0) user_ = kFirstUser + static_cast<uid_t>(st.st_ino % kUsers);
    const gid_t group = user_ == ::geteuid() ? ::getegid() : user_;
    // Bytes and entries are held where they are written: unlinked files and
    // folders no one may look into count too, and a write past them fails.
    size_ = pages(limits.file_bytes);
    inodes_ = kEntries + 1;  // and the folder itself
    const std::string options = "size=" + std::to_string(size_) + ",nr_inodes=" + std::to_string(inodes_) +
                                ",mode=0700,uid=" + std::to_string(user_) + ",gid=" + std::to_string(group);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int err = errno;
        ::rmdir(path_.c_str());
        cannot_confine("cannot mount a file system of its own for the run's folder: " + std::string(std::strerror(err)) +
                       (err == EPERM ? " (the tool has no mount namespace of its own)" : ""));
    }
    mounted_ = true;
    dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) {
        const int err = errno;
        ::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        ::rmdir(path_.c_str());
        throw_os_error(err, kInside);
    }
}

RunFolder::~RunFolder() {
    ::close(dir_);
    // What the run left goes with its file system.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    if (!left_) remove_tree(path_.string());
    run_folders::release(path_.string());
}

void RunFolder::grow(int64_t bytes, int64_t entries) const {
    const int64_t size = size_ + pages(bytes), inodes = inodes_ + entries;
    const std::string options = "size=" + std::to_string(size) + ",nr_inodes=" + std::to_string(inodes);
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw_os_error(errno, kInside);
    size_ = size;
    inodes_ = inodes;
}

bool RunFolder::full() const {
    struct statvfs fs {};
    return ::fstatvfs(dir_, &fs) == 0 && (fs.f_bfree == 0 || fs.f_ffree == 0);
}

namespace {

// A name of a file right in the folder, or EINVAL.
void check_name(const std::string& name, const std::string& shown) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw_os_error(EINVAL, shown);
}

// The file `name` of a run folder as confined code sees it.
std::string inside(const std::string& name) { return std::string(kInside) + "/" + name; }

}  // namespace

std::string RunFolder::write(const std::string& name, std::string_view bytes) const {
    const std::string target = (path_ / name).string();
    const std::string shown = inside(name);
    check_name(name, shown);
    // What confined code left under the name goes (a link, not its target); a
    // new file is made where nothing may stand in for it.
    if (::unlinkat(dir_, name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, shown);
    // What the server puts in takes none of the code's room.
    grow(static_cast<int64_t>(bytes.size()), 1);
    Fd fd(::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw_os_error(errno, shown);
    if (user_ != ::geteuid() && ::fchown(fd.fd, user_, user_) != 0) throw_os_error(errno, shown);
    if (const int err = write_all(fd.fd, bytes)) throw_os_error(err, shown);
    return target;
}

std::string RunFolder::place(const std::string& source) const {
    const std::string name = fs::path(source).filename().string();
    write(name, read_file_contents(source));
    return inside(name);
}

std::string RunFolder::read(const std::string& name) const {
    const std::string shown = inside(name);
    check_name(name, shown);
    Fd fd(::openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) throw_os_error(errno, shown);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw_os_error(errno, shown);
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxOutput)
        throw RuntimeError("the uploaded code left " + name + " as no plain file of at most " +
                           std::to_string(kMaxOutput >> 20) + " MiB");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno, shown);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

bool RunFolder::has(const std::string& name) const {
    struct stat st {};
    return name.find('/') == std::string::npos && ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> sandbox_argv(const RunFolder& folder, const std::vector<std::string>& argv) {
    const bool root = ::geteuid() == 0;
    std::vector<std::string> w{kBwrap, "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
                               "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--clearenv",
                               "--seccomp", std::to_string(kFilterFd)};
    // A root parent's sandbox keeps only what changing to the folder's user
    // needs (a user outside any namespace, so that its process limit holds); another parent
    // is unprivileged already and gets a user namespace of its own.
    if (root)
        w.insert(w.end(), {"--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID"});
    else
        w.insert(w.end(), {"--unshare-user", "--disable-userns"});
    w.insert(w.end(), {"--ro-bind", "/usr", "/usr"});
    // The top-level links into /usr of a merged system, or the folders themselves.
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(top, ec);
        if (ec) continue;
        if (fs::is_symlink(st))
            w.insert(w.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
        else if (fs::is_directory(st))
            w.insert(w.end(), {"--ro-bind", top, top});
    }
    // numpy's BLAS is found through these; multiprocessing's locks live in /dev/shm.
    w.insert(w.end(), {"--perms", "0755", "--dir", "/etc",
                       "--ro-bind-try", "/etc/alternatives", "/etc/alternatives",
                       "--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache",
                       "--proc", "/proc", "--dev", "/dev",
                       "--perms", "01777", "--size", std::to_string(kShmBytes), "--tmpfs", "/dev/shm",
                       "--remount-ro", "/dev",
                       "--bind", folder.path().string(), kInside,
                       // Only its folder and /dev/shm are writable.
                       "--remount-ro", "/",
                       "--setenv", "PATH", "/usr/bin:/bin", "--setenv", "HOME", kInside,
                       "--setenv", "TMPDIR", kInside, "--setenv", "LANG", "C.UTF-8", "--"});
    if (root)
        w.insert(w.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(folder.user()), "--regid=" + std::to_string(folder.user()),
                           "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--"});
    // The folder is the user's own: entered only once the user has changed.
    w.insert(w.end(), {"/usr/bin/sh", "-c", std::string("cd ") + kInside + " && exec \"$@\"", "sh"});
    w.insert(w.end(), argv.begin(), argv.end());
    return w;
}

std::string wall_time_text(const Setting& setting) {
    return "the uploaded code passed its wall time limit of " + std::to_string(setting.limits.wall_seconds) +
           " s and was ended";
}

std::string memory_limit_text(const Setting& setting) {
    return "the uploaded code passed its memory limit of " + std::to_string(setting.limits.memory_bytes >> 20) +
           " MiB and was ended";
}

std::string file_limit_text(const Setting& setting) {
    return "the uploaded code wrote more than " + std::to_string(setting.limits.file_bytes >> 20) + " MiB and was ended";
}

std::optional<std::string> over_limits(const Setting& setting, const RunFolder& folder, const Sandbox& run) {
    if (run.group() && run.group()->passed()) return memory_limit_text(setting);
    if (folder.full()) return file_limit_text(setting);
    return std::nullopt;
}

ChildOutput run(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv,
                OtherStreams others) {
    probe(setting, folder);
    const Ended e = run_sandboxed(setting, folder, argv, others, false,
                                  std::chrono::seconds(setting.limits.wall_seconds));
    if (e.too_much)
        throw RuntimeError("the uploaded code printed more than " + std::to_string(kMaxOutput >> 20) +
                           " MiB and was ended");
    if (!e.in_time) throw RuntimeError(wall_time_text(setting));
    if (!e.over.empty()) throw RuntimeError(e.over);
    return e.child;
}

Sandbox start(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv, int channel) {
    probe(setting, folder);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return launch_sandbox(setting, folder, argv, {{null.fd, 1}, {null.fd, 2}, {channel, 3}});
}

void end_groups_of_ended_makers() {
    for (const GroupParent& p : group_parents()) RunGroup::end_groups(p.dir, p.v2);
}

}  // namespace vgf::confine
