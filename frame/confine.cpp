#include "frame/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "frame/fileio.h"
#include "frame/process_group.h"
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

std::vector<std::tuple<int, rlim_t, rlim_t>> rlimits(const Limits& l) {
    const auto cpu = static_cast<rlim_t>(l.cpu_seconds);
    const auto as = static_cast<rlim_t>(l.memory_bytes);
    const auto nproc = static_cast<rlim_t>(l.processes);
    const auto fsize = static_cast<rlim_t>(l.file_bytes);
    rlimit own{};
    auto files = static_cast<rlim_t>(kDescriptors);
    if (::getrlimit(RLIMIT_NOFILE, &own) == 0) files = std::min(files, own.rlim_max);
    return {{RLIMIT_CPU, cpu, cpu + 1},  // SIGXCPU, then SIGKILL a second later
            {RLIMIT_AS, as, as},
            {RLIMIT_NPROC, nproc, nproc},
            {RLIMIT_FSIZE, fsize, fsize},
            {RLIMIT_NOFILE, files, files},
            {RLIMIT_CORE, 0, 0}};
}

process_group::Launch sandbox_launch(const Setting& setting, const RunFolder& folder,
                                 const std::vector<std::string>& argv) {
    if (argv.empty() || !under_usr(argv[0]))
        throw ConfinementError("cannot run " + (argv.empty() ? std::string("nothing") : argv[0]) +
                               " confined: only programs under /usr are seen there");
    process_group::Launch launch;
    launch.argv = sandbox_argv(folder, argv);
    launch.env = {"PATH=/usr/bin:/bin"};
    launch.limits = rlimits(setting.limits);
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

// Folders under which this process may make the memory cgroups of its runs,
// each with whether it is cgroup v2: its own cgroup or the one holding it
// where cgroup v2 hands their children the memory controller, and its own v1
// memory cgroup.
std::vector<std::pair<fs::path, bool>> group_parents() {
    std::string own_v2, own_v1;
    std::istringstream cgroups(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.substr(0, a) == "0" && controllers.empty())
            own_v2 = path;
        else if (has_word(controllers, ',', "memory"))
            own_v1 = path;
    }
    std::vector<std::pair<fs::path, bool>> v2, v1;
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const auto left = split(line.substr(0, dash), ' '), right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) continue;
        const std::string root = mount_path(left[3]);
        const fs::path point = mount_path(left[4]);
        const bool is_v2 = right[0] == "cgroup2";
        const std::string& own = is_v2 ? own_v2 : own_v1;
        if (own.empty() || (!is_v2 && (right[0] != "cgroup" || !has_word(right[2], ',', "memory")))) continue;
        // Our cgroup as seen under this mount.
        if (own.rfind(root, 0) != 0 || (own.size() > root.size() && root != "/" && own[root.size()] != '/')) continue;
        const fs::path here = (point / fs::path(own.substr(root.size())).relative_path()).lexically_normal();
        if (!is_v2) {
            v1.push_back({here, false});
            continue;
        }
        for (fs::path candidate : {here, here.parent_path()}) {
            if (candidate.string().rfind(point.string(), 0) != 0) break;
            if (has_word(read_text(candidate / "cgroup.subtree_control"), ' ', "memory")) {
                v2.push_back({candidate, true});
                break;
            }
        }
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
}

}  // namespace

