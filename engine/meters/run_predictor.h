// Running a generated predictor's source text as a program of its own, with
// its standard output captured: the text runs in a child of the configured
// interpreter, in one module namespace "testmodule" that every run of the same
// InMemoryPredictor shares. No generated code runs in this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame/confine.h"

namespace vgf::logging {
class Logger;
}

namespace vgf::system_meter {

// The three text changes a validation stub gets before it runs in memory, in
// this order, each on every occurrence: the forest's pool switch turned to
// serial, the main guard made unconditional, the fault handler's start made a
// comment.
std::string patch_predictor(std::string text);

class InMemoryPredictor {
public:
    // Starts the child interpreter and hands it `code` (the patched text; text
    // that is not UTF-8 gives UnicodeDecodeError). Log records go to `log`.
    // OSError when the interpreter cannot be started. With `confinement` on, the
    // child runs confined to `folder` for at most the setting's wall time in
    // all, ended when it passes its memory or file limit (see frame/confine.h).
    InMemoryPredictor(const std::string& code, logging::Logger& log, const confine::Setting& confinement = {},
                      const confine::RunFolder* folder = nullptr);
    // Ends the child: closes the channel and waits for it; a child still in a
    // run is killed first.
    ~InMemoryPredictor();
    InMemoryPredictor(const InMemoryPredictor&) = delete;
    InMemoryPredictor& operator=(const InMemoryPredictor&) = delete;

    // Compiles and executes the code once more in the shared namespace with
    // sys.argv = `argv`, standard output and standard error captured, and
    // returns what it printed, white space stripped. An Exception the code
    // raises is logged at ERROR with its traceback and the output so far is
    // returned. Its exit request ends this call with ToolExit and the code's
    // status (its error text logged at ERROR first); KeyboardInterrupt passes
    // as KeyboardInterrupt. RuntimeError when the child ends without an answer.
    // A failure or an exit of the code that shows memory running out (a
    // MemoryError it raised, or one under way) is MemoryError, and the child
    // ended; confined, the limit's RuntimeError as run_limits words it.
    std::string run(const std::vector<std::string>& argv);

private:
    void send(const std::string& line);
    std::string receive();
    void stop();

    logging::Logger& log_;
    int channel_ = -1;  // this process's end of the socket pair
    pid_t pid_ = -1;
    bool in_run_ = false;
    bool ran_out_ = false;  // the child ended as its driver does when memory ran out
    std::string buffered_;  // bytes read past the last answer line
    confine::Setting confinement_;
    const confine::RunFolder* folder_ = nullptr;  // confined: where it runs
    confine::Sandbox sandbox_;                    // confined: the run (pid_ is its leader)
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace vgf::system_meter
