#include "backend/tool_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "frame/errors.h"
#include "frame/logme.h"
#include "frame/process_group.h"
#include "frame/virtualos.h"
#include "pycompat/pytext.h"

namespace vgf::tool_child {

namespace {

using Clock = std::chrono::steady_clock;

// "signal 9 (Killed)"
std::string signal_words(int sig) {
    const char* what = ::sigdescr_np(sig);
    return "signal " + std::to_string(sig) + (what ? std::string(" (") + what + ")" : std::string());
}

class VirtualTool : public Tool {
public:
    explicit VirtualTool(std::unique_ptr<virtualos::Process> p) : p_(std::move(p)) {}
    std::string communicate() override { return p_->communicate(); }
    bool wait(double max_seconds) override { return p_->wait(max_seconds); }
    std::optional<int> poll() override { return p_->poll(); }
    void terminate() override { p_->terminate(); }
    void kill() override { p_->kill(); }
    const std::string& tool() const override { return p_->tool(); }
    std::optional<ToolResult> result() const override { return p_->result(); }
    std::string output() const override { return p_->output(); }

private:
    std::unique_ptr<virtualos::Process> p_;
};

// The child and a watcher thread of its own: the watcher reads its output,
// keeps its time limit and the stop that terminate asks for, and reaps it.
class ChildTool : public Tool {
public:
    ChildTool(const Settings& settings, const std::vector<std::string>& words, int err_log)
        : name_(base_name(words.at(0))), limit_(settings.time_limit), folders_(settings.folders) {
        process_group::Launch launch;
        launch.argv = {settings.program};
        if (settings.confinement.enabled) launch.argv.push_back(confine::kToolWord + confine::format(settings.confinement));
        launch.argv.push_back(name_);
        launch.argv.insert(launch.argv.end(), words.begin() + 1, words.end());
        launch.env = process_group::inherited_env();
        if (folders_) {
            folder_ = folders_->make();
            std::erase_if(launch.env, [](const std::string& e) {
                return e.rfind("TMPDIR=", 0) == 0 || e.rfind(std::string(confine::kRunsVariable) + "=", 0) == 0;
            });
            launch.env.push_back("TMPDIR=" + folder_);
            launch.env.push_back(std::string(confine::kRunsVariable) + "=" + folder_);
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            const int err = errno;
            drop_folder();
            throw_os_error(err, settings.program);
        }
        launch.fds = {{ends[1], 1}, {err_log, 2}};
        // The child dies (SIGKILL) with this process. The signal comes when the
        // thread that forked it ends, so the watcher forks it: it lives until
        // the child is reaped, whichever thread asked for the tool.
        launch.die_with_parent = true;
        out_ = ends[0];
        bool forked = false;  // with failed, under the lock
        std::exception_ptr failed;
        try {
            watcher_ = std::thread([this, &launch, &forked, &failed, write_end = ends[1]] {
                std::exception_ptr error;
                pid_t pid = -1;
                try {
                    pid = process_group::start(launch);
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    std::lock_guard lock(mutex_);
                    if (error) {
                        failed = error;
                    } else {
                        pid_ = pid;
                        ::close(write_end);
                        stop_at_ = Clock::now() + limit_;
                    }
                    forked = true;
                }
                ended_cv_.notify_all();
                if (!error) watch();
            });
            std::unique_lock lock(mutex_);
            ended_cv_.wait(lock, [&] { return forked; });
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            if (watcher_.joinable()) watcher_.join();
            ::close(ends[0]);
            ::close(ends[1]);
            drop_folder();
            std::rethrow_exception(failed);
        }
    }

    ~ChildTool() override {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) begin_stop(Clock::now());
        }
        watcher_.join();
    }

    std::string communicate() override {
        std::unique_lock lock(mutex_);
        ended_cv_.wait(lock, [&] { return ended_; });
        return killed_ ? std::string("killed") : text_;
    }

    bool wait(double max_seconds) override {
        std::unique_lock lock(mutex_);
        const auto span = std::chrono::duration<double>(std::clamp(max_seconds, 0.0, 1e8));
        return ended_cv_.wait_for(lock, span, [&] { return ended_; });
    }

    std::optional<int> poll() override {
        std::lock_guard lock(mutex_);
        if (!ended_) return std::nullopt;
        return killed_ ? -9 : 0;
    }

