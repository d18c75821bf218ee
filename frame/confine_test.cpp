#include "frame/confine.h"
#include "frame/run_folders.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>
#include <fstream>

#include "frame/fileio.h"
#include "frame/test_support.h"

namespace vgf::confine {
namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;

// Code that forks until refused and says after how many.
constexpr const char* kForks = R"PY(
import os, time
n = 0
try:
    for i in range(200):
        if os.fork() == 0:
            time.sleep(5); os._exit(0)
        n += 1
except OSError as e:
    print('forks refused after', n)
)PY";

// Small limits so that each hostile case ends in a second or two; its times
// far from what code takes however busy the machine (the tests of the time
// limits set their own).
Setting small() { return parse("cpu=60,wall=120,memory=512,processes=24,file=16"); }

ChildOutput python(const RunFolder& folder, const std::string& code, const Setting& s = small()) {
    return run(s, folder, {"/usr/bin/python3", "-c", code});
}

TEST(ConfineTest, SettingTextReadsBackAndRefusesOtherText) {
    const Setting s = small();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.limits.memory_bytes, int64_t{512} << 20);
    EXPECT_EQ(format(parse(format(s))), format(s));
    EXPECT_EQ(parse("on").limits.wall_seconds, kWallSeconds);
    EXPECT_FALSE(Setting{}.enabled);
    for (const char* bad : {"cpu=0", "cpu=x", "wall=", "speed=3", "", "cpu=1,,wall=2"})
        EXPECT_THROW(parse(bad), ValueError) << bad;
}

// What confined code sees and can do: its folder and /usr, nothing else.
TEST(ConfineTest, CodeSeesOnlyItsFolderAndTheSystemFiles) {
    ts::ScratchDir scratch("vgf_confine_");
    ASSERT_TRUE(scratch.ok());
    std::ofstream(scratch.path() / "privkey.pem") << "SECRET";
    // A listener the code would reach without a network namespace.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    RunFolder folder(small().limits);
    folder.write("data.csv", "1,2\n");
    // No descriptor of a folder outside is left open to it either.
    const std::string code = R"PY(
import os, socket, sys, numpy
def tried(what, f):
    try:
        f()
        print(what, 'ALLOWED')
    except Exception as e:
        print(what, 'refused', type(e).__name__)
tried('key', lambda: open(sys.argv[1]).read())
tried('etc', lambda: open('/etc/passwd').read())
tried('socket', lambda: socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=2))
open('out.txt', 'w').write(open('data.csv').read())
def link(f):
    try:
        return os.readlink('/proc/self/fd/' + f)
    except OSError:
        return 'listing'
print('paths', sorted({link(f) for f in os.listdir('/proc/self/fd') if link(f).startswith('/')}))
print('uid', os.getuid() != 0)
)PY";
    const ChildOutput r = run(small(), folder,
                              {"/usr/bin/python3", "-c", code, (scratch.path() / "privkey.pem").string(),
                               std::to_string(port)});
    ::close(listener);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"key refused FileNotFoundError", "etc refused FileNotFoundError",
                             "socket refused", "paths ['/dev/null']", "uid True"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("ALLOWED"), std::string::npos) << r.out;
    EXPECT_EQ(ts::read_file(folder.path() / "out.txt"), "1,2\n");
}

// Each limit ends or refuses what passes it, in about its own time.
TEST(ConfineTest, LimitsEndRunawayCode) {
    RunFolder folder(small().limits);
    struct Case {
        const char* what;
        const char* code;
        const char* printed;  // what the code prints when refused; "" when it is ended
        int status;           // its end (bubblewrap passes on 128 + the signal that ended it)
        Setting setting = small();
    };
    // Two seconds of processor time take longer on a busy machine: its wall
    // time is a minute.
    const Case cases[] = {
        {"spin", "while True: pass", "", 128 + SIGXCPU, parse("cpu=2,wall=60,memory=512,processes=24,file=16")},
        {"fork", kForks, "forks refused after", 0},
        {"allocate", "b = bytearray(10 << 30)", "", 1},
        {"descriptors", R"PY(
import os
fds = []
try:
    for i in range(5000):
        fds.append(os.open('/dev/null', os.O_RDONLY))
except OSError:
    print('descriptors refused after', len(fds))
)PY", "descriptors refused after", 0},
    };
    for (const Case& c : cases) {
        const ChildOutput r = python(folder, c.code, c.setting);
        if (*c.printed) {
            EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.what << ": " << r.out;
        } else {
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        }
    }
    // A write past the file limit fails; the run that filled its folder is ended.
    {
        RunFolder full(small().limits);
        EXPECT_THROW(python(full, "with open('big', 'wb') as f:\n"
                                  "    for i in range(10 << 10): f.write(b'x' * (1 << 20))"),
                     RuntimeError);
        EXPECT_LE(fs::file_size(full.path() / "big"), std::uintmax_t{16} << 20);
    }

    // Sleeping forever passes the wall time (its processor time at the
    // default, far from it): the whole group is ended, not waited for.
    const auto t0 = std::chrono::steady_clock::now();
    try {
        python(folder, "import os, time\nos.fork()\ntime.sleep(600)", parse("wall=4,memory=512,processes=24,file=16"));
        ADD_FAILURE() << "no time limit";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("wall time limit of 4 s"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));
    // Nothing of it is left: no process of the folder's user (a root parent's
    // runs have users of their own).
    const auto owned = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            struct stat st {};
            if (std::isdigit(e.path().filename().string()[0]) && ::stat(e.path().c_str(), &st) == 0 &&
                st.st_uid == folder.user())
                ++n;
        }
        return n;
    };
    for (int i = 0; i < 100 && owned() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (folder.user() != ::geteuid()) {
        EXPECT_EQ(owned(), 0);
    }
}

