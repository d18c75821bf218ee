#include "frame/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "frame/errors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    // Entries of the folder other than the ones the test made.
    std::vector<std::string> strays(std::initializer_list<std::string> known) const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) left.push_back(name);
        }
        return left;
    }
    static int error_number_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const OSError& e) {
            return e.error_number();
        }
        return 0;
    }
    testing_support::ScratchDir dir_;
};

TEST_F(ReplaceFile, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
    std::ofstream(at("victim")) << "precious";
    for (const char* link_to : {"victim", "missing"}) {
        fs::remove(at("r.json"));
        fs::create_symlink(at(link_to), at("r.json"));
        replace_file_contents(at("r.json"), "report");
        EXPECT_FALSE(fs::is_symlink(at("r.json"))) << link_to;
        EXPECT_EQ(read_file(at("r.json")), "report");
    }
    EXPECT_EQ(read_file(at("victim")), "precious");
    EXPECT_FALSE(fs::exists(at("missing")));
    EXPECT_EQ(strays({"victim", "r.json"}), std::vector<std::string>{});
}

TEST_F(ReplaceFile, ModeIsTheRequestedOneLessTheUmask) {
    const mode_t old_mask = ::umask(027);
    replace_file_contents(at("report"), "x");
    replace_file_contents(at("key"), "x", 0600);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(at("report").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(at("key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ReplaceFile, FailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
    std::ofstream(at("old")) << "old";
    {
        ReplacementFile dropped(at("old"));
        dropped.write_or_throw("new, never committed");
    }
    EXPECT_EQ(read_file(at("old")), "old");

    fs::create_directory(at("folder"));
    fs::create_symlink(at("folder"), at("to_folder"));
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("folder"), "x"); }), EISDIR);
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("to_folder"), "x"); }), EISDIR);
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("no/such/file"), "x"); }), ENOENT);
    EXPECT_TRUE(fs::is_symlink(at("to_folder")));
    EXPECT_EQ(strays({"old", "folder", "to_folder"}), std::vector<std::string>{});
}

// All that can be read from a descriptor.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST_F(ReplaceFile, WhereNamesLead) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int file_fd = ::open(at("out").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file_fd, 0);
    const std::string pipe_fd = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    const std::string file_fd_link = "/proc/self/fd/" + std::to_string(file_fd);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(at("folder"));
    fs::create_symlink(at("out"), at("to_out"));
    fs::create_symlink("missing", at("dangling"));
    fs::create_symlink("fifo", at("to_fifo"));
    fs::create_symlink(pipe_fd, at("to_pipe"));
    fs::create_symlink("to_pipe", at("to_to_pipe"));
    fs::create_symlink(file_fd_link, at("to_file_fd"));
    const std::vector<std::pair<std::string, OutputTarget>> cases = {
        {at("out"), OutputTarget::replace},
        {at("new"), OutputTarget::replace},
        {at("folder"), OutputTarget::replace},
        {at("to_out"), OutputTarget::replace},
        {at("dangling"), OutputTarget::replace},
        {at("fifo"), OutputTarget::stream},
        {at("to_fifo"), OutputTarget::stream},
        {"/dev/null", OutputTarget::stream},
        {pipe_fd, OutputTarget::stream},
        {"/dev/fd/" + std::to_string(pipe_fds[1]), OutputTarget::stream},
        {at("to_pipe"), OutputTarget::stream},
        {at("to_to_pipe"), OutputTarget::stream},
        {file_fd_link, OutputTarget::append},
        {at("to_file_fd"), OutputTarget::append},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(output_target(path), want) << path;
    for (int fd : {pipe_fds[0], pipe_fds[1], file_fd}) ::close(fd);
}

