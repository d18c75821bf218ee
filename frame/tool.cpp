#include "frame/tool.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "frame/errors.h"
#include "pycompat/logging.h"

namespace vgf {

namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, ToolRun> tools;
};

Table& table() {
    static Table t;
    return t;
}

std::string g_program_name = "veltrane";

}  // namespace

void set_program_name(const std::string& name) { g_program_name = name; }
const std::string& program_name() { return g_program_name; }
std::string program_base_name() { return std::filesystem::path(g_program_name).filename().string(); }

void register_tool(const std::string& name, ToolRun run) {
    std::lock_guard lock(table().mutex);
    table().tools[name] = std::move(run);
}

ScopedTool::ScopedTool(std::string name, ToolRun run) : name_(std::move(name)) {
    std::lock_guard lock(table().mutex);
    auto& tools = table().tools;
    if (auto it = tools.find(name_); it != tools.end()) previous_ = std::move(it->second);
    tools[name_] = std::move(run);
}

ScopedTool::~ScopedTool() {
    std::lock_guard lock(table().mutex);
    auto& tools = table().tools;
    if (previous_)
        tools[name_] = std::move(*previous_);
    else
        tools.erase(name_);
}

const ToolRun* find_tool(const std::string& name) {
    std::lock_guard lock(table().mutex);
    auto it = table().tools.find(name);
    return it == table().tools.end() ? nullptr : &it->second;
}

std::vector<std::string> tool_names() {
    std::lock_guard lock(table().mutex);
    std::vector<std::string> names;
    for (auto& [name, run] : table().tools) names.push_back(name);
    return names;
}

ToolResult run_tool(const std::string& name, const std::vector<std::string>& args, ToolIO& io) {
    // A copy: a registration replaced while the tool runs leaves this run alone.
    std::optional<ToolRun> run;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().tools.find(name);
        if (it != table().tools.end()) run = it->second;
    }
    if (!run) throw KeyError(name);
    logging::ThreadStderr redirect(io.err);
    logging::tool_logging_setup();
    ToolResult result;
    try {
        (*run)(args, io);
    } catch (const ToolExit& e) {
        result.end = ToolResult::End::Exited;
        result.status = e.code.value_or(0);
    } catch (const std::exception& e) {
        io.err << traceback_text(e) << '\n';
        io.err.flush();
        result.end = ToolResult::End::Failed;
        result.status = 1;
        result.error = format_exception_only(e);
        while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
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
    if (words.empty() || !find_tool(words[0])) {
        io.err << usage << prog << ": error: "
               << (words.empty() ? std::string("the following arguments are required: NAME")
                                 : "no tool named " + words[0])
               << '\n' << tools;
        io.err.flush();
        return 2;
    }
    set_program_name(words[0]);
    return run_tool(words[0], {words.begin() + 1, words.end()}, io).status;
}

}  // namespace vgf
