// Exceptions of the program: the host's exceptions plus the run's own ends.
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "frame/exit_codes.h"
#include "frame/machine_limits.h"
#include "pycompat/pyerrors.h"

namespace vgf {

// Abnormal end of a run, carrying the process exit code. Its text form is the message only.
class VeltraneError : public PyError {
public:
    VeltraneError(int exit_code, std::string message,
                  std::source_location where = std::source_location::current())
        : PyError("VeltraneError", std::move(message), where), exit_code(exit_code) {}
    VeltraneError(Exit code, std::string message,
                  std::source_location where = std::source_location::current())
        : VeltraneError(as_int(code), std::move(message), where) {}
    int exit_code;
};

// Normal end of a run from deep within it.
class VeltraneExit : public PyError {
public:
    explicit VeltraneExit(std::source_location where = std::source_location::current())
        : PyError("VeltraneExit", "", where) {}
};

// `sys.exit(n)` inside an engine tool.
using ToolExit = SystemExit;

// Failures of the file system to take what was written (full, over a quota
// or a file-size limit, read-only or failing), or of a stream whose reader
// went away (EPIPE: SIGPIPE is ignored).
inline bool is_write_failure(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS || err == EIO || err == EPIPE;
}

// The mark of a file that could not be made, written or put in place, for
// whatever reason the system gave: a folder removed, one that takes no new
// file (/proc, /sys), a full disk alike.
class WriteError {
public:
    virtual ~WriteError() = default;
};

// The host's OSError of the failure (FileNotFoundError, ...), marked as a write's.
template <class HostError>
class WriteErrorOf final : public HostError, public WriteError {
public:
    explicit WriteErrorOf(HostError e) : HostError(std::move(e)) {}
};

// Throws the OSError the host raises for `err` on `path`, marked as a write's:
// what the writers of files throw.
[[noreturn]] inline void throw_write_error(int err, const std::string& path,
                                           std::source_location where = std::source_location::current()) {
    raise_os_error(err, path, where, [](auto&& e) { throw WriteErrorOf<std::decay_t<decltype(e)>>(std::move(e)); });
}

// Whether `e` is a failed write: a writer's, or one the file system refused
// (is_write_failure) wherever it was met.
inline bool is_failed_write(const OSError& e) {
    return dynamic_cast<const WriteError*>(&e) != nullptr || is_write_failure(e.error_number());
}

// A program that could not be started: no memory for it (ENOMEM) is memory
// running out, as MemoryError; a process limit reached (EAGAIN) its
// machine_limits::LimitError; anything else the OSError of throw_os_error.
[[noreturn]] inline void throw_spawn_error(int err, const std::string& program) {
    if (err == ENOMEM) throw MemoryError("cannot start " + program + ": [Errno " + std::to_string(err) + "] " +
                                         std::strerror(err));
    machine_limits::throw_if_process_limit(err);
    throw_os_error(err, program);
}

// Throws an InternalError (pycompat/pyerrors.h) naming this place when
// `condition` is false; the message is built only then. Errors in the user's
// input stay ValueError and its kin. A run it ends ends with Exit::Unexpected,
// its traceback naming the place.
#define VGF_ASSERT(condition, message)                                  \
    do {                                                                \
        if (!(condition)) [[unlikely]]                                  \
            throw ::vgf::InternalError(message);                        \
    } while (false)

// The frame line of the place an InternalError was raised, as the host's
// traceback writes a frame ("  File \"f\", line 12, in fn"); empty for any
// other exception.
inline std::string internal_error_place(const std::exception& e) {
    const auto* internal = dynamic_cast<const InternalError*>(&e);
    if (!internal) return {};
    const std::source_location& at = internal->where();
    // The file as the build named it, less the "../" of a build folder.
    std::string_view file = at.file_name();
    while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
    return "  File \"" + std::string(file) + "\", line " + std::to_string(at.line()) + ", in " +
           at.function_name();
}

// The traceback text of an uncaught exception: the heading, the place for an
// InternalError, then "TypeName: text".
inline std::string traceback_text(const std::exception& e) {
    const std::string place = internal_error_place(e);
    return "Traceback (most recent call last):\n" + (place.empty() ? "" : place + "\n") +
           format_exception_only(e);
}

}  // namespace vgf
