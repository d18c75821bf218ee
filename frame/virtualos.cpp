#include "frame/virtualos.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sstream>
#include <streambuf>
#include <system_error>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/machine_limits.h"
#include "frame/out_of_memory.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"

namespace vgf::virtualos {

namespace {

// What a tool's captured output becomes when it no longer fits in memory.
constexpr const char* kLostOutputLine =
    "{\"error_type\": \"MemoryError\", \"error_msg\": \"the tool's output did not fit in memory\"}\n";

// A stream buffer that several threads may write at once: it keeps the text,
// or forwards it to a target stream, under one lock.
class LockedBuf : public std::streambuf {
public:
    explicit LockedBuf(std::ostream* target = nullptr) : target_(target) {}

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Whether text was lost for want of memory (the stream then fails).
    bool lost() const { return lost_.load(); }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return put(&c, 1) ? ch : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return put(s, n) ? n : 0;
    }
    int sync() override {
        std::lock_guard lock(mutex_);
        if (target_) target_->flush();
        return 0;
    }

private:
    bool put(const char* s, std::streamsize n) {
        std::lock_guard lock(mutex_);
        if (target_) {
            target_->write(s, n);
            return true;
        }
        if (lost_.load()) return false;
        try {
            text_.append(s, static_cast<size_t>(n));
            return true;
        } catch (const std::bad_alloc&) {
            // What is kept is cut short: the whole text becomes the tool
            // error line of a memory error (the memory of the rest is freed first).
            lost_.store(true);
            std::string().swap(text_);
            try {
                text_ = kLostOutputLine;
            } catch (const std::bad_alloc&) {
            }
            return false;
        }
    }

    mutable std::mutex mutex_;
    std::string text_;
    std::ostream* target_;
    std::atomic<bool> lost_{false};
};

bool debugging() {
    const char* v = std::getenv("VGFDEBUG");
    return v && *v;
}

// Tool threads started and not yet at their end.
std::atomic<int> g_running_tools{0};

// Tool threads whose process was abandoned while they ran.
class Reaper {
public:
    ~Reaper() { join_all(); }

    // Takes `t` over; when there is no room for it, throws and leaves it.
    void adopt(std::thread& t) {
        std::lock_guard lock(mutex_);
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(std::move(t));
    }

    void join_all() {
        for (;;) {
            std::vector<std::thread> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(threads_);
            }
            if (batch.empty()) return;
            for (auto& t : batch)
                if (t.joinable()) t.join();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

Reaper& reaper() {
    // The loggers that tool threads use are made first, so they outlive the reaper.
    static const bool loggers_first = (logging::root(), true);
    (void)loggers_first;
    static Reaper r;
    return r;
}

}  // namespace

struct Process::State {
    State(std::string tool, std::vector<std::string> args, std::ostream* err_target)
        : tool(std::move(tool)), args(std::move(args)), errbuf(err_target) {}

    std::string tool;
    std::vector<std::string> args;
    // Keeps the streams of an enclosing tool alive while this one may write to them.
    std::shared_ptr<void> parent;
    std::shared_ptr<std::ostream> err_log;

    LockedBuf outbuf;
    std::ostream out{&outbuf};
    LockedBuf errbuf;
    std::ostream err{&errbuf};

    mutable std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    ToolResult result;