    void terminate() override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        stopped_ = true;
        begin_stop(Clock::now());
    }

    void kill() override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        killed_ = true;
        ::kill(-pid_, SIGKILL);
        kill_at_ = Clock::now();
    }

    const std::string& tool() const override { return name_; }

    std::optional<ToolResult> result() const override {
        std::lock_guard lock(mutex_);
        if (!ended_) return std::nullopt;
        return result_;
    }

    std::string output() const override {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    // The tool's folder goes, with all it left there, once it can no longer be used.
    void drop_folder() {
        if (folders_ && !folder_.empty()) folders_->remove(folder_);
        folder_.clear();
    }

    // With the lock held: SIGTERM to the group now, SIGKILL after the grace.
    void begin_stop(Clock::time_point now) {
        if (term_sent_) return;
        term_sent_ = true;
        ::kill(-pid_, SIGTERM);
        ::kill(-pid_, SIGCONT);
        kill_at_ = now + process_group::kStopGrace;
    }

    enum class Output { Open, Quiet, Closed };

    // Reads what the tool printed, waiting at most `wait_ms` for it.
    Output read_output(char* buf, std::size_t size, int wait_ms) {
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r == 0) return Output::Quiet;
        if (r < 0) return errno == EINTR ? Output::Open : Output::Closed;
        const ssize_t n = ::read(out_, buf, size);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            if (text_.size() < kMaxOutput)
                text_.append(buf, std::min(static_cast<std::size_t>(n), kMaxOutput - text_.size()));
            return Output::Open;
        }
        return n < 0 && (errno == EINTR || errno == EAGAIN) ? Output::Open : Output::Closed;
    }

    void watch() {
        char buf[65536];
        bool open = true;
        std::optional<int> status;
        while (!status) {
            {
                std::lock_guard lock(mutex_);
                const auto now = Clock::now();
                if (now >= stop_at_ && !term_sent_) {
                    timed_out_ = true;
                    begin_stop(now);
                }
                if (now >= kill_at_) ::kill(-pid_, SIGKILL);
            }
            // Its output may stay open after its end, held by what it left.
            if (open) open = read_output(buf, sizeof buf, 50) != Output::Closed;
            status = process_group::wait_until(pid_, open ? Clock::now() : Clock::now() + std::chrono::milliseconds(50));
        }
        // Nothing it started outlives it: its group, what it left to this
        // process (a sandbox in a session of its own) and the memory cgroups of
        // its runs, once nothing it left may still hold their locks; nor its
        // folder.
        ::kill(-pid_, SIGKILL);
        process_group::end_adopted();
        confine::end_groups_of(pid_);
        // The rest of its output; a second of quiet ends the wait.
        while (open && read_output(buf, sizeof buf, 1000) == Output::Open) {
        }
        ::close(out_);
        drop_folder();

        std::lock_guard lock(mutex_);
        if (*status == 0) {
            result_.end = ToolResult::End::Returned;
        } else if (*status > 0) {
            result_.end = ToolResult::End::Exited;
            result_.status = *status == 255 ? -1 : *status;  // ToolExit(-1) leaves as 255
        } else {
            result_.end = ToolResult::End::Failed;
            result_.status = 1;
            result_.error = "RuntimeError: the tool ended by " + signal_words(-*status);
        }
        // Ended by the server, or by a signal from elsewhere (the out-of-memory
        // killer, say): the caller learns why. Whoever called kill knows.
        std::optional<RuntimeError> ended_why;
        if (timed_out_)
            ended_why.emplace("the tool passed its time limit of " + std::to_string(limit_.count()) + " s and was ended");
        else if (stopped_ && *status != 0)
            ended_why.emplace("the server is stopping: the tool was ended");
        else if (*status < 0 && !killed_)
            ended_why.emplace("the tool ended by " + signal_words(-*status));
        if (ended_why) {
            if (!text_.empty() && text_.back() != '\n') text_ += '\n';
            text_ += logme::tool_error_line(*ended_why) + "\n";
            result_.end = ToolResult::End::Failed;
            result_.status = 1;
            result_.error = std::string("RuntimeError: ") + ended_why->what();
        }
        ended_ = true;
        ended_cv_.notify_all();
    }

    std::string name_;
    std::chrono::seconds limit_;
    std::shared_ptr<tool_folders::Folders> folders_;
    std::string folder_;  // the tool's own, in folders_
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread watcher_;

    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::string text_;
    bool ended_ = false;
    bool killed_ = false;
    bool term_sent_ = false;
    bool timed_out_ = false;
    bool stopped_ = false;  // terminated: the server stops
    Clock::time_point stop_at_;
    Clock::time_point kill_at_ = Clock::time_point::max();
    ToolResult result_;
};

}  // namespace

std::unique_ptr<Tool> start_virtual(const std::vector<std::string>& words, std::shared_ptr<std::ostream> err_log) {
    return std::make_unique<VirtualTool>(virtualos::Popen(words, std::move(err_log)));
}

std::unique_ptr<Tool> start_child(const Settings& settings, const std::vector<std::string>& words, int err_log) {
    // What a tool leaves behind comes here, to be ended with it.
    static const bool adopting [[maybe_unused]] = process_group::adopt_orphans();
    return std::make_unique<ChildTool>(settings, words, err_log);
}

}  // namespace vgf::tool_child
