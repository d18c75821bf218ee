// The local backend: the user's folder is a private working folder on this
// machine, files are copied in and out of it, and the operation service runs
// in-process.
//
// The working folder is made fresh (mode 0700, unpredictable name) under the
// folder given to the constructor. Uploads copy: a tool that rewrites its input
// changes the copy, never the user's own file. File names of the user's folder
// must be plain base names (ValueError otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/meter.h"

namespace vgf {

class LocalMeter : public MeterBackend {
public:
    // Makes the working folder under `tempdir` (which must exist) and keeps the token.
    LocalMeter(const std::string& tempdir, std::string token);

    const std::string& workingdir() const { return workingdir_; }
    const std::string& templatedir() const { return templatedir_; }

    // Always true; changes nothing.
    bool login(const std::optional<std::string>& user_email = std::nullopt,
               const std::optional<std::string>& user_pswd = std::nullopt,
               bool disable_demo = false) override;
    // ConnectionError "Zenvolt change_password: not available for local version."
    void change_passwd() override;
    // ConnectionError "Zenvolt terminate: not available for local version."
    bool terminate() override;
    // FileNotFoundError "Zenvolt: File not found: <path>" when the user's folder
    // has no such file.
    void download(const std::string& remotefname, const std::string& localfname = "") override;
    std::string remote_crc32(const std::string& remotefname) override;
    // False when `fname` is not a regular file or has no copy with its checksum.
    bool exists(const std::string& fname, const std::string& dirname = "") override;
    // Copies `fname` into the working folder under its base name, unless a copy
    // with the same size and checksum is there (then false). FileNotFoundError
    // "Zenvolt.upload() file <fname> not found" when it is not a regular file.
    // `dirname` is not used.
    bool upload(const std::string& fname, const std::string& dirname = "") override;
    // Writes the template files into `templatedir` and enters the working folder.
    void prepareTemplates() override;
    // Back to the current folder of the construction.
    void finishTemplates() override;
    int64_t getRPCport() override { return -1; }
    int64_t getPort() override { return -1; }
    std::string getActualServer() override { return "localhost"; }
    // Removes the folder's files, its "templates" and "__pycache__" folders and
    // the folder itself; single failures are ignored. FileNotFoundError when the
    // folder cannot be listed (it is gone).
    bool wipe() override;
    std::string getToken() const override { return token_; }

private:
    std::string workingdir_;
    std::string templatedir_;
    std::string cwd_;
    std::string token_;
};

namespace local {

// CRC-32 of what `fd` reads from where it stands to its end, 8 lower-case hex
// digits; nullopt (errno set) when a read fails.
std::optional<std::string> fd_crc32(int fd);
// CRC-32 of a file's content in 65,536-byte blocks, 8 lower-case hex digits;
// "00000000" for an empty file and on any failure (missing, a folder, unreadable).
std::string file_crc32(const std::string& fname);

// One library the local engine tools need: `load` throws ImportError when it
// is missing.
struct LibraryProbe {
    std::string package;  // the install name reported when missing
    std::function<void()> load;
};

// The libraries of the local engine: numpy's part is Eigen (compiled in), torch
// is LibTorch (linked: without it the program does not start) and scikit-learn's
// learners are our own code, so none can be missing at run time.
const std::vector<LibraryProbe>& engine_libraries();

// Package names of the probes whose load raised ImportError, in probe order.
// Any other failure passes to the caller.
std::vector<std::string> checkLibraries(const std::vector<LibraryProbe>& probes);
std::vector<std::string> checkLibraries();

// Whether the embedded interpreter can load the package installer "pip".
bool hasPIP();

// The in-process operation service: backend/rpcserver.h called directly.
class InProcessService : public OperationService {
public:
    // Woken by the tool's end; the answer is this service's isBusy.
    bool waitIdle(double max_seconds) override;

protected:
    // Runs the operation's implementation in this process.
    void invoke(ops::PendingCall& call) override;
};

// Removes every working folder made in this process, unless VGFDEBUG is set
// to a non-empty value; one that cannot go yet (no memory left to read it) is
// tried again at the next call. No logging and no throwing: usable from an
// exit handler.
void remove_working_folders();
// The first working folder made in this process (and not removed by
// remove_working_folders) that is no longer a folder; "" when none is.
std::string missing_working_folder();

}  // namespace local

}  // namespace vgf