// What an earlier run left in the folder (a link to a FIFO or to a file
// outside) is replaced, never written through nor changed in owner.
TEST(ConfineTest, WritesNeverFollowWhatCodeLeftInTheFolder) {
    ts::ScratchDir scratch("vgf_confine_");
    ASSERT_TRUE(scratch.ok());
    const fs::path file = scratch.path() / "outside.txt", fifo = scratch.path() / "outside.fifo";
    std::ofstream(file) << "KEEP";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // A reader, so that a write through the link would not block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    RunFolder folder(small().limits);
    for (const auto& [name, target] : {std::pair{"model.py", file}, std::pair{"data.csv", fifo}}) {
        fs::create_symlink(target, folder.path() / name);
        EXPECT_EQ(folder.write(name, "USER BYTES"), (folder.path() / name).string());
        struct stat st {};
        ASSERT_EQ(::lstat((folder.path() / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(st.st_uid, folder.user()) << name;
        EXPECT_EQ(folder.read(name), "USER BYTES") << name;
    }
    fs::create_symlink(file, folder.path() / "data2.csv");
    ts::ScratchDir source("vgf_confine_src_");
    std::ofstream(source.path() / "data2.csv") << "PLACED";
    EXPECT_EQ(folder.place((source.path() / "data2.csv").string()), std::string(kInside) + "/data2.csv");
    EXPECT_EQ(folder.read("data2.csv"), "PLACED");

    char buf[64];
    EXPECT_LT(::read(reader, buf, sizeof buf), 1) << "written into the FIFO";
    ::close(reader);
    for (const fs::path& target : {file, fifo}) {
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, before.st_uid) << target;
        EXPECT_EQ(st.st_gid, before.st_gid) << target;
    }
    EXPECT_EQ(ts::read_file(file), "KEEP");
    // Reads refuse a link too; a folder in the way is an error, not a write elsewhere.
    fs::create_symlink(file, folder.path() / "answer.json");
    EXPECT_THROW(folder.read("answer.json"), PyError);
    fs::create_directory(folder.path() / "probe.bin");
    EXPECT_THROW(folder.write("probe.bin", "x"), PyError);
    EXPECT_THROW(folder.write("../escape", "x"), PyError);
}

// Memory and file limits hold for the whole run: many processes, or many
// files, that pass them together end it. The copies of its inputs count only
// by what the code adds to them.
TEST(ConfineTest, MemoryAndFileLimitsHoldForTheWholeRun) {
    const Setting s = parse("wall=30,memory=100,file=1");
    struct Case {
        const char* what;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"memory", R"PY(
import os, time
for i in range(4):
    if os.fork() == 0:
        b = b'x' * (40 << 20)
        time.sleep(60); os._exit(0)
time.sleep(60)
)PY", "the uploaded code passed its memory limit of 100 MiB and was ended"},
        {"files", R"PY(
import time
for i in range(40):
    open('f%d' % i, 'wb').write(b'x' * 100000)
time.sleep(60)
)PY", "the uploaded code wrote more than 1 MiB and was ended"},
    };
    for (const Case& c : cases) {
        RunFolder folder(s.limits);
        folder.write("data.csv", std::string(std::size_t{3} << 20, 'd'));
        const ChildOutput r = python(folder, "open('small', 'wb').write(b'x' * (512 << 10))\n"
                                             "print(len(open('data.csv').read()))", s);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "3145728\n") << c.what;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            const ChildOutput r = python(folder, c.code, s);
            ADD_FAILURE() << c.what << ": not ended, status " << r.status << ": " << r.out;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).find(c.text) == std::string::npos, false) << c.what << ": " << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.what;
    }
}

