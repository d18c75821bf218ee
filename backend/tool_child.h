// A tool the operation service runs: a virtual process (local mode), or a
// child program `vgf-tool` in a process group of its own (the server), which
// is ended with its whole group when it passes its time limit or when it is
// terminated (SIGTERM, then SIGKILL after a grace), whatever signals it blocks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/tool_folders.h"
#include "frame/confine.h"
#include "frame/tool.h"

namespace vgf::tool_child {

// Wall time a tool the server starts may run before it is ended.
inline constexpr std::chrono::seconds kToolSeconds{6 * 3600};
// Tool output kept for the caller; what a tool prints past it is dropped.
inline constexpr std::size_t kMaxOutput = std::size_t{256} << 20;

// How the server runs its tools.
struct Settings {
    std::string program;  // the multi-call tool program (vgf-tool)
    std::chrono::seconds time_limit = kToolSeconds;
    confine::Setting confinement;  // handed to every tool
    // Where each tool gets a folder of its own for its temporary files and run
    // folders, removed once it ended; null: the tools use the system's.
    std::shared_ptr<tool_folders::Folders> folders;
};

// A started tool, as the operation service sees it.
class Tool {
public:
    virtual ~Tool() = default;
    // Waits for the end and returns the output, or "killed" when killed. A
    // virtual process returns early when terminated or killed; a child once it
    // and all it started have ended.
    virtual std::string communicate() = 0;
    // True once it ended (as communicate sees it) within `max_seconds`.
    virtual bool wait(double max_seconds) = 0;
    // nullopt while it runs.
    virtual std::optional<int> poll() = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;
    virtual const std::string& tool() const = 0;
    virtual std::optional<ToolResult> result() const = 0;
    virtual std::string output() const = 0;
};

// A virtual process of this program (see frame/virtualos.h); its standard
// error goes to `err_log`.
std::unique_ptr<Tool> start_virtual(const std::vector<std::string>& words, std::shared_ptr<std::ostream> err_log);

// `settings.program` with the tool's words, its standard error appended to the
// file descriptor `err_log` (duplicated; the caller keeps its own). A tool
// that passes its time limit, or is terminated, is ended and its output gets a
// tool error line saying so. However it ends, nothing it started outlives its
// reported end: this process adopts what its tools leave behind
// (process_group::adopt_orphans) and ends it, with the memory cgroups of the
// tool's runs. The tool dies (SIGKILL) with this process, and a tool ended
// by a signal from elsewhere gets a tool error line naming it. Throws the
// OSError of a failed start.
std::unique_ptr<Tool> start_child(const Settings& settings, const std::vector<std::string>& words, int err_log);

}  // namespace vgf::tool_child
