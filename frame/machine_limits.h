// The limits of the machine other than memory that a run meets: processes
// and threads (RLIMIT_NPROC, a pids cgroup), open files and the stack. At
// start the run takes the room it needs within the hard limits, or refuses
// with a line naming the limit; a process, thread or descriptor that a limit
// keeps from being made later ends the run with a line naming that limit.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/exit_codes.h"
#include "pycompat/pyerrors.h"

namespace vgf::machine_limits {

enum class Kind { Processes, Descriptors, Stack };

// A limit that ends the run: its kind and its text (the run's line less
// "Error: "). Its class name, as a tool error line shows it, names the kind.
class LimitError : public PyError {
public:
    LimitError(Kind kind, std::string text);
    Kind kind() const noexcept { return kind_; }
    Exit code() const noexcept;
    std::string line() const { return "Error: " + message(); }

private:
    Kind kind_;
};

// The LimitError of class `type` ("ProcessLimitError", "DescriptorLimitError",
// "StackLimitError") with `text`; none for another class name.
std::optional<LimitError> limit_error_of(std::string_view type, const std::string& text);

// What a run needs beyond what it holds at start, measured: the five sample
// tables, a network run among them, still run at `least` (below it they fail
// or crash); the soft limits are raised to `wanted` where the hard ones allow.
struct Need {
    rlim_t least;
    rlim_t wanted;
};
// Descriptors beyond those open at start. The embedded Python's start takes
// the most: 6 beyond the standard three.
inline constexpr Need kDescriptors{6, 64};
// Bytes of the main thread's stack beyond what the environment and arguments
// take. iris and a network run work from 88 KB, a regression table's cleaning
// (two 64 KB read buffers) from 144 KB. The programs the run starts (python3)
// inherit the soft limit; they need less.
inline constexpr Need kMainStack{rlim_t{160} << 10, rlim_t{8} << 20};
// Bytes of stack every later thread gets at least. LibTorch's workers take
// the most: 160 KB.
inline constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

// What to do about one limit: the soft limit to set (none: it is enough), and
// whether the hard one is below what the run needs.
struct Step {
    std::optional<rlim_t> raise_to;
    bool refused = false;
};
Step plan(rlim_t soft, rlim_t hard, rlim_t least, rlim_t wanted);

// At program start, before any thread: raises the soft limits of open files
// and of the stack toward what the run wants within the hard ones, and gives
// later threads (libraries' ones too) at least kThreadStackBytes of stack. A
// refusal when a hard limit is below what the run needs; nothing is changed then.
struct Refusal {
    Exit code;
    std::string line;
};
std::optional<Refusal> prepare();

// The lines of a refused limit: "Error: The limit of open files (ulimit -n 8)
// is below the 9 the run needs.", "Error: The stack limit (ulimit -s 64) is
// below the 169 KB the run needs."
std::string descriptors_refused(rlim_t soft, rlim_t hard, rlim_t needed);
std::string stack_refused(rlim_t soft, rlim_t hard, rlim_t needed_bytes);

// Whether a process or thread that could not be made (`err`: EAGAIN) came of
// a process limit rather than memory: RLIMIT_NPROC reached by this user's
// processes and threads, or a pids cgroup of this process at its pids.max.
// Then the run's line, "Error: The process limit was reached (ulimit -u 3):
// Resource temporarily unavailable."; none for memory or another errno.
std::optional<std::string> process_limit_line(int err);
// Throws the LimitError of that line when there is one.
void throw_if_process_limit(int err);

// The text of RLIMIT_NPROC reached: `soft` the limit, `tasks` this user's
// processes and threads, `exempt` whether the kernel lets this process past
// it (root, CAP_SYS_RESOURCE, CAP_SYS_ADMIN).
std::optional<std::string> nproc_text(rlim_t soft, std::uint64_t tasks, bool exempt);
// One pids cgroup of the chain from this process's own up: its pids.max
// ("max" or a count) and pids.current. The text of the first one at its limit.
struct PidsLevel {
    std::string max;
    std::uint64_t current = 0;
};
std::optional<std::string> pids_text(const std::vector<PidsLevel>& chain);

// The text of a descriptor that a limit kept from being made (EMFILE: this
// process's limit of open files; ENFILE: the system's); none for another errno.
std::optional<std::string> descriptor_limit_text(int err);
// The text of this process's limit of open files reached, when fewer than
// `needed` descriptors are left below it: for a failure that gives no errno.
std::optional<std::string> descriptors_short_text(std::size_t needed);

}  // namespace vgf::machine_limits
