// Virtual processes: an engine tool run on a thread of its own, as if it were a
// child process. The tool writes into its own captured ToolIO (never the
// process's std::cout); its standard output is the tool output returned to the
// caller. ToolExit and errors end only the tool thread; the process records how
// the tool ended.
//
// A thread cannot be stopped from outside: terminate and kill only flag the
// process (and write their line to its standard error), so that waiting and
// polling give up on it, while the tool runs on to its own end. Tool threads are
// joined, never detached: by the Process destructor when the tool has ended,
// otherwise by join_all (called at program end, and by a static destructor as
// a last resort).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/tool.h"

namespace vgf::virtualos {

// Offered as the standard output argument of Popen; never read.
inline constexpr int PIPE = 1;

class Process {
public:
    // cmd[0] names the tool: only its text after the last "/" counts. The tool's
    // run gets cmd[1..] as its words. Its standard error goes to `err_log` when
    // given, else into a private buffer (error_text); with VGFDEBUG set to a
    // non-empty value it stays on the standard error of the creating thread.
    // Throws ModuleNotFoundError for an unknown tool; then no thread starts.
    explicit Process(const std::vector<std::string>& cmd,
                     std::shared_ptr<std::ostream> err_log = nullptr);
    // Joins an ended tool; a tool still running is handed on to join_all.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for the tool in 0.5 s steps (checking for Ctrl-C on the main thread)
    // and returns its output. Returns early with the output so far when the
    // process was terminated, or with "killed" when it was killed.
    std::string communicate();
    // Waits at most `max_seconds` for the tool to end, on its end signal (checking
    // for Ctrl-C on the main thread every 50 ms). True once it ended or was
    // terminated or killed; false when the time ran out first.
    bool wait(double max_seconds);
    // nullopt while the tool runs; 0 once it ended or was terminated; -9 when killed.
    std::optional<int> poll();
    // Flag the process and write "virtualos.terminate()" / "virtualos.kill()"
    // to its standard error. The tool thread runs on.
    void terminate();
    void kill();

    const std::string& tool() const;
    const std::vector<std::string>& args() const;
    bool running() const;
    bool terminated() const;
    bool killed() const;
    // How the tool ended: returned, ToolExit (with its code) or an error; nullopt while it runs.
    std::optional<ToolResult> result() const;
    // The tool output captured so far.
    std::string output() const;
    // The standard error captured in the private buffer ("" when it went elsewhere).
    std::string error_text() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::mutex join_mutex_;  // callers may wait for the end from several threads
    void join_if_ended();
};

// Creates and starts a process (see Process).
std::unique_ptr<Process> Popen(const std::vector<std::string>& cmd,
                               std::shared_ptr<std::ostream> err_log = nullptr);

// The first line of a tool output that is a tool error line: a JSON object with
// "error_type" and "error_msg". "" when there is none.
std::string find_tool_error_line(const std::string& output);

// Waits for every tool thread whose process was abandoned while it ran.
void join_all();

// Tool threads that have not reached their end yet.
int running_tools();

}  // namespace vgf::virtualos