// One run's memory cgroup, removed (what is left in it killed first) with the
// object.
class MemoryGroup {
public:
    // A new group under what group_parents offers, limited to `bytes` of
    // memory and no swap; nullptr when this process can make none.
    static std::unique_ptr<MemoryGroup> make(int64_t bytes) {
        for (const auto& [parent, v2] : group_parents()) {
            // The groups of processes that were killed before they could end
            // their runs go first, with what is left of those runs (nothing
            // watches them any more).
            end_groups(parent, v2, [](pid_t maker) { return ::kill(maker, 0) != 0 && errno == ESRCH; });
            std::string name = (parent / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
            if (!::mkdtemp(name.data())) continue;
            std::unique_ptr<MemoryGroup> group(new MemoryGroup(name, v2));
            const std::string limit = std::to_string(bytes);
            if (!write_text(group->dir_ / (v2 ? "memory.max" : "memory.limit_in_bytes"), limit)) continue;
            // Where the host has swap, pages do not go there instead (not every
            // host accounts for it).
            if (v2)
                write_text(group->dir_ / "memory.swap.max", "0");
            else
                write_text(group->dir_ / "memory.memsw.limit_in_bytes", limit);
            return group;
        }
        return nullptr;
    }

    ~MemoryGroup() {
        for (int tries = 0; tries < 300; ++tries) {
            if (::rmdir(dir_.c_str()) == 0 || errno != EBUSY) return;
            if (!v2_ || !write_text(dir_ / "cgroup.kill", "1")) {
                std::istringstream pids(read_text(dir_ / "cgroup.procs"));
                for (long long pid; pids >> pid;)
                    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    bool join(pid_t pid) const { return write_text(dir_ / "cgroup.procs", std::to_string(pid)); }

    // Whether the kernel ended a process of it, or refused it memory, for
    // want of memory under its limit.
    bool passed() const {
        std::istringstream lines(read_text(dir_ / (v2_ ? "memory.events" : "memory.oom_control")));
        std::string key;
        long long count = 0;
        while (lines >> key >> count)
            if (count > 0 && (key == "oom_kill" || key == (v2_ ? "oom" : "under_oom"))) return true;
        return false;
    }

    // Ends and removes the groups under `parent` whose maker `ended` says has ended.
    static void end_groups(const fs::path& parent, bool v2, const std::function<bool(pid_t)>& ended) {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(kPrefix, 0) != 0) continue;
            const long long maker = std::atoll(name.c_str() + kPrefix.size());
            if (maker > 0 && ended(static_cast<pid_t>(maker))) {
                const MemoryGroup stale(it->path(), v2);
            }
        }
    }

private:
    // Each name holds its maker's pid: vgf-run-<pid>-XXXXXX.
    static constexpr std::string_view kPrefix = "vgf-run-";

    MemoryGroup(fs::path dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
    fs::path dir_;
    bool v2_;
};

void end_groups_of(pid_t maker) {
    for (const auto& [parent, v2] : group_parents())
        MemoryGroup::end_groups(parent, v2, [maker](pid_t made_by) { return made_by == maker; });
}

Sandbox::Sandbox() = default;

Sandbox::Sandbox(pid_t leader, std::unique_ptr<MemoryGroup> group) : leader_(leader), group_(std::move(group)) {}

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

[[noreturn]] void cannot_confine(const std::string& why) {
    throw ConfinementError("uploaded code is not run: this host cannot confine it (" + why + ")");
}

// Starts the sandbox with `fds` (this process's fd -> the sandbox's), in a
// memory cgroup of its own where the host offers one.
Sandbox launch_sandbox(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv,
                       std::vector<std::pair<int, int>> fds) {
    process_group::Launch launch = sandbox_launch(setting, folder, argv);
    launch.fds = std::move(fds);
    Fd filter(seccomp_descriptor());
    launch.fds.push_back({filter.fd, kFilterFd});
    std::unique_ptr<MemoryGroup> group = MemoryGroup::make(setting.limits.memory_bytes);
    // In its group before bubblewrap runs, so that nothing of the run is outside
    // it; a group it cannot join leaves it to the parent's counting.
    if (group)
        launch.on_fork = [&group](pid_t pid) {
            if (!group->join(pid)) group.reset();
        };
    pid_t pid = -1;
    try {
        pid = process_group::start(launch);
    } catch (const OSError& e) {
        cannot_confine(std::string(kBwrap) + ": " + e.what());
    }
    return Sandbox(pid, std::move(group));
}

std::string memory_text(const Setting& setting) {
    return "the uploaded code passed its memory limit of " + std::to_string(setting.limits.memory_bytes >> 20) +
           " MiB and was ended";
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
    } else if (box.group() && box.group()->passed()) {
        // The kernel ended a process of it for want of memory, whether or not
        // the watch saw it.
        e.over = memory_text(setting);
    }
    e.child.status = box.end();
    return e;
}

// Runs the probe in the same sandbox; ConfinementError when it fails.
void probe(const Setting& setting, const RunFolder& folder) {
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

RunFolder::RunFolder() {
    const char* runs = std::getenv(kRunsVariable);
    left_ = runs && *runs;
    const fs::path base = left_ ? fs::path(runs) : fs::path(gettempdir());
    std::string pattern = (base / "vgf-run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw_os_error(errno, kInside);
    path_ = pattern;
    const auto fail = [&](int err) {
        if (dir_ >= 0) ::close(dir_);
        remove_tree(path_.string());
        throw_os_error(err, kInside);
    };
    dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) fail(errno);
    user_ = ::geteuid();
    struct stat st {};
    if (::fstat(dir_, &st) != 0) fail(errno);
    if (user_ == 0) user_ = kFirstUser + static_cast<uid_t>(st.st_ino % kUsers);
    if (user_ != ::geteuid() && ::fchown(dir_, user_, user_) != 0) fail(errno);
}

RunFolder::~RunFolder() {
    ::close(dir_);
    if (!left_) remove_tree(path_.string());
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
    struct stat old {};
    if (::fstatat(dir_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) written_.erase(old.st_ino);
    if (::unlinkat(dir_, name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno, shown);
    Fd fd(::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw_os_error(errno, shown);
    if (user_ != ::geteuid() && ::fchown(fd.fd, user_, user_) != 0) throw_os_error(errno, shown);
    if (const int err = write_all(fd.fd, bytes)) throw_os_error(err, shown);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw_os_error(errno, shown);
    written_[st.st_ino] = st.st_size;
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

RunFolder::Usage RunFolder::usage() const {
    Usage used;
    std::set<std::pair<dev_t, ino_t>> linked;  // files of more than one name, counted once
    const auto count = [&](const struct stat& st) {
        ++used.entries;
        auto bytes = static_cast<int64_t>(st.st_blocks) * 512;
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) return;
            if (const auto copy = written_.find(st.st_ino); copy != written_.end())
                bytes = std::max<int64_t>(0, bytes - copy->second);
        } else {
            // A file system may keep a link's target, or a small folder, out of its blocks.
            bytes = std::max<int64_t>(bytes, st.st_size);
        }
        used.bytes += bytes;
    };
    const auto open_folder = [](int at, const char* name) -> DIR* {
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return nullptr;
        DIR* folder = ::fdopendir(fd);
        if (!folder) ::close(fd);
        return folder;
    };
    // Depth first, one descriptor per level: never through a link, whatever
    // the run renames meanwhile.
    std::vector<DIR*> open;
    if (DIR* top = open_folder(dir_, ".")) open.push_back(top);
    while (!open.empty()) {
        DIR* folder = open.back();
        const dirent* e = ::readdir(folder);
        if (!e) {
            ::closedir(folder);
            open.pop_back();
            continue;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(folder), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        count(st);
        if (used.entries > kEntries) break;
        if (!S_ISDIR(st.st_mode)) continue;
        used.depth = std::max(used.depth, static_cast<int>(open.size()));
        if (used.depth > kDepth) break;
        if (DIR* sub = open_folder(::dirfd(folder), e->d_name)) open.push_back(sub);
    }
    for (DIR* folder : open) ::closedir(folder);
    return used;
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
                       "--bind", folder.path().string(), kInside,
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

namespace {

// The processes of a run: each one's pid and resident pages.
struct Process {
    pid_t pid;
    int64_t pages;
};

// The process `leader` and all its descendants; with its own pid namespace the
// sandbox's orphans go to its init, a descendant of the leader.
std::vector<Process> run_processes(pid_t leader) {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    std::unordered_map<pid_t, int64_t> pages;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const std::size_t paren = line.rfind(')');  // the name may hold anything
        if (paren == std::string::npos) continue;
        std::istringstream rest(line.substr(paren + 1));
        std::string field;
        long long ppid = 0, rss = 0;
        // state ppid ... rss is the 22nd field after the name.
        for (int i = 1; i <= 22 && rest >> field; ++i) {
            if (i == 2) ppid = std::atoll(field.c_str());
            if (i == 22) rss = std::atoll(field.c_str());
        }
        const auto pid = static_cast<pid_t>(std::atoll(name.c_str()));
        children[static_cast<pid_t>(ppid)].push_back(pid);
        pages[pid] = rss;
    }
    std::vector<Process> found;
    std::vector<pid_t> todo{leader};
    std::unordered_set<pid_t> seen{leader};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        if (const auto at = pages.find(p); at != pages.end()) found.push_back({p, at->second});
        for (const pid_t c : children[p])
            if (seen.insert(c).second) todo.push_back(c);
    }
    return found;
}

int64_t resident_bytes(const std::vector<Process>& processes) {
    int64_t total = 0;
    for (const Process& p : processes) total += p.pages;
    return total * ::sysconf(_SC_PAGESIZE);
}

using FileId = std::pair<dev_t, ino_t>;

// Blocks of the memory files (memfd) process `pid` holds open or mapped that
// are not in `seen` yet.
int64_t memfd_bytes(pid_t pid, std::set<FileId>& seen) {
    static constexpr std::string_view kMemfd = "/memfd:";
    const std::string base = "/proc/" + std::to_string(pid);
    int64_t total = 0;
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
        while (const dirent* e = ::readdir(fds)) {
            char target[32];
            const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target);
            if (n < static_cast<ssize_t>(kMemfd.size()) || std::string_view(target, kMemfd.size()) != kMemfd)
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(fds), e->d_name, &st, 0) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
                total += static_cast<int64_t>(st.st_blocks) * 512;
        }
        ::closedir(fds);
    }
    // Mapped ones whose descriptor is closed: the file where it can be looked
    // at (a root parent), else the mapping's length.
    std::ifstream maps(base + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t at = line.find(kMemfd);
        if (at == std::string::npos) continue;
        std::istringstream fields(line.substr(0, at));
        std::string range, perms, offset, device;
        unsigned long long inode = 0;
        unsigned major = 0, minor = 0;
        if (!(fields >> range >> perms >> offset >> device >> inode) ||
            std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2)
            continue;
        if (!seen.insert({makedev(major, minor), static_cast<ino_t>(inode)}).second) continue;
        struct stat st {};
        unsigned long long first = 0, last = 0;
        if (::stat((base + "/map_files/" + range).c_str(), &st) == 0)
            total += static_cast<int64_t>(st.st_blocks) * 512;
        else if (std::sscanf(range.c_str(), "%llx-%llx", &first, &last) == 2 && last > first)
            total += static_cast<int64_t>(last - first);
    }
    return total;
}

// The bytes (resident and swapped) of the segments listed in /proc/sysvipc/shm
// text.
int64_t segment_bytes(const std::string& listing) {
    std::istringstream lines(listing);
    std::string line, word;
    if (!std::getline(lines, line)) return 0;
    std::vector<std::string> header;
    for (std::istringstream words(line); words >> word;) header.push_back(word);
    std::vector<std::size_t> counted;
    for (const char* column : {"rss", "swap"})
        if (const auto at = std::find(header.begin(), header.end(), column); at != header.end())
            counted.push_back(static_cast<std::size_t>(at - header.begin()));
    if (counted.empty())
        if (const auto at = std::find(header.begin(), header.end(), "size"); at != header.end())
            counted.push_back(static_cast<std::size_t>(at - header.begin()));
    int64_t total = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        for (std::istringstream words(line); words >> word;) row.push_back(word);
        for (const std::size_t c : counted)
            if (c < row.size()) total += std::atoll(row[c].c_str());
    }
    return total;
}

// Bytes of the SysV shared memory segments of the IPC namespace of process
// `pid`, unless it is this process's own or one in `seen`. A child of this
// process enters the namespace (and the user namespace that owns it, when not
// this process's own) to list them.
int64_t sysv_bytes(pid_t pid, std::set<ino_t>& seen) {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/ipc";
    Fd ipc(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat theirs {}, ours {};
    if (ipc.fd < 0 || ::fstat(ipc.fd, &theirs) != 0 || ::stat("/proc/self/ns/ipc", &ours) != 0 ||
        theirs.st_ino == ours.st_ino || !seen.insert(theirs.st_ino).second)
        return 0;
    Fd owner(::ioctl(ipc.fd, NS_GET_USERNS));
    struct stat owner_st {}, our_user {};
    const bool enter_owner = owner.fd >= 0 && ::fstat(owner.fd, &owner_st) == 0 &&
                             ::stat("/proc/self/ns/user", &our_user) == 0 && owner_st.st_ino != our_user.st_ino;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
    Fd in(ends[0]), out(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) return 0;
    if (child == 0) {
        // Only system calls here: the parent may have other threads.
        if ((enter_owner && ::setns(owner.fd, CLONE_NEWUSER) != 0) || ::setns(ipc.fd, CLONE_NEWIPC) != 0)
            ::_exit(1);
        const int list = ::open("/proc/sysvipc/shm", O_RDONLY | O_CLOEXEC);
        if (list < 0) ::_exit(1);
        char buf[8192];
        ssize_t n;
        while ((n = ::read(list, buf, sizeof buf)) > 0)
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno != EINTR) ::_exit(1);
                if (w > 0) done += w;
            }
        ::_exit(n == 0 ? 0 : 1);
    }
    ::close(out.fd);
    out.fd = -1;
    std::string listing;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in.fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (listing.size() < (std::size_t{16} << 20)) listing.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? segment_bytes(listing) : 0;
}

// Bytes of the memory files (memfd) the processes hold open or mapped, and of
// the SysV shared memory segments of their IPC namespaces: what their resident
// memory leaves out.
int64_t shared_bytes(const std::vector<Process>& processes) {
    std::set<FileId> files;
    std::set<ino_t> namespaces;
    int64_t total = 0;
    for (const Process& p : processes) total += memfd_bytes(p.pid, files) + sysv_bytes(p.pid, namespaces);
    return total;
}

}  // namespace

int64_t resident_bytes(pid_t leader) { return resident_bytes(run_processes(leader)); }

std::optional<std::string> over_limits(const Setting& setting, const RunFolder& folder, const Sandbox& run) {
    const Limits& l = setting.limits;
    if (run.group() && run.group()->passed()) return memory_text(setting);
    if (!run.ended()) {
        const std::vector<Process> processes = run_processes(run.leader());
        const int64_t resident = resident_bytes(processes);
        // A cgroup counts the rest; without one the parent does.
        if (resident > l.memory_bytes || (!run.group() && resident + shared_bytes(processes) > l.memory_bytes))
            return memory_text(setting);
    }
    const RunFolder::Usage used = folder.usage();
    if (used.bytes > l.file_bytes || used.entries > kEntries || used.depth > kDepth)
        return "the uploaded code wrote more than " + std::to_string(l.file_bytes >> 20) + " MiB and was ended";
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
    for (const auto& [parent, v2] : group_parents())
        MemoryGroup::end_groups(parent, v2, [](pid_t maker) { return ::kill(maker, 0) != 0 && errno == ESRCH; });
}

}  // namespace vgf::confine
