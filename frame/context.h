// The program runtime's run state (see ScopedCurrent).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/confine.h"
#include "frame/tool.h"
#include "pycompat/scoped_current.h"

namespace vgf {

// The program's tools by command name.
class ToolRegistry {
public:
    void set(const std::string& name, ToolRun run);
    // Puts `run` under `name` (removes the name when absent); returns what it held.
    std::optional<ToolRun> exchange(const std::string& name, std::optional<ToolRun> run);
    // nullptr when no tool has that name.
    const ToolRun* find(const std::string& name);
    // A copy of the tool's run, absent when no tool has that name.
    std::optional<ToolRun> copy(const std::string& name);
    std::vector<std::string> names();

private:
    std::mutex mutex_;
    std::map<std::string, ToolRun> tools_;
};

// The program runtime's state of one run.
class FrameContext {
public:
    FrameContext() = default;
    FrameContext(const FrameContext&) = delete;
    FrameContext& operator=(const FrameContext&) = delete;

    static FrameContext& current() { return ScopedCurrent<FrameContext>::current(); }

    ToolRegistry tools;
    // The process's start name (argument zero), which tools name in their log lines.
    std::string program_name = "veltrane";
    // Set once the missing version file has been warned about.
    std::atomic<bool> version_file_warned{false};
    // How predictor code the tools run is confined (off unless a server turns it on).
    confine::Setting confinement;

private:
    ScopedCurrent<FrameContext> installed_{this};
};

}  // namespace vgf