// Memory and pids cgroups (v1) made under this process's own and given to
// user nobody, as a host gives them to a server that does not run as root;
// removed with the object.
class GivenCgroups {
public:
    GivenCgroups() {
        std::ifstream own("/proc/self/cgroup");
        for (std::string line; std::getline(own, line);)
            for (const char* controller : {"memory", "pids"})
                if (line.find(std::string(":") + controller + ":") != std::string::npos) {
                    const fs::path at = fs::path("/sys/fs/cgroup") / controller /
                                        fs::path(line.substr(line.rfind(':') + 1)).relative_path() /
                                        ("vgf-test-" + std::to_string(::getpid()));
                    if (::mkdir(at.c_str(), 0755) != 0) continue;
                    dirs_.push_back(at);
                    std::error_code ec;
                    ::chown(at.c_str(), 65534, 65534);
                    for (const auto& e : fs::directory_iterator(at, ec)) ::chown(e.path().c_str(), 65534, 65534);
                }
    }
    ~GivenCgroups() {
        for (const fs::path& dir : dirs_) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.is_directory()) ::rmdir(e.path().c_str());
            ::rmdir(dir.c_str());
        }
    }
    GivenCgroups(const GivenCgroups&) = delete;
    GivenCgroups& operator=(const GivenCgroups&) = delete;

    bool ok() const { return dirs_.size() == 2; }
    // Moves this process into them.
    bool enter() const {
        for (const fs::path& dir : dirs_) {
            const int fd = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            const bool moved = fd >= 0 && write_all(fd, "0") == 0;
            if (fd >= 0) ::close(fd);
            if (!moved) return false;
        }
        return true;
    }

private:
    std::vector<fs::path> dirs_;
};

// Runs `body` in a child that has become user nobody, in `given` cgroups when
// there are any, with mounts of its own as vgf-tool has: the status and text
// it returns; 1 and the reason when it cannot become nobody or `body` throws,
// -1 when the child does not end normally.
std::pair<int, std::string> as_nobody(const std::function<std::pair<int, std::string>()>& body,
                                      const GivenCgroups* given = nullptr) {
    int ends[2];
    if (::pipe(ends) != 0) return {-1, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        std::pair<int, std::string> said{1, "cannot become nobody"};
        if ((!given || given->enter()) && ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            try {
                ::prctl(PR_SET_DUMPABLE, 1);  // as after the exec of a tool
                own_mounts();
                said = body();
            } catch (const std::exception& e) {
                said = {1, e.what()};
            }
        }
        write_all(ends[1], said.second);
        ::_exit(said.first);
    }
    ::close(ends[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, out};
    return {WEXITSTATUS(status), out};
}

// Runs `body` on this process's path and, as root, on the path of a server
// that is not root (nobody, given cgroups of its own): `check` looks at what
// it returned on each.
void on_both_paths(const std::function<std::string()>& body,
                   const std::function<void(const std::string& path, const std::string& out)>& check) {
    check(::geteuid() == 0 ? "root" : "unprivileged", body());
    if (::geteuid() != 0) return;
    const GivenCgroups given;
    ASSERT_TRUE(given.ok()) << "no v1 memory and pids cgroups to give";
    const auto [status, out] = as_nobody([&]() -> std::pair<int, std::string> { return {0, body()}; }, &given);
    ASSERT_EQ(status, 0) << out;
    check("unprivileged", out);
}

// Confined code reaches no namespace, mount or other privileged kernel call,
// on a root parent's path (a user of its own) and on another's (a user
// namespace): a new user namespace would hand it every capability there.
TEST(ConfineTest, CodeReachesNoNamespacesMountsOrPrivilegedCalls) {
    if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bubblewrap";
    const std::string code = R"PY(
import ctypes, os, subprocess, threading, numpy
libc = ctypes.CDLL(None, use_errno=True)
NEWUSER, NEWNS = 0x10000000, 0x00020000
def said(what, r):
    print(what, 'ALLOWED' if r != -1 else os.strerror(ctypes.get_errno()))
pid = libc.syscall({'x86_64': 56, 'aarch64': 220}[os.uname().machine], NEWUSER | NEWNS | 17, 0, 0, 0, 0)
if pid == 0:
    os._exit(0)
if pid > 0:
    os.waitpid(pid, 0)
said('clone', pid)
r = subprocess.run(['unshare', '-Ur', 'true'], capture_output=True, text=True)
print('command', r.returncode, r.stderr.strip())
# Last: a namespace it made would change what the others meet.
said('unshare', libc.unshare(NEWUSER | NEWNS))
said('mount', libc.mount(b'none', b'/work', b'tmpfs', 0, None))
# Threads, processes and numpy's own threads still run.
t = threading.Thread(target=lambda: None)
t.start()
t.join()
child = os.fork()
if child == 0:
    os._exit(7)
a = numpy.arange(90000.0).reshape(300, 300)
print('works', os.waitpid(child, 0)[1] >> 8 == 7 and (a @ a).shape == (300, 300))
)PY";
    const std::vector<std::string> lines{"unshare Operation not permitted", "mount Operation not permitted",
                                         "clone Operation not permitted",
                                         "command 1 unshare: unshare failed: Operation not permitted",
                                         "works True"};
    const auto check = [&](const std::string& path, const std::string& out) {
        for (const std::string& line : lines)
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << path << ": " << line << "\n" << out;
        EXPECT_EQ(out.find("ALLOWED"), std::string::npos) << path << ": " << out;
    };

    on_both_paths(
        [&] {
            RunFolder folder(small().limits);
            const ChildOutput r = python(folder, code);
            return "status " + std::to_string(r.status) + "\n" + r.out;
        },
        [&](const std::string& path, const std::string& out) {
            EXPECT_EQ(out.rfind("status 0\n", 0), 0u) << path << ": " << out;
            check(path, out);
        });
}