TEST_F(ReplaceFile, StreamsAreWrittenOnceInPlaceAndNeverReplaced) {
    // Behind a FIFO, a link to one, /proc/self/fd/N of a pipe, a link to that
    // and /dev/fd/N: the reader gets the bytes once and each name stays what it was.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", at("to_fifo"));
    for (const char* name : {"fifo", "to_fifo"}) {
        std::string got;
        std::thread reader([&] { got = read_file(at("fifo")); });
        replace_file_contents(at(name), "through the pipe");
        reader.join();
        EXPECT_EQ(got, "through the pipe") << name;
    }
    for (int form = 0; form < 3; ++form) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const std::string fd = std::to_string(pipe_fds[1]);
        fs::remove(at("L"));
        fs::create_symlink("/proc/self/fd/" + fd, at("L"));
        const std::string path = form == 0 ? "/proc/self/fd/" + fd : form == 1 ? at("L").string() : "/dev/fd/" + fd;
        replace_file_contents(path, "report");
        ::close(pipe_fds[1]);
        EXPECT_EQ(drain(pipe_fds[0]), "report") << path;
        ::close(pipe_fds[0]);
        EXPECT_TRUE(fs::is_symlink(at("L")));
    }
    EXPECT_EQ(fs::status(at("fifo")).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(at("to_fifo")));
    EXPECT_TRUE(fs::is_symlink("/dev/fd"));
    EXPECT_EQ(strays({"fifo", "to_fifo", "L"}), std::vector<std::string>{});

    // Standard output sent to a file: written after what it already holds.
    const int out = ::open(at("console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::write(out, "before\n", 7), 7);
    fs::create_symlink("/proc/self/fd/" + std::to_string(out), at("to_console"));
    const auto inode = fs::hard_link_count(at("console"));
    replace_file_contents(at("to_console"), "report\n");
    ASSERT_EQ(::write(out, "after\n", 6), 6);
    ::close(out);
    EXPECT_EQ(read_file(at("console")), "before\nreport\nafter\n");
    EXPECT_TRUE(fs::is_symlink(at("to_console")));
    EXPECT_EQ(fs::hard_link_count(at("console")), inode);
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The host's class name and errno of a failed read, or "ok".
std::string read_failure(const std::string& path, Links links = Links::follow) {
    try {
        read_file_contents(path, links);
        return "ok";
    } catch (const OSError& e) {
        return e.type_name() + " " + std::to_string(e.error_number());
    }
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        old_mask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_mask_); }
    std::string at(const char* name) const { return (dir_.path() / name).string(); }

    testing_support::ScratchDir dir_;
    mode_t old_mask_ = 0;
};

TEST_F(FileIoTest, ReadFailuresCarryTheHostsErrorClass) {
    fs::create_directory(at("folder"));
    EXPECT_EQ(read_failure(at("missing")), "FileNotFoundError " + std::to_string(ENOENT));
    EXPECT_EQ(read_failure(at("folder")), "IsADirectoryError " + std::to_string(EISDIR));
}

// The host's class name and text of a failed call, "written" between them
// when it carries the writers' mark; "ok" when it did not fail.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const OSError& e) {
        return e.type_name() + (dynamic_cast<const WriteError*>(&e) ? " written " : " ") + e.message();
    }
}

// Whatever the reason, a writer's failure is the host's error, naming the
// file and the reason, with the writers' mark; a read's has none.
TEST_F(FileIoTest, WriteFailuresCarryTheWritersMark) {
    fs::create_directory(at("folder"));
    fs::create_directory(at("gone"));
    ReplacementFile pending(at("gone/file"));
    fs::remove_all(at("gone"));  // before the new file is put in place
    const std::string missing = at("no/file");
    const std::string no_folder = "[Errno 2] No such file or directory: '" + missing + "'";
    const struct {
        const char* what;
        std::function<void()> call;
        std::string failure;
    } cases[] = {
        {"replaced", [&] { replace_file_contents(missing, "x"); }, "FileNotFoundError written " + no_folder},
        {"written in place", [&] { write_file_contents(missing, "x"); }, "FileNotFoundError written " + no_folder},
        {"a folder", [&] { replace_file_contents(at("folder"), "x"); },
         "IsADirectoryError written [Errno 21] Is a directory: '" + at("folder") + "'"},
        {"a full device", [&] { replace_file_contents("/dev/full", "x"); },
         "OSError written [Errno 28] No space left on device: '/dev/full'"},
        {"put in place", [&] { pending.commit(); },
         "FileNotFoundError written [Errno 2] No such file or directory: '" + at("gone/file") + "'"},
        {"read", [&] { read_file_contents(missing); }, "FileNotFoundError " + no_folder},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.call), c.failure) << c.what;
}

