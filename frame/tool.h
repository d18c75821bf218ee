// Engine tools: each is a `run(words, io)` registered under its command name.
// Tools write only to io.out and io.err and end early by throwing ToolExit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vgf {

struct ToolIO {
    std::ostream& out;
    std::ostream& err;
};

using ToolRun = std::function<void(const std::vector<std::string>& args, ToolIO& io)>;

// The process's start name (argument zero), which tools name in their log lines.
void set_program_name(const std::string& name);
const std::string& program_name();
// Its last path component, as a usage line shows it.
std::string program_base_name();

// Registrations go into the current run's tool registry (see frame/context.h).
void register_tool(const std::string& name, ToolRun run);
// nullptr when no tool has that name.
const ToolRun* find_tool(const std::string& name);
std::vector<std::string> tool_names();

class ToolRegistry;

// Registers `run` under `name` in the current registry for the life of the
// object (for tests that put a fake in place of a tool); the destructor puts
// back what the name held before in that registry, or removes the name when it
// held nothing.
class ScopedTool {
public:
    ScopedTool(std::string name, ToolRun run);
    ~ScopedTool();
    ScopedTool(const ScopedTool&) = delete;
    ScopedTool& operator=(const ScopedTool&) = delete;

private:
    std::string name_;
    ToolRegistry* registry_;
    std::optional<ToolRun> previous_;
};

// Scoped registrations undone together, the latest first, so that a name
// registered twice ends with what it held before the first.
class ScopedTools {
public:
    ScopedTools() = default;
    ~ScopedTools() { clear(); }
    ScopedTools(const ScopedTools&) = delete;
    ScopedTools& operator=(const ScopedTools&) = delete;

    void add(std::string name, ToolRun run) {
        held_.push_back(std::make_unique<ScopedTool>(std::move(name), std::move(run)));
    }
    void clear() {
        while (!held_.empty()) held_.pop_back();
    }

private:
    std::vector<std::unique_ptr<ScopedTool>> held_;
};

struct ToolResult {
    enum class End { Returned, Exited, Failed };
    End end = End::Returned;
    int status = 0;  // 0 when returned, the ToolExit code, or 1 after an uncaught error
    std::string error;  // "TYPE: message" of the uncaught error, or ""
};

// Runs a registered tool with the tool logging set-up and this thread's standard
// error bound to io.err. An uncaught error is printed as the host prints one.
// Throws KeyError for an unknown tool name.
ToolResult run_tool(const std::string& name, const std::vector<std::string>& args, ToolIO& io);

// The multi-call program `prog` (vgf-tool): the first of `words` names the tool,
// the rest are its words. The tool runs with its name as the program name, so
// its usage line names it. "-h" or "--help" prints the usage and the registered
// tools on io.out (status 0); no name or an unknown one prints the usage, the
// error and the tools on io.err (status 2). Returns the status.
int run_multi_call(const std::string& prog, const std::vector<std::string>& words, ToolIO& io);

}  // namespace vgf