// Memory that no resident figure shows: memory files written through their
// descriptors, SysV segments touched and detached (they live on in the run's
// IPC namespace), data held in socket pairs and in SysV message queues.
const struct SharedCase {
    const char* what;
    const char* code;
} kSharedCases[] = {
    {"memfd", R"PY(
import os, time
fds = []
for i in range(20):
    fd = os.memfd_create('m%d' % i)
    os.write(fd, b'x' * (15 << 20))
    fds.append(fd)
time.sleep(5)
print('survived')
)PY"},
    {"sysv", R"PY(
import ctypes, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
for i in range(10):
    size = 30 << 20
    segment = libc.shmget(0, size, 0o1600)
    at = libc.shmat(segment, None, 0)
    libc.memset(at, 1, size)
    libc.shmdt(at)
time.sleep(5)
print('survived')
)PY"},
    {"sockets", R"PY(
import os, socket, time
held = []
for p in range(8):
    if os.fork() == 0:
        try:
            while True:
                a, b = socket.socketpair()
                a.setblocking(False)
                try:
                    while True:
                        a.send(b'x' * 65536)
                except BlockingIOError:
                    pass
                held.append((a, b))
        except OSError:
            pass
        time.sleep(10)
        os._exit(0)
time.sleep(5)
print('survived')
)PY"},
    {"message queues", R"PY(
import ctypes, time
libc = ctypes.CDLL(None, use_errno=True)
message = ctypes.create_string_buffer(8 + 8192)
message[0] = b'\x01'
for i in range(32000):
    queue = libc.msgget(0, 0o1600)
    if queue < 0:
        break
    while libc.msgsnd(queue, message, 8192, 0o4000) == 0:  # IPC_NOWAIT
        pass
time.sleep(5)
print('survived')
)PY"},
};

// How a shared-memory case ended: the error's text, or what it printed.
std::string shared_case_end(const SharedCase& c) {
    const Setting s = parse("wall=30,memory=160");
    RunFolder folder(s.limits);
    try {
        return "ran: " + python(folder, c.code, s).out;
    } catch (const ConfinementError& e) {
        return std::string("cannot confine: ") + e.what();
    } catch (const RuntimeError& e) {
        return e.what();
    }
}

constexpr const char* kMemoryText = "the uploaded code passed its memory limit of 160 MiB and was ended";

TEST(ConfineTest, SharedMemoryCountsAgainstTheMemoryLimit) {
    for (const SharedCase& c : kSharedCases)
        on_both_paths(
            [&] {
                const auto t0 = std::chrono::steady_clock::now();
                const std::string end = shared_case_end(c);
                return std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20) ? end : "late: " + end;
            },
            [&](const std::string& path, const std::string& end) { EXPECT_EQ(end, kMemoryText) << path << ": " << c.what; });
}