TEST_F(FileIoTest, ARefusedLinkIsNotRead) {
    write_file_contents(at("target"), "secret\n");
    fs::create_symlink(at("target"), at("link"));
    EXPECT_EQ(read_file_contents(at("link")), "secret\n");
    EXPECT_EQ(read_failure(at("link"), Links::refuse), "OSError " + std::to_string(ELOOP));
    EXPECT_EQ(read_file_contents(at("target"), Links::refuse), "secret\n");
}

// A read of regular files only looks at what it opened before reading: a
// FIFO with no writer, a device or a folder is refused at once.
TEST_F(FileIoTest, ARegularFileReadRefusesAnythingElseWithoutWaiting) {
    write_file_contents(at("file"), "text\n");
    fs::create_symlink(at("file"), at("link"));
    fs::create_directory(at("folder"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", at("device"));
    EXPECT_EQ(read_regular_file(at("file")), "text\n");
    EXPECT_EQ(read_regular_file(at("link")), "text\n");
    const struct {
        const char* name;
        std::string failure;
    } cases[] = {
        {"folder", "IsADirectoryError [Errno 21] Is a directory: '" + at("folder") + "'"},
        {"fifo", "OSError '" + at("fifo") + "' is a FIFO, not a regular file"},
        {"device", "OSError '" + at("device") + "' is a character device, not a regular file"},
        {"missing", "FileNotFoundError [Errno 2] No such file or directory: '" + at("missing") + "'"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { read_regular_file(at(c.name)); }), c.failure) << c.name;
}

TEST_F(FileIoTest, LookupsFollowLinks) {
    write_file_contents(at("file"), "");
    fs::create_directory(at("folder"));
    fs::create_symlink(at("file"), at("to_file"));
    fs::create_symlink(at("gone"), at("dangling"));
    const std::vector<std::tuple<const char*, bool, bool>> cases = {
        {"file", true, true}, {"folder", true, false}, {"to_file", true, true},
        {"dangling", false, false}, {"missing", false, false}};
    for (const auto& [name, exists, regular] : cases) {
        EXPECT_EQ(path_exists(at(name)), exists) << name;
        EXPECT_EQ(is_regular_file(at(name)), regular) << name;
    }
}

TEST_F(FileIoTest, WritesKeepTheirModes) {
    write_file_contents(at("plain"), "a");
    write_file_contents(at("private"), "b", 0600);
    EXPECT_EQ(mode_of(at("plain")), 0644u);
    EXPECT_EQ(mode_of(at("private")), 0600u);

    // A file asked for private is private, whatever the old one allowed, and no temporary file stays.
    write_file_contents(at("key"), "old", 0644);
    replace_file_contents(at("key"), std::string("new\0bytes", 9), 0600);
    EXPECT_EQ(read_file_contents(at("key")), std::string("new\0bytes", 9));
    EXPECT_EQ(mode_of(at("key")), 0600u);
    replace_file_contents(at("report"), "r");
    EXPECT_EQ(mode_of(at("report")), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

// The new file takes the place of the old one as a file replaced by rename
// does: its permission bits, owner and group; a new file gets the umask's mode.
TEST_F(FileIoTest, AReplacedFileKeepsItsModeAndOwner) {
    ::umask(077);
    const struct {
        mode_t old_mode, asked, want;
    } cases[] = {
        {0700, 0666, 0700},  // a private script stays private and runnable
        {0640, 0666, 0640},  // wider than the umask: kept too
        {0444, 0666, 0444},
        {04755, 0666, 0755},  // no set-id bits on the new content
        {0644, 0600, 0600},   // asked private: private
        {0644, 0777, 0755},   // an executable: runnable by whoever may read it
        {0600, 0777, 0700},
    };
    for (const auto& c : cases) {
        write_file_contents(at("out"), "old");
        ASSERT_EQ(::chmod(at("out").c_str(), c.old_mode), 0);
        replace_file_contents(at("out"), "new", c.asked);
        EXPECT_EQ(mode_of(at("out")), c.want) << std::oct << c.old_mode << " " << c.asked;
    }
    // Through a link, the file it leads to is the one replaced.
    write_file_contents(at("target"), "t");
    ASSERT_EQ(::chmod(at("target").c_str(), 0755), 0);
    fs::create_symlink(at("target"), at("link"));
    replace_file_contents(at("link"), "new");
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_EQ(mode_of(at("link")), 0755u);

    // Owner and group only where this process may set them: as root, any.
    if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    write_file_contents(at("theirs"), "old");
    ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(at("theirs").c_str(), 0700), 0);
    replace_file_contents(at("theirs"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(at("theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file_contents(at("theirs")), "new");
}

// The processes whose parent is `parent`, with where their descriptor 3 leads.
std::vector<std::pair<pid_t, std::string>> children_fd3(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(read_file(e.path() / "stat"));
        std::string pid, comm, state;
        pid_t ppid = 0;
        stat >> pid >> comm >> state >> ppid;
        if (ppid != parent) continue;
        std::error_code ec;
        found.emplace_back(std::stoi(name), fs::read_symlink(e.path() / "fd" / "3", ec).string());
    }
    return found;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string id, comm, state;
    stat >> id >> comm >> state;
    return state.empty() || state == "Z";
}

// A large file's name goes at once while a holder keeps its blocks until the
// process that removed it has ended; a small one is simply unlinked. Run in a
// child, whose end the holder waits for.
TEST_F(FileIoTest, LargeFilesAreRemovedPromptly) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const std::string large = at("large"), small = at("small");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, off_t{80} << 20) != 0 || ::close(fd) != 0) _exit(1);
        write_file_contents(small, "s");
        if (unlink_promptly(small) != 0 || fs::exists(small) || !children_fd3(::getpid()).empty()) _exit(2);
        if (unlink_promptly(large) != 0 || fs::exists(large)) _exit(3);
        const auto holders = children_fd3(::getpid());
        if (holders.size() != 1 || holders[0].second != large + " (deleted)") _exit(4);
        const pid_t holder = holders[0].first;
        if (::write(report[1], &holder, sizeof holder) != sizeof holder) _exit(5);
        ::usleep(200 * 1000);
        if (ended(holder)) _exit(6);  // held while this process lives
        _exit(0);
    }
    ::close(report[1]);
    pid_t holder = 0;
    const bool reported = ::read(report[0], &holder, sizeof holder) == sizeof holder;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(reported);
    for (int i = 0; i < 200 && !ended(holder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended(holder));
    EXPECT_EQ(unlink_promptly(at("missing")), ENOENT);
}

// What confined code may leave in a folder: links to files and folders
// outside (removed, never followed), folders that deny their owner access and
// a long chain of folders.
TEST_F(FileIoTest, RemoveTreeNeverFollowsLinksAndTakesAnyDepth) {
    fs::create_directory(at("outside"));
    write_file_contents(at("outside/keep"), "KEEP");
    const fs::path tree = at("tree");
    fs::create_directories(tree / "a" / "b");
    fs::create_directory_symlink(at("outside"), tree / "a" / "to_outside");
    fs::create_symlink(at("outside/keep"), tree / "a" / "b" / "to_keep");
    for (const auto& [name, mode] : {std::pair{"shut", 0}, std::pair{"read_only", 0500}}) {
        fs::create_directories(tree / name / "inner");
        write_file_contents((tree / name / "inner" / "f").string(), "x");
        ASSERT_EQ(::chmod((tree / name).c_str(), mode), 0);
    }
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; fd >= 0 && depth < 300; ++depth) {
        ::mkdirat(fd, "deep", 0700);
        const int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
        ::symlinkat(at("outside").c_str(), next, "up");
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);

    EXPECT_TRUE(remove_tree(tree.string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(at("outside/keep")), "KEEP");
    // A link in the path's place goes itself; nothing there is no failure.
    fs::create_directory_symlink(at("outside"), at("link"));
    EXPECT_TRUE(remove_tree(at("link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
    EXPECT_EQ(read_file(at("outside/keep")), "KEEP");
    EXPECT_TRUE(remove_tree(at("missing")));
}

}  // namespace
}  // namespace vgf
