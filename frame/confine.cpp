#include "frame/confine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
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
    return {{RLIMIT_CPU, cpu, cpu + 1},  // SIGXCPU, then SIGKILL a second later
            {RLIMIT_AS, as, as},
            {RLIMIT_NPROC, nproc, nproc},
            {RLIMIT_FSIZE, fsize, fsize},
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
    // --die-with-parent takes it from there).
    launch.die_with_parent = true;
    return launch;
}

[[noreturn]] void cannot_confine(const std::string& why) {
    throw ConfinementError("uploaded code is not run: this host cannot confine it (" + why + ")");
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
    process_group::Launch launch = sandbox_launch(setting, folder, argv);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
    Fd out_r(ends[0]), out_w(ends[1]);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Fd filter(seccomp_descriptor());
    launch.fds = {{out_w.fd, 1}, {filter.fd, kFilterFd}};
    if (with_errors)
        launch.fds.push_back({out_w.fd, 2});
    else if (others == OtherStreams::closed)
        launch.fds.push_back({null.fd, 2});
    else
        launch.fds.push_back({2, 2});

    pid_t pid = -1;
    try {
        pid = process_group::start(launch);
    } catch (const OSError& e) {
        cannot_confine(std::string(kBwrap) + ": " + e.what());
    }
    ::close(out_w.fd);
    out_w.fd = -1;

    const auto deadline = Clock::now() + wall;
    Ended e;
    const auto over = [&] {
        if (auto text = over_limits(setting, folder, pid)) e.over = *text;
        return !e.over.empty();
    };
    Reading reading = read_all(out_r.fd, e.child.out, deadline, kMaxOutput, over);
    std::optional<int> status;
    // Its output closed, it may still run: watched the same way until it ends.
    while (reading == Reading::Whole && !status) {
        const auto now = Clock::now();
        if (now >= deadline)
            reading = Reading::Late;
        else if (!(status = process_group::wait_until(pid, std::min(deadline, now + kWatchEvery))) && over())
            reading = Reading::Over;
    }
    if (!status) {
        e.too_much = reading == Reading::TooMuch;
        e.in_time = reading != Reading::Late;
        status = process_group::end(pid);
    }
    e.child.status = *status;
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

int64_t RunFolder::bytes_used() const {
    // A sparse file counts the blocks it takes, another its size.
    int64_t used = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        int64_t bytes = std::min<int64_t>(st.st_size, static_cast<int64_t>(st.st_blocks) * 512);
        if (const auto copy = written_.find(st.st_ino); copy != written_.end())
            bytes = std::max<int64_t>(0, bytes - copy->second);
        used += bytes;
    }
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

int64_t resident_bytes(pid_t leader) {
    // Every process's parent and resident pages; with its own pid namespace the
    // sandbox's orphans go to its init, a descendant of the leader.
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
    int64_t total = 0;
    std::vector<pid_t> todo{leader};
    std::unordered_set<pid_t> seen{leader};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        if (const auto found = pages.find(p); found != pages.end()) total += found->second;
        for (const pid_t c : children[p])
            if (seen.insert(c).second) todo.push_back(c);
    }
    return total * ::sysconf(_SC_PAGESIZE);
}

std::optional<std::string> over_limits(const Setting& setting, const RunFolder& folder, pid_t leader) {
    const Limits& l = setting.limits;
    if (resident_bytes(leader) > l.memory_bytes)
        return "the uploaded code passed its memory limit of " + std::to_string(l.memory_bytes >> 20) +
               " MiB and was ended";
    if (folder.bytes_used() > l.file_bytes)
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

pid_t start(const Setting& setting, const RunFolder& folder, const std::vector<std::string>& argv, int channel) {
    probe(setting, folder);
    process_group::Launch launch = sandbox_launch(setting, folder, argv);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC)), filter(seccomp_descriptor());
    launch.fds = {{null.fd, 1}, {null.fd, 2}, {channel, 3}, {filter.fd, kFilterFd}};
    try {
        return process_group::start(launch);
    } catch (const OSError& e) {
        cannot_confine(std::string(kBwrap) + ": " + e.what());
    }
}

}  // namespace vgf::confine