// A memory limit the kernel cannot hold is not offered: a server with no
// memory cgroup it may make, and one not root with no pids cgroup, run no
// uploaded code.
TEST(ConfineTest, AServerWithoutCgroupsOfItsOwnRunsNoCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "makes mounts and users of its own";
    const auto refused = [](const Setting& s) -> std::pair<int, std::string> {
        RunFolder folder(s.limits);
        try {
            return {0, "ran: " + python(folder, "print(1)", s).out};
        } catch (const ConfinementError& e) {
            return {0, e.what()};
        }
    };
    const std::string no_memory =
        "uploaded code is not run: this host cannot confine it (no memory cgroup this server may make; see README)";
    // Nobody given no cgroup, as a server run by a user.
    EXPECT_EQ(as_nobody([&] { return refused(small()); }), std::pair(0, no_memory));
    // Nobody given a memory cgroup but no pids cgroup.
    {
        GivenCgroups given;
        ASSERT_TRUE(given.ok());
        const fs::path pids = [] {
            std::ifstream own("/proc/self/cgroup");
            for (std::string line; std::getline(own, line);)
                if (line.find(":pids:") != std::string::npos)
                    return fs::path("/sys/fs/cgroup/pids") / fs::path(line.substr(line.rfind(':') + 1)).relative_path() /
                           ("vgf-test-" + std::to_string(::getpid()));
            return fs::path();
        }();
        ASSERT_EQ(::chown(pids.c_str(), 0, 0), 0);
        EXPECT_EQ(as_nobody([&] { return refused(small()); }, &given),
                  std::pair(0, std::string("uploaded code is not run: this host cannot confine it (no pids cgroup "
                                           "this server may make; see README)")));
    }
    // Root where no cgroup is mounted.
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            own_mounts();
            if (::mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "size=1m") != 0) ::_exit(3);
            ::_exit(refused(small()).second == no_memory ? 0 : 4);
        } catch (...) {
            ::_exit(5);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The memory cgroups named for process `maker` under /sys/fs/cgroup.
std::vector<fs::path> groups_of(pid_t maker) {
    std::vector<fs::path> found;
    std::error_code ec;
    const std::string prefix = "vgf-run-" + std::to_string(maker) + "-";
    for (fs::recursive_directory_iterator it("/sys/fs/cgroup", fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
    return found;
}

// A folder of the test's own for the run folders of makers it kills
// (kRunsVariable), removed with all they left; empty when it cannot be made.
struct RunsFolder {
    std::string path = (fs::temp_directory_path() / "vgf-test-runs-XXXXXX").string();
    RunsFolder() {
        if (!::mkdtemp(path.data())) path.clear();
    }
    ~RunsFolder() {
        if (!path.empty()) remove_tree(path);
    }
};

// Starts a process that makes runs as a tool does (mounts of its own, its
// run folders in `runs`): `make` runs there with the write end of a pipe, and
// writes two pids to it with report_and_wait. Returns the maker's pid and
// what it reported (zeros when it failed), with the maker alive, its runs
// going.
std::pair<pid_t, std::array<pid_t, 2>> start_maker(const std::string& runs, const std::function<void(int)>& make) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, {}};
    const pid_t maker = ::fork();
    if (maker == 0) {
        ::close(report[0]);
        try {
            own_mounts();
            ::setenv(kRunsVariable, runs.c_str(), 1);
            make(report[1]);
        } catch (...) {
        }
        ::_exit(3);
    }
    ::close(report[1]);
    std::array<pid_t, 2> pids{};
    if (maker < 0 || ::read(report[0], pids.data(), sizeof pids) != static_cast<ssize_t>(sizeof pids)) pids = {};
    ::close(report[0]);
    return {maker, pids};
}

// In a maker: reports `pids` and waits to be killed.
[[noreturn]] void report_and_wait(int report, std::array<pid_t, 2> pids) {
    [[maybe_unused]] const ssize_t n = ::write(report, pids.data(), sizeof pids);
    for (;;) ::pause();
}

// Kills and reaps a maker.
void kill_maker(pid_t maker) {
    ::kill(maker, SIGKILL);
    int status = 0;
    ::waitpid(maker, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

// Whether `done` holds within half a minute.
bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Whether the cgroups of `maker` go: another process's run start may be
// removing them at the same time.
bool groups_go(pid_t maker) {
    return soon([maker] { return groups_of(maker).empty(); });
}

// A process killed while its run goes leaves its run's cgroup behind: the
// next run's maker ends what is left in it and removes it, and so does
// end_groups_of at once.
TEST(ConfineTest, CgroupsOfKilledMakersAreRemoved) {
    // The killed makers' run folders go in a folder of the test's own.
    const RunsFolder held;
    ASSERT_FALSE(held.path.empty());
    const auto maker_of_a_run = [&held] {
        return start_maker(held.path, [](int report) {
                   RunFolder folder(small().limits);
                   Sandbox box = start(small(), folder, {"/usr/bin/sleep", "60"}, 0);
                   report_and_wait(report, {1, 0});
               }).first;
    };
    const pid_t maker = maker_of_a_run();
    if (groups_of(maker).empty()) {
        kill_maker(maker);
        GTEST_SKIP() << "no memory cgroups here";
    }
    kill_maker(maker);
    RunFolder folder(small().limits);
    EXPECT_EQ(python(folder, "print(1)").out, "1\n");
    EXPECT_TRUE(groups_go(maker));  // removed only once empty

    const pid_t other = maker_of_a_run();
    ASSERT_FALSE(groups_of(other).empty());
    kill_maker(other);
    end_groups_of(other);
    EXPECT_TRUE(groups_go(other));
}

// Reads until every writer of `fd` has closed it (or executed a program,
// for a descriptor closed on exec).
void wait_for_end_of(int fd) {
    char byte;
    while (::read(fd, &byte, 1) > 0 || errno == EINTR) {
    }
}

// What a killed maker's run left running in its cgroup (a sandbox whose
// death signal was not armed yet) is ended, and the cgroup removed, by
// end_groups_of_ended_makers, whatever the maker's children hold (a child
// that never executes a program lives on); the groups of live makers stay.
TEST(ConfineTest, WhatRunsInTheCgroupsOfEndedMakersIsEnded) {
    const RunsFolder held;
    ASSERT_FALSE(held.path.empty());
    // A live maker's run, started first: a run's start ends the groups of ended makers too.
    RunFolder folder(small().limits);
    Sandbox live = start(small(), folder, {"/usr/bin/sleep", "60"}, 0);
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);  // the forked child waits on it
    const auto [maker, pids] = start_maker(held.path, [&hold](int report) {
        ::close(hold[1]);
        RunFolder own(small().limits);
        Sandbox box = start(small(), own, {"/usr/bin/sleep", "60"}, 0);
        const std::vector<fs::path> groups = groups_of(::getpid());
        if (groups.empty()) report_and_wait(report, {0, 0});
        int execed[2];
        if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(2);
        const pid_t survivor = ::fork();
        if (survivor == 0) {
            ::setsid();
            ::execl("/usr/bin/sleep", "sleep", "60", nullptr);
            ::_exit(127);
        }
        ::close(execed[1]);
        wait_for_end_of(execed[0]);  // it has executed sleep
        std::ofstream(groups.front() / "cgroup.procs") << survivor << std::flush;
        const pid_t child = ::fork();
        if (child == 0) {
            wait_for_end_of(hold[0]);
            ::_exit(0);
        }
        report_and_wait(report, {survivor, child});
    });
    ::close(hold[0]);
    const auto [survivor, child] = pids;
    if (survivor <= 0) {
        kill_maker(maker);
        ::close(hold[1]);
        GTEST_SKIP() << "no memory cgroups here";
    }
    const auto runs_on = [](pid_t pid) {
        const std::string stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    };
    ASSERT_FALSE(groups_of(maker).empty());
    ASSERT_TRUE(runs_on(survivor));
    ASSERT_TRUE(runs_on(child));
    kill_maker(maker);
    end_groups_of_ended_makers();
    EXPECT_TRUE(groups_go(maker));
    // Its group is gone once it has left it; it may still be ending.
    const bool ended = soon([&] { return !runs_on(survivor); });
    if (!ended) ::kill(survivor, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(runs_on(child));
    EXPECT_FALSE(groups_of(::getpid()).empty());
    ::close(hold[1]);
    live.end();
}

// A maker whose pid means nothing here (one in another pid namespace) keeps
// its runs' cgroups while it lives, told by the lock it holds on them: no
// server's start, no run's start, no end_groups_of for that number takes
// them. Once its lock is free (it ended), they go.
TEST(ConfineTest, CgroupsOfALiveMakerElsewhereStay) {
    RunFolder folder(small().limits);
    Sandbox live = start(small(), folder, {"/usr/bin/sleep", "60"}, 0);
    const std::vector<fs::path> mine = groups_of(::getpid());
    if (mine.empty()) GTEST_SKIP() << "no memory cgroups here";
    pid_t elsewhere = 4194303;
    while (elsewhere > 1 && ::kill(elsewhere, 0) == 0) --elsewhere;
    // Made and locked as a maker does: a run start elsewhere may take an
    // unlocked one for a left one between the two.
    fs::path group;
    int lock = -1;
    for (int attempt = 0; attempt < 10 && lock < 0; ++attempt) {
        group = mine.front().parent_path() / ("vgf-run-" + std::to_string(elsewhere) + "-test" + std::to_string(attempt));
        ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << std::strerror(errno);
        lock = ::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            lock = -1;
        }
    }
    ASSERT_GE(lock, 0);
    end_groups_of_ended_makers();
    end_groups_of(elsewhere);
    RunFolder other(small().limits);
    EXPECT_EQ(python(other, "print(1)").out, "1\n");
    EXPECT_TRUE(fs::exists(group));
    ::close(lock);
    end_groups_of_ended_makers();
    // Removed here, or by another process's run start at the same time.
    EXPECT_TRUE(soon([&] { return !fs::exists(group); }));
    if (fs::exists(group)) ::rmdir(group.c_str());
    live.end();
}

// Everything a run makes in its folder counts against its file limit: the
// blocks of folders and links, and the number of entries. Links are never
// followed.
TEST(ConfineTest, EveryEntryOfTheFolderCounts) {
    const Setting s = parse("wall=30,file=2");
    const std::string text = "the uploaded code wrote more than 2 MiB and was ended";
    struct Case {
        const char* what;
        const char* code;
        bool ended;
    };
    const Case cases[] = {
        {"folders", "import os\nfor i in range(700): os.mkdir('d%d' % i)", true},
        {"links", "import os\nfor i in range(700): os.symlink('t' * 4000, 'l%d' % i)", true},
        {"entries", "import os\nfor i in range(100001): os.symlink('t', 'l%d' % i)", true},
        {"nesting", "import os\nos.makedirs('/'.join(['d'] * 260))", false},  // no walk to bound
        {"links out", "import os\nos.symlink('/usr', 'usr')\nos.symlink('/', 'top')", false},
    };
    for (const Case& c : cases) {
        RunFolder folder(s.limits);
        struct stat top {};
        ASSERT_EQ(::stat(folder.path().c_str(), &top), 0);
        if (std::string(c.what) == "folders" && top.st_blocks == 0) continue;  // folders take no blocks here
        try {
            const ChildOutput r =
                python(folder, std::string(c.code) + "\nimport time\ntime.sleep(2)\nprint('survived')", s);
            EXPECT_FALSE(c.ended) << c.what << ": not ended, status " << r.status << ": " << r.out;
            EXPECT_EQ(r.out, "survived\n") << c.what;
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(c.ended) << c.what << ": " << e.what();
            EXPECT_EQ(e.what(), text) << c.what;
        }
    }
}

// The file limit holds for every write as it is made, however the code
// writes and whatever it hides: a write past it fails (the code keeps how far
// it got in a file it made first), and a run that filled its folder is ended
// at the limit, one that exits at once too.
TEST(ConfineTest, NoWritePastTheFileLimitSucceeds) {
    const Setting s = parse("wall=30,file=16");
    const std::string prelude = R"PY(
import os, time
got = 0
progress = os.open('progress', os.O_RDWR | os.O_CREAT)
os.write(progress, b' ' * 32)
def wrote(n):
    global got
    got += n
    os.pwrite(progress, b'%20d' % got, 0)
def fill(fd, size):
    for i in range(size >> 20):
        wrote(os.write(fd, b'x' * (1 << 20)))
)PY";
    struct Case {
        const char* what;
        const char* code;
        int64_t most;  // what it may get written
        bool ended;    // by the file limit, not on its own
    };
    const int64_t limit = int64_t{16} << 20;
    const Case cases[] = {
        {"burst", "for i in range(300):\n    fill(os.open('f%d' % i, os.O_WRONLY | os.O_CREAT), 15 << 20)", limit, true},
        // A refused fallocate takes back what it took: the folder is not full.
        {"fallocate", "for i in range(300):\n    fd = os.open('f%d' % i, os.O_WRONLY | os.O_CREAT)\n"
                      "    os.posix_fallocate(fd, 0, 15 << 20)\n    wrote(15 << 20)", limit, false},
        {"unlinked", "try:\n    for i in range(100):\n        fd = os.open('u', os.O_WRONLY | os.O_CREAT)\n"
                     "        os.unlink('u')\n        fill(fd, 15 << 20)\nfinally:\n    time.sleep(3)", limit, true},
        {"tmpfile", "try:\n    for i in range(100):\n        fill(os.open('.', os.O_WRONLY | os.O_TMPFILE), 15 << 20)\n"
                    "finally:\n    time.sleep(3)", limit, true},
        {"hidden folder", "os.mkdir('h', 0o300)\nfor i in range(300):\n"
                          "    fill(os.open('h/f%d' % i, os.O_WRONLY | os.O_CREAT), 1 << 20)", limit, true},
        {"entries", "for i in range(200000):\n    os.close(os.open('e%d' % i, os.O_WRONLY | os.O_CREAT))\n    wrote(1)",
         kEntries, true},
    };
    for (const Case& c : cases)
        on_both_paths(
            [&] {
                RunFolder folder(s.limits);
                std::string end;
                try {
                    end = "status " + std::to_string(python(folder, prelude + c.code, s).status);
                } catch (const RuntimeError& e) {
                    end = e.what();
                }
                return end + "\n" + folder.read("progress");
            },
            [&](const std::string& path, const std::string& out) {
                const std::size_t line = out.find('\n');
                const std::string end = out.substr(0, line);
                if (c.ended)
                    EXPECT_EQ(end, "the uploaded code wrote more than 16 MiB and was ended") << path << ": " << c.what;
                else
                    EXPECT_EQ(end, "status 1") << path << ": " << c.what;
                const int64_t got = line == std::string::npos ? -1 : std::atoll(out.c_str() + line + 1);
                EXPECT_GT(got, 0) << path << ": " << c.what << ": " << out;
                EXPECT_LE(got, c.most) << path << ": " << c.what;
            });
}

// Memory and processes are held by the run's cgroup: children that touch
// more memory than the run may have end it, a run of many processes passes
// no more than its limit, and a plain program runs under that limit beside a
// server of many threads, on a server that is not root too (whose own
// threads do not count).
TEST(ConfineTest, TheRunsCgroupHoldsItsMemoryAndProcesses) {
    const Setting s = parse("wall=30,memory=256,processes=64");
    const std::string children = R"PY(
import os, time
for i in range(30):
    if os.fork() == 0:
        b = b'x' * (200 << 20)
        time.sleep(60)
        os._exit(0)
time.sleep(60)
)PY";
    const std::string forks = kForks;
    on_both_paths(
        [&] {
            // Threads of the server's own, more than the run may have.
            std::atomic<bool> done{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 70; ++i)
                threads.emplace_back([&done] {
                    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                });
            std::string said;
            for (const std::string& code : {std::string("print('plain')"), forks, children}) {
                RunFolder folder(s.limits);
                try {
                    said += python(folder, code, s).out;
                } catch (const RuntimeError& e) {
                    said += std::string(e.what()) + "\n";
                }
            }
            done = true;
            for (std::thread& t : threads) t.join();
            return said;
        },
        [&](const std::string& path, const std::string& out) {
            std::istringstream lines(out);
            std::string plain, forked, memory;
            std::getline(lines, plain);
            std::getline(lines, forked);
            std::getline(lines, memory);
            EXPECT_EQ(plain, "plain") << path << ": " << out;
            EXPECT_EQ(forked.rfind("forks refused after ", 0), 0u) << path << ": " << out;
            EXPECT_LT(std::atoi(forked.c_str() + std::strlen("forks refused after ")), 64) << path;
            EXPECT_EQ(memory, "the uploaded code passed its memory limit of 256 MiB and was ended") << path;
        });
}

