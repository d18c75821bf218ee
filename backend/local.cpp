#include "backend/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backend/rpcserver.h"
#include "frame/fileio.h"
#include "frame/run_folders.h"
#include "frame/python_embed.h"
#include "pycompat/pytext.h"

namespace vgf {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 65536;

// Template files written by prepareTemplates, by position: none are needed today.
const std::vector<std::string> kTemplateNames;
const std::vector<std::string> kTemplateTexts;

// A file-not-found failure with its own text; users see the class name FileNotFoundError.
[[noreturn]] void not_found(std::string message,
                            std::source_location where = std::source_location::current()) {
    throw OSError(std::move(message), where, "FileNotFoundError");
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Copies everything readable from `in` to `out`; the errno of a failure, else 0.
int copy_fd(int in, int out) {
    std::array<char, kBlock> buf;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

// The working folders made in this process. Never destroyed, so that an exit
// handler can still read it.
std::vector<std::string>& working_folders() {
    static auto* folders = new std::vector<std::string>();
    return *folders;
}

void remove_at_exit() { local::remove_working_folders(); }

std::string make_working_folder(const std::string& tempdir) {
    std::string pattern = run_folders::make(tempdir, run_folders::kWorkPrefix);
    static const bool registered = std::atexit(remove_at_exit) == 0;
    (void)registered;
    working_folders().push_back(pattern);
    return pattern;
}

// Removes a directory entry that is a file or a link; failures are ignored.
void remove_entries(const std::string& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ::unlink(it->path().c_str());
}

}  // namespace

// ---- LocalMeter ----

LocalMeter::LocalMeter(const std::string& tempdir, std::string token)
    : workingdir_(make_working_folder(tempdir)),
      templatedir_(workingdir_ + "/templates"),
      token_(std::move(token)) {
    std::error_code ec;
    cwd_ = fs::current_path(ec).string();
}

bool LocalMeter::login(const std::optional<std::string>&, const std::optional<std::string>&,
                       bool) {
    return true;
}

void LocalMeter::change_passwd() {
    throw ConnectionError("Zenvolt change_password: not available for local version.");
}

bool LocalMeter::terminate() {
    throw ConnectionError("Zenvolt terminate: not available for local version.");
}

void LocalMeter::download(const std::string& remotefname, const std::string& localfname) {
    const std::string path = rpcserver::path_word(workingdir_, remotefname);
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        if (errno == ENOENT) not_found("Zenvolt: File not found: " + path);
        throw_os_error(errno, path);
    }
    const std::string target = localfname.empty() ? base_name(path) : localfname;
    struct stat src {}, dst {};
    if (::fstat(in.fd, &src) != 0) throw_os_error(errno, path);
    if (S_ISDIR(src.st_mode)) throw_os_error(EISDIR, path);
    if (::stat(target.c_str(), &dst) == 0 &&
        src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
        throw OSError("'" + path + "' and '" + target + "' are the same file",
                      std::source_location::current(), "SameFileError");
    // Put in place by a rename, so a link at the target is replaced, not followed.
    ReplacementFile out(target);
    std::array<char, kBlock> buf;
    for (;;) {
        const ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        out.write_or_throw(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    out.commit();
}

std::string LocalMeter::remote_crc32(const std::string& remotefname) {
    const std::string path = rpcserver::path_word(workingdir_, remotefname);
    return path_exists(path) ? local::file_crc32(path) : "00000000";
}

bool LocalMeter::exists(const std::string& fname, const std::string& dirname) {
    if (!is_regular_file(fname)) return false;
    const std::string folder =
        dirname.empty() ? workingdir_ : rpcserver::path_word(workingdir_, dirname);
    const std::string copy = rpcserver::path_word(folder, base_name(fname));
    struct stat a {}, b {};
    if (::stat(copy.c_str(), &b) != 0 || !S_ISREG(b.st_mode)) return false;
    if (::stat(fname.c_str(), &a) != 0 || a.st_size != b.st_size) return false;
    return local::file_crc32(fname) == local::file_crc32(copy);
}

bool LocalMeter::upload(const std::string& fname, const std::string&) {
    if (!is_regular_file(fname))
        not_found("Zenvolt.upload() file " + fname + " not found");
    const std::string target = rpcserver::path_word(workingdir_, base_name(fname));
    if (exists(fname)) return false;

    Fd in(::open(fname.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw_os_error(errno, fname);
    // Written beside the target under a fresh name, then renamed over it, so a
    // link or a half-written file never stands at the target's name.
    std::string tmp = workingdir_ + "/.upload-XXXXXX";
    Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (out.fd < 0) throw_os_error(errno, workingdir_);
    int err = copy_fd(in.fd, out.fd);
    if (!err && ::close(out.fd) != 0) err = errno;
    out.fd = -1;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw_os_error(err, target);
    }
    return true;
}

void LocalMeter::prepareTemplates() {
    templatedir_ = workingdir_ + "/templates";
    if (::mkdir(templatedir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw_os_error(errno, templatedir_);
    for (size_t i = 0; i < kTemplateNames.size(); ++i) {
        write_file_contents(templatedir_ + "/" + kTemplateNames[i], kTemplateTexts.at(i), 0600);
    }
    if (::chdir(workingdir_.c_str()) != 0) throw_os_error(errno, workingdir_);
}

void LocalMeter::finishTemplates() {
    if (::chdir(cwd_.c_str()) != 0) throw_os_error(errno, cwd_);
}

bool LocalMeter::wipe() {
    DIR* d = ::opendir(workingdir_.c_str());
    if (!d) throw_os_error(errno, workingdir_);
    ::closedir(d);
    remove_entries(workingdir_);
    for (const std::string& sub : {templatedir_, workingdir_ + "/__pycache__"}) {
        if (!path_exists(sub)) continue;
        remove_entries(sub);
        ::rmdir(sub.c_str());
    }
    ::rmdir(workingdir_.c_str());
    return true;
}

namespace local {

std::optional<std::string> fd_crc32(int fd) {
    std::array<unsigned char, kBlock> buf;
    uLong crc = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
    return text;
}

std::string file_crc32(const std::string& fname) {
    Fd in(::open(fname.c_str(), O_RDONLY | O_CLOEXEC));
    return (in.fd < 0 ? std::nullopt : fd_crc32(in.fd)).value_or("00000000");
}

const std::vector<LibraryProbe>& engine_libraries() {
    static const std::vector<LibraryProbe> probes = {
        {"numpy", [] {}},
        {"torch", [] {}},
        {"scikit-learn", [] {}},
    };
    return probes;
}

std::vector<std::string> checkLibraries(const std::vector<LibraryProbe>& probes) {
    std::vector<std::string> missing;
    for (const auto& probe : probes) {
        try {
            probe.load();
        } catch (const ImportError&) {
            missing.push_back(probe.package);
        }
    }
    return missing;
}

std::vector<std::string> checkLibraries() { return checkLibraries(engine_libraries()); }

bool hasPIP() {
    try {
        python_host::ensure_started();
        python_host::GilGuard gil;
        try {
            pybind11::module_::import("pip");
            return true;
        } catch (const pybind11::error_already_set&) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

void remove_working_folders() {
    const char* debug = std::getenv("VGFDEBUG");
    if (debug && *debug) {
        for (const std::string& folder : working_folders()) run_folders::keep(folder);
        return;
    }
    // An empty folder goes without an allocation; one that memory did not
    // allow to remove (reading a folder allocates) stays for the next call,
    // the one at exit.
    std::erase_if(working_folders(), [](const std::string& folder) {
        bool gone = ::rmdir(folder.c_str()) == 0;
        if (!gone) {
            try {
                std::error_code ec;
                fs::remove_all(folder, ec);
                gone = !ec;
            } catch (...) {
            }
        }
        if (gone) run_folders::release(folder);
        return gone;
    });
}

std::string missing_working_folder() {
    for (const auto& folder : working_folders()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder;
    }
    return {};
}

// ---- InProcessService ----

bool InProcessService::waitIdle(double max_seconds) {
    rpcserver::waitIdle(max_seconds);
    return isBusy();
}

void InProcessService::invoke(ops::PendingCall& call) { call.run_here(); }

}  // namespace local

}  // namespace vgf
