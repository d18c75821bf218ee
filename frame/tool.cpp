/*
 * Keeps tools by command name in the registry of the current FrameContext and runs them from
 * there. The free functions look the context up at each call, so one name can mean different tools
 * in different contexts. run_multi_call picks a tool by the first word and hands the rest to
 * run_tool, which turns a return, a ToolExit or a standard exception into a ToolResult. Registry
 * methods hold mutex_ only for their own work; the tool itself runs outside the lock, so it may
 * register tools as it runs.
 */
#include "frame/tool.h"

#include <filesystem>
#include <new>
#include <optional>

#include "frame/context.h"
#include "frame/errors.h"
#include "pycompat/logging.h"

namespace vgf {

void ToolRegistry::set(const std::string& name, ToolRun run) {
    std::lock_guard lock(mutex_);
    tools_[name] = std::move(run);
}

// An empty `run` only removes the name, which is how ScopedTool undoes a registration that
// replaced nothing. Removing the old tool and storing the new one share one lock, so no other
// registry call sees the name missing in between.
std::optional<ToolRun> ToolRegistry::exchange(const std::string& name, std::optional<ToolRun> run) {
    std::lock_guard lock(mutex_);
    std::optional<ToolRun> previous;
    if (auto it = tools_.find(name); it != tools_.end()) {
        previous = std::move(it->second);
        tools_.erase(it);
    }
    if (run) tools_[name] = std::move(*run);
    return previous;
}

// The pointer leads into the map and outlives the lock, so it holds good only while the entry
// stays; exchange() erases the entry even when it stores a new tool under the same name.
const ToolRun* ToolRegistry::find(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : &it->second;
}

std::optional<ToolRun> ToolRegistry::copy(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ToolRegistry::names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto& [name, run] : tools_) names.push_back(name);
    return names;
}

void set_program_name(const std::string& name) { FrameContext::current().program_name = name; }
const std::string& program_name() { return FrameContext::current().program_name; }
std::string program_base_name() { return std::filesystem::path(program_name()).filename().string(); }

void register_tool(const std::string& name, ToolRun run) { FrameContext::current().tools.set(name, std::move(run)); }

// Keeps the registry's address, so the registry must outlive this object.
ScopedTool::ScopedTool(std::string name, ToolRun run)
    : name_(std::move(name)), registry_(&FrameContext::current().tools) {
    previous_ = registry_->exchange(name_, std::move(run));
}

ScopedTool::~ScopedTool() { registry_->exchange(name_, std::move(previous_)); }

const ToolRun* find_tool(const std::string& name) { return FrameContext::current().tools.find(name); }

std::vector<std::string> tool_names() { return FrameContext::current().tools.names(); }

ToolResult run_tool(const std::string& name, const std::vector<std::string>& args, ToolIO& io) {
    // A copy: a registration replaced while the tool runs leaves this run alone.
    std::optional<ToolRun> run = FrameContext::current().tools.copy(name);
    if (!run) throw KeyError(name);
    logging::ThreadStderr redirect(io.err);
    logging::tool_logging_setup();
    ToolResult result;
    try {
        (*run)(args, io);
    } catch (const ToolExit& e) {
        // A ToolExit that carries no code counts as status 0.
        result.end = ToolResult::End::Exited;
        result.status = e.code.value_or(0);
    } catch (const std::exception& e) {
        result.end = ToolResult::End::Failed;
        result.status = 1;
        try {
            // The trace is written and flushed before the short error text is built, so it is
            // already out if memory fails there.
            io.err << traceback_text(e) << '\n';
            io.err.flush();
            result.error = format_exception_only(e);
            while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
        } catch (const std::bad_alloc&) {
            result.error = "MemoryError";  // no memory to say more
        }
    }
    io.out.flush();
    return result;
}

int run_multi_call(const std::string& prog, const std::vector<std::string>& words, ToolIO& io) {
    const std::string usage = "usage: " + prog + " [-h] NAME [WORDS ...]\n";
    std::string tools = "tools:\n";
    for (const auto& name : tool_names()) tools += "  " + name + "\n";
    if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
        io.out << usage << "\nRuns the engine tool NAME with WORDS (" << prog
               << " NAME -h shows its options).\n\n" << tools;
        io.out.flush();
        return 0;
    }
    // The empty test comes first because words[0] needs at least one word.
    if (words.empty() || !find_tool(words[0])) {
        io.err << usage << prog << ": error: "
               << (words.empty() ? std::string("the following arguments are required: NAME")
                                 : "no tool named " + words[0])
               << '\n' << tools;
        io.err.flush();
        return 2;
    }
    // The name stays set after the run, so a caller that needs the old one must put it back.
    set_program_name(words[0]);
    return run_tool(words[0], {words.begin() + 1, words.end()}, io).status;
}

}  // namespace vgf