// Confined code writes nowhere but its folder and /dev/shm. Its inputs, more
// than its file limit here, take none of its room.
TEST(ConfineTest, TheSandboxRootIsReadOnly) {
    const std::string code = R"PY(
for path in ['/x', '/etc/x', '/dev/x', '/work/x', '/dev/shm/x']:
    try:
        open(path, 'w').write('x' * (8 << 20))
        print(path, 'written')
    except OSError as e:
        print(path, 'refused')
print(len(open('data.csv').read()))
)PY";
    on_both_paths(
        [&] {
            RunFolder folder(small().limits);
            folder.write("data.csv", std::string(std::size_t{20} << 20, 'd'));
            return python(folder, code).out;
        },
        [&](const std::string& path, const std::string& out) {
            EXPECT_EQ(out, "/x refused\n/etc/x refused\n/dev/x refused\n/work/x written\n/dev/shm/x written\n"
                           "20971520\n")
                << path;
        });
}

// Code is never run unconfined instead: not a program outside /usr, nor
// anything when the sandbox cannot be set up.
TEST(ConfineTest, WhatCannotBeConfinedIsRefused) {
    RunFolder folder(small().limits);
    EXPECT_THROW(run(small(), folder, {"/tmp/python3", "-c", "pass"}), ConfinementError);
    EXPECT_THROW(run(small(), folder, {"python3", "-c", "pass"}), ConfinementError);
    ::umount2(folder.path().c_str(), MNT_DETACH);
    fs::remove_all(folder.path());  // bubblewrap finds nothing to bind
    try {
        run(small(), folder, {"/usr/bin/python3", "-c", "open('/tmp/ran', 'w')"});
        ADD_FAILURE() << "ran";
    } catch (const ConfinementError& e) {
        EXPECT_NE(std::string(e.what()).find("uploaded code is not run: this host cannot confine it (bwrap: "),
                  std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(folder.path().string()), std::string::npos) << e.what();
    }
}

