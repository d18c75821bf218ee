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
    std::string pattern = tempdir + "/vgf-work-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw_os_error(errno, tempdir);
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

std::string file_crc32(const std::string& fname) {
    constexpr const char* kNone = "00000000";
    Fd in(::open(fname.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return kNone;
    std::array<unsigned char, kBlock> buf;
    uLong crc = 0;
    for (;;) {
        const ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return kNone;
        }
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
    return text;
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
    if (debug && *debug) return;
    auto& folders = working_folders();
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    folders.clear();
}

// ---- InProcessService ----

std::string InProcessService::about() { return rpcserver::about(); }
double InProcessService::version() { return rpcserver::version(); }
bool InProcessService::isBusy() { return rpcserver::isBusy(); }
// Woken by the tool's end; the answer is this service's isBusy.
bool InProcessService::waitIdle(double max_seconds) {
    rpcserver::waitIdle(max_seconds);
    return isBusy();
}
rpcserver::LastRun InProcessService::lastResult(const std::string& token) {
    return rpcserver::lastResult(token);
}

std::string InProcessService::capacity(const std::string& token, const std::string& filename,
                                       bool json) {
    return rpcserver::capacity(token, filename, json);
}

std::string InProcessService::modelmeter(const std::string& token, const std::string& filename,
                                         bool json) {
    return rpcserver::modelmeter(token, filename, json);
}

std::string InProcessService::systemmeter(const std::string& token,
                                          const std::string& pythonpredictor,
                                          const std::string& ptmodel, const std::string& datafile,
                                          bool json, int64_t optimize_class,
                                          const std::string& model_as_str, bool regression) {
    return rpcserver::systemmeter(token, pythonpredictor, ptmodel, datafile, json, optimize_class,
                                  model_as_str, regression);
}

std::string InProcessService::biasmeter(const std::string& token,
                                        const std::string& pythonpredictor,
                                        const std::string& datafile, bool json) {
    return rpcserver::biasmeter(token, pythonpredictor, datafile, json);
}

std::string InProcessService::printModel(const std::string& token, const std::string& filename) {
    return rpcserver::printModel(token, filename);
}

std::string InProcessService::attributeRank(const std::string& token, const std::string& filename,
                                            bool json, bool just_rank, int64_t k,
                                            int64_t optimize_class,
                                            const std::optional<std::vector<int64_t>>& keep) {
    return rpcserver::attributeRank(token, filename, json, just_rank, k, optimize_class, keep);
}

std::string InProcessService::estimateRigorTime(const std::string& token,
                                                const std::string& trainfile,
                                                const std::string& valfile, int64_t rigor,
                                                bool json) {
    return rpcserver::estimateRigorTime(token, trainfile, valfile, rigor, json);
}

std::string InProcessService::estimateBuildTime(const std::string& token,
                                                const std::string& trainfile,
                                                const std::string& valfile, int64_t rigor,
                                                bool json) {
    return rpcserver::estimateBuildTime(token, trainfile, valfile, rigor, json);
}

std::string InProcessService::measuredBalance(const std::string& token,
                                              const std::string& trainprobfile,
                                              const std::string& valprobfile,
                                              const std::string& trainfile,
                                              const std::string& valfile) {
    return rpcserver::measuredBalance(token, trainprobfile, valprobfile, trainfile, valfile);
}

bool InProcessService::buildModel(const std::string& token, const std::string& trainfile,
                                  const std::string& valfile, const std::string& modelfile,
                                  int64_t rigor, bool balance) {
    return rpcserver::buildModel(token, trainfile, valfile, modelfile, rigor, balance);
}

bool InProcessService::primeModel(const std::string& token, const std::string& trainfile,
                                  const std::string& valfile, const std::string& modelfile,
                                  double target, int64_t favor_class, bool balance) {
    return rpcserver::primeModel(token, trainfile, valfile, modelfile, target, favor_class,
                                 balance);
}

bool InProcessService::buildMEModel(const std::string& token, const std::string& trainfile,
                                    const std::string& valfile, const std::string& modelfile,
                                    double target) {
    return rpcserver::buildMEModel(token, trainfile, valfile, modelfile, target);
}

bool InProcessService::buildXGBModel(const std::string& token, const std::string& trainfile,
                                     const std::string& valfile, const std::string& modelfile) {
    return rpcserver::buildXGBModel(token, trainfile, valfile, modelfile);
}

bool InProcessService::buildSVM(const std::string& token, const std::string& trainfile,
                                const std::string& valfile, const std::string& modelfile,
                                double C) {
    return rpcserver::buildSVM(token, trainfile, valfile, modelfile, C);
}

bool InProcessService::buildLRModel(const std::string& token, const std::string& trainfile,
                                    const std::string& valfile, const std::string& modelfile,
                                    double alpha) {
    return rpcserver::buildLRModel(token, trainfile, valfile, modelfile, alpha);
}

bool InProcessService::rigorRun(const std::string& token, const std::string& modelfile,
                                const std::string& cleanfile, const std::string& rigor,
                                int64_t optimize_class, bool balance, int64_t forcesplit) {
    return rpcserver::rigorRun(token, modelfile, cleanfile, rpcserver::NumberWord(rigor),
                               optimize_class, balance, forcesplit);
}

bool InProcessService::splittrainval(const std::string& token, const std::string& filename,
                                     const std::string& trainfile, const std::string& valfile,
                                     bool riskoverfit, bool cleanfile, int64_t forcesplit,
                                     bool regression) {
    return rpcserver::splittrainval(token, filename, trainfile, valfile, riskoverfit, cleanfile,
                                    forcesplit, regression);
}

std::string InProcessService::estimatePrimingTime(const std::string& token,
                                                  const std::string& modelfile,
                                                  const std::string& trainfile,
                                                  const std::string& valfile, bool json) {
    return rpcserver::estimatePrimingTime(token, modelfile, trainfile, valfile, json);
}

std::string InProcessService::get_model_info(const std::string& token,
                                             const std::string& stxfile) {
    return rpcserver::get_model_info(token, stxfile);
}

std::string InProcessService::getONNXModel(const std::string& token, const std::string& modelfile,
                                           const std::string& onnxfile) {
    return rpcserver::getONNXModel(token, modelfile, onnxfile);
}

std::string InProcessService::toPythonPredictor(const std::string& token,
                                                const std::string& stxfile, bool turbo) {
    return rpcserver::toPythonPredictor(token, stxfile, turbo);
}

}  // namespace local

}  // namespace vgf