    std::atomic<bool> terminated{false};
    std::atomic<bool> killed{false};
};

namespace {
// The state of the tool that runs on this thread, for processes it starts itself.
thread_local std::shared_ptr<void> t_current;
}  // namespace

Process::Process(const std::vector<std::string>& cmd, std::shared_ptr<std::ostream> err_log) {
    const std::string word0 = cmd.empty() ? std::string() : cmd[0];
    const std::string name = base_name(word0);
    if (name.empty() || !find_tool(name))
        throw ModuleNotFoundError("No module named " + repr(PyValue(name)));

    std::ostream* err_target = nullptr;
    if (debugging())
        err_target = &logging::thread_stderr();
    else if (err_log)
        err_target = err_log.get();
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    state_ = std::make_shared<State>(name, std::move(args), err_target);
    state_->parent = t_current;
    state_->err_log = std::move(err_log);
    reaper();

    // A tool that ran out of memory before may have used the room kept for it.
    out_of_memory::restore();
    ++g_running_tools;
    try {
        thread_ = std::thread([st = state_] {
            t_current = st;
            ToolIO io{st->out, st->err};
            ToolResult r;
            // Nothing leaves the thread: what escapes a thread's body ends the process.
            try {
                r = run_tool(st->tool, st->args, io);
            } catch (...) {
                r.end = ToolResult::End::Failed;
                r.status = 1;
                try {
                    try {
                        throw;
                    } catch (const std::exception& e) {
                        r.error = format_exception_only(e);
                    } catch (...) {
                        r.error = "unknown error";
                    }
                    st->err << "Traceback (most recent call last):\n" << r.error << '\n';
                } catch (...) {
                    r.error = "MemoryError";  // no memory to say more
                }
            }
            st->out.flush();
            st->err.flush();
            // An output cut short for want of memory is no result.
            if (st->outbuf.lost()) {
                r.end = ToolResult::End::Failed;
                r.status = 1;
                try {
                    r.error = "MemoryError: the tool's output did not fit in memory";
                } catch (...) {
                    r.error = "MemoryError";
                }
            }
            t_current.reset();
            {
                std::lock_guard lock(st->mutex);
                st->ended = true;
                st->result = std::move(r);
            }
            st->ended_cv.notify_all();
            --g_running_tools;
        });
    } catch (const std::system_error& e) {
        --g_running_tools;
        // A thread's stack is memory: without room for one the run is out of
        // it, unless a process limit kept the thread from being made.
        if (e.code() == std::errc::resource_unavailable_try_again) {
            machine_limits::throw_if_process_limit(EAGAIN);
            throw MemoryError("no thread can be started for engine tool " + name);
        }
        throw;
    } catch (...) {
        --g_running_tools;
        throw;
    }
}

Process::~Process() {
    if (!thread_.joinable()) return;
    if (!running()) {
        thread_.join();
        return;
    }
    try {
        reaper().adopt(thread_);
    } catch (...) {
        // No memory to keep it: the thread owns its state and ends on its own.
        if (thread_.joinable()) thread_.detach();
    }
}

void Process::join_if_ended() {
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable() && !running()) thread_.join();
}

std::string Process::communicate() {
    using namespace std::chrono;
    for (;;) {
        // One 0.5 s step, in short slices so that Ctrl-C is seen at once.
        const auto step_end = steady_clock::now() + milliseconds(500);
        bool ended = false;
        while (!ended && steady_clock::now() < step_end) {
            {
                std::unique_lock lock(state_->mutex);
                ended = state_->ended_cv.wait_for(lock, milliseconds(50),
                                                  [&] { return state_->ended; });
            }
            if (!ended) interrupt::check();
        }
        if (ended) break;
        if (state_->terminated) return output();
        if (state_->killed) return "killed";
    }
    // Ctrl-C to the process group may end the tool's own child, and so the
    // tool, in the same slice: the interrupt still ends the wait.
    interrupt::check();
    join_if_ended();
    return output();
}

bool Process::wait(double max_seconds) {
    using namespace std::chrono;
    // A bound far beyond any run keeps the clock arithmetic in range.
    const double seconds = std::clamp(max_seconds, 0.0, 1e8);
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    interrupt::check();
    for (;;) {
        {
            std::unique_lock lock(state_->mutex);
            const auto slice_end = std::min(end, steady_clock::now() + milliseconds(50));
            if (state_->ended_cv.wait_until(lock, slice_end, [&] { return state_->ended; })) break;
        }
        if (state_->terminated || state_->killed) return true;
        interrupt::check();
        if (steady_clock::now() >= end) return false;
    }
    interrupt::check();  // as in communicate()
    join_if_ended();
    return true;
}

std::optional<int> Process::poll() {
    if (state_->killed) return -9;
    if (!running()) {
        join_if_ended();
        return 0;
    }
    if (state_->terminated) return 0;
    return std::nullopt;
}

void Process::terminate() {
    state_->err << "virtualos.terminate()\n";
    state_->err.flush();
    state_->terminated = true;
}

void Process::kill() {
    state_->err << "virtualos.kill()\n";
    state_->err.flush();
    state_->killed = true;
}

const std::string& Process::tool() const { return state_->tool; }
const std::vector<std::string>& Process::args() const { return state_->args; }

bool Process::running() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

bool Process::terminated() const { return state_->terminated; }
bool Process::killed() const { return state_->killed; }

std::optional<ToolResult> Process::result() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) return std::nullopt;
    return state_->result;
}

std::string Process::output() const { return state_->outbuf.text(); }
std::string Process::error_text() const { return state_->errbuf.text(); }

std::unique_ptr<Process> Popen(const std::vector<std::string>& cmd,
                               std::shared_ptr<std::ostream> err_log) {
    return std::make_unique<Process>(cmd, std::move(err_log));
}

std::string find_tool_error_line(const std::string& output) {
    // Lines are looked at in place: the output may be the run's largest text.
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] != '{') continue;
        // A document line (a system meter's grows with the square of the class
        // count) is parsed only when it may be an error line.
        if (line.find("\"error_type\"") == std::string_view::npos || line.find("\"error_msg\"") == std::string_view::npos)
            continue;
        try {
            const auto doc = pyjson::loads(line);
            if (doc.is_object() && doc.contains("error_type") && doc.contains("error_msg"))
                return std::string(line);
        } catch (const ValueError&) {
        } catch (const RuntimeError&) {
        }
    }
    return {};
}

void join_all() { reaper().join_all(); }

int running_tools() { return g_running_tools.load(); }

}  // namespace vgf::virtualos