// Errors name a run's files as the code sees them, never where they lie on
// the host.
TEST(ConfineTest, ErrorsNameFilesAsTheCodeSeesThem) {
    RunFolder folder(small().limits);
    fs::create_directory(folder.path() / "answer.json");
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"/work/predictions.bin", [&] { folder.read("predictions.bin"); }},
        {"/work/answer.json", [&] { folder.write("answer.json", "x"); }},
        {"/work/../escape", [&] { folder.read("../escape"); }},
    };
    for (const auto& [shown, call] : calls) {
        try {
            call();
            ADD_FAILURE() << shown << ": no error";
        } catch (const OSError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(std::string("'") + shown + "'"), std::string::npos) << text;
            EXPECT_EQ(text.find(folder.path().string()), std::string::npos) << text;
        }
    }
}

// A run folder goes with its object, with all the code left in it and never
// through a link. Made in the folder kRunsVariable names (a tool of the
// server), it is left there to the server.
TEST(ConfineTest, ARunFolderGoesWithItsObjectUnlessItsToolsFolderIsNamed) {
    ts::ScratchDir scratch("vgf_confine_");
    ASSERT_TRUE(scratch.ok());
    std::ofstream(scratch.path() / "keep") << "KEEP";
    fs::path made;
    {
        ts::ScopedEnv runs(kRunsVariable, std::nullopt);
        RunFolder folder(small().limits);
        made = folder.path();
        fs::create_directories(made / "sub");
        fs::create_directory_symlink(scratch.path(), made / "sub" / "out");
        fs::create_symlink(scratch.path() / "keep", made / "keep");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_EQ(ts::read_file(scratch.path() / "keep"), "KEEP");

    const fs::path tool = scratch.path() / "tool";
    fs::create_directory(tool);
    {
        ts::ScopedEnv runs(kRunsVariable, tool.string());
        RunFolder folder(small().limits);
        made = folder.path();
        EXPECT_EQ(made.parent_path(), tool);
        EXPECT_EQ(made.filename().string().rfind("vgf-run-", 0), 0u) << made;
        // A starting run, which removes the run folders of ended makers, leaves it.
        EXPECT_EQ(run_folders::abandoned(tool.string(), run_folders::kRunPrefixes), std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::is_directory(made));
}

}  // namespace
}  // namespace vgf::confine
