/*
 * Runs Python code given as text in a child interpreter that stays up between runs. The
 * constructor starts the child, plain or confined, with one end of a socket pair and sends it the
 * code; run() then sends one line of arguments and receive() waits for the one-line answer.
 * in_run_ tells stop() whether the child is busy and must be killed, or is idle and leaves once
 * the channel closes. An exit, a limit reached or a lost child ends in stop(), after which run()
 * refuses further work.
 */
#include "engine/meters/run_predictor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/meters/run_limits.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/python_host.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

extern char** environ;

namespace vgf::system_meter {

namespace {

using Json = nlohmann::ordered_json;

// The channel's number in the child.
constexpr int kChildChannel = 3;

// The child's status when memory ran out for the driver itself.
constexpr int kOutOfMemoryStatus = 53;

// The child's side. It reads one JSON line with the code text, then one JSON
// line per run with sys.argv, and answers each run with one JSON line. It ends
// after an exit request or another BaseException of the code, or when the
// channel closes; quietly when interrupted or when the channel's other end has
// gone, with kOutOfMemoryStatus when memory ran out for itself. An exception
// or exit of the code that shows a limit (no memory, no room for a file) names
// it. Runs on the host language 3.9 and later.
constexpr const char* kDriverHead = R"PY(
import io, json, os, socket, sys, traceback, types
if sys.path and sys.path[0] == '':
    del sys.path[0]
_channel = socket.socket(fileno=3)
_requests = _channel.makefile('r', encoding='utf-8', newline='\n')
_answers = _channel.makefile('w', encoding='utf-8', newline='\n')
)PY";
constexpr const char* kDriverBody = R"PY(

def _answer(fields):
    _answers.write(json.dumps(fields) + '\n')
    _answers.flush()


def _serve():
    line = _requests.readline()
    if not line:
        return
    code = json.loads(line)
    namespace = types.ModuleType('testmodule').__dict__
    for line in _requests:
        sys.argv = json.loads(line)
        out, err = io.StringIO(), io.StringIO()
        saved_out, saved_err = sys.stdout, sys.stderr
        sys.stdout = out
        sys.stderr = err
        trace = None
        limit = None
        ending = None
        try:
            try:
                exec(compile(code, '<string>', 'exec'), namespace)
            except Exception as e:
                trace = traceback.format_exc()
                limit = _limit(e)
        except SystemExit as e:
            status, text = e.code, err.getvalue()
            if status is not None and not isinstance(status, int):
                text, status = text + str(status), 1
            ending = {'end': 'exit', 'status': None if status is None else int(status), 'err': text.strip(),
                      'limit': _limit(e)}
        except BaseException as e:
            ending = {'end': 'raised', 'type': type(e).__name__, 'err': err.getvalue().strip(), 'limit': _limit(e)}
        finally:
            sys.stderr = saved_err
            sys.stdout = saved_out
        if ending is not None:
            _answer(ending)
            return
        _answer({'end': 'done', 'out': out.getvalue().strip(), 'err': err.getvalue().strip(), 'trace': trace,
                 'limit': limit})


try:
    _serve()
except (KeyboardInterrupt, ConnectionError):
    # Ctrl-C, or the program that asked has gone: it reports the end itself.
    os._exit(1)
except MemoryError:
    os._exit(_OUT_OF_MEMORY)
except BaseException as e:
    if _limit(e) == 'memory':
        os._exit(_OUT_OF_MEMORY)
    traceback.print_exc()
    sys.stderr.flush()
    os._exit(1)
os._exit(0)
)PY";

// The child's program: its head, run_limits' _limit, its body.
const std::string& driver() {
    // The order matters: the body starts serving as soon as it is reached, so the status number
    // and _limit must be defined before it.
    static const std::string text = std::string(kDriverHead) + "_OUT_OF_MEMORY = " +
                                    std::to_string(kOutOfMemoryStatus) + "\n" + run_limits::kLimitOf + kDriverBody;
    return text;
}

// The search goes on behind the inserted text. Otherwise a replacement that contains `from`, as
// #faulthandler.enable() does, would be found again without end. `from` must not be empty.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Must wrap the call directly, as errno is read here.
int checked(int rc, const char* what) {
    if (rc < 0) throw_os_error(errno, what);
    return rc;
}

}  // namespace

std::string patch_predictor(std::string text) {
    replace_all(text, "default_to_serial = False", "default_to_serial = True");
    // The driver's namespace is named testmodule, so the usual main guard would be false and the
    // guarded part would not run.
    replace_all(text, "if __name__ == \"__main__\":", "if True:");
    // During a run sys.stderr is a StringIO without a file descriptor, which faulthandler.enable()
    // would reject with an exception.
    replace_all(text, "faulthandler.enable()", "#faulthandler.enable()");
    return text;
}

// If this throws, the destructor does not run, so each failure path below releases what it has
// opened. The folder is kept as a pointer and must outlive the object.
InMemoryPredictor::InMemoryPredictor(const std::string& code, logging::Logger& log,
                                     const confine::Setting& confinement, const confine::RunFolder* folder)
    : log_(log), confinement_(confinement), folder_(folder) {
    // Checked before anything is opened, so there is nothing to release.
    if (!utf8_valid(code)) utf8_decode(code);  // throws the host's UnicodeDecodeError
    std::vector<std::string> argv = python_host::python_command();
    argv.insert(argv.end(), {"-c", driver()});

    int ends[2];
    checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), "socketpair");
    // The child's end must not already sit at its number: dup2 onto itself would
    // keep close-on-exec.
    const int child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, kChildChannel + 1);
    // Saved because close() may overwrite errno.
    const int dup_errno = errno;
    close(ends[1]);
    if (child_end < 0) {
        close(ends[0]);
        throw_os_error(dup_errno, "socketpair");
    }
    channel_ = ends[0];

    if (confinement_.enabled) {
        try {
            if (!folder) throw RuntimeError("a confined predictor needs a folder of its own");
            sandbox_ = confine::start(confinement_, *folder, argv, child_end);
            pid_ = sandbox_.leader();
        } catch (...) {
            close(child_end);
            close(channel_);
            channel_ = -1;
            throw;
        }
        // Our copy of the child's end has to go, or receive() would never see the channel close
        // when the child dies.
        close(child_end);
        // One deadline for the object's whole life: with 60 seconds allowed, a first run of 50
        // leaves 10 for all that follows, pauses between runs included.
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(confinement_.limits.wall_seconds);
        try {
            // As JSON the code fits on one line, its newlines escaped, which is what the driver's
            // first readline expects.
            send(pyjson::dumps(Json(code)) + "\n");
        } catch (...) {
            stop();
            throw;
        }
        return;
    }

    // No input; what the child prints outside the runs goes to our standard error.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // The copy made by dup2 loses close-on-exec and so survives into the interpreter, while both
    // original ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, child_end, kChildChannel);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    // The child gets our environment without this one variable; the 9 characters compared include
    // the equals sign, so longer names that start alike are kept.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VGFLOGIN=", 9) != 0) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    interrupt::restore_child_signals(attr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(child_end);
    // posix_spawnp returns its error instead of setting errno, and pid_ has no defined value after
    // a failure.
    if (rc != 0) {
        pid_ = -1;
        close(channel_);
        channel_ = -1;
        throw_spawn_error(rc, argv[0]);
    }
    try {
        send(pyjson::dumps(Json(code)) + "\n");
    } catch (...) {
        stop();
        throw;
    }
}

InMemoryPredictor::~InMemoryPredictor() { stop(); }

// Can be called repeatedly, since pid_ and channel_ become -1 once dealt with. The channel is
// closed before the wait: an idle child leaves when its input ends, so waiting first would hang.
void InMemoryPredictor::stop() {
    const bool killed_here = pid_ > 0 && in_run_;
    if (killed_here) kill(pid_, SIGKILL);
    if (channel_ >= 0) {
        close(channel_);
        channel_ = -1;
    }
    if (pid_ > 0 && confinement_.enabled) {
        sandbox_.end();  // nothing of confined code outlives its use
        pid_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // After our own SIGKILL the status tells nothing about how the child would have ended, so
        // it is not passed on.
        if (!killed_here) interrupt::child_ended(status);
        // Set for unconfined children alone, as the confined branch above has already cleared
        // pid_. receive() reads it after calling stop().
        ran_out_ = WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryStatus;
        pid_ = -1;
    }
    in_run_ = false;
}

void InMemoryPredictor::send(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        // A stream socket may take part of the line, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a closed peer into EPIPE instead of a signal that would end this program.
        const ssize_t n = ::send(channel_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) return;  // the child is gone: receive() says so
            throw_os_error(errno, "predictor channel");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Returns the next line without its newline; bytes that arrived behind it stay in buffered_ for
// the next call. Without confinement it blocks in recv with no time limit.
std::string InMemoryPredictor::receive() {
    char chunk[65536];
    auto next_watch = std::chrono::steady_clock::now() + confine::kWatchEvery;
    for (;;) {
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            // A run that filled its folder, or ran out of memory, and answered
            // all the same ends at its limit.
            if (confinement_.enabled)
                if (auto over = confine::over_limits(confinement_, *folder_, sandbox_)) {
                    stop();
                    throw RuntimeError(*over);
                }
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (confinement_.enabled) {
            using namespace std::chrono;
            const auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
            pollfd p{channel_, POLLIN, 0};
            // Sleeps for the shorter of the time left and the watch interval, so the limits are
            // looked at even while the child is silent. With 40 ms left and a longer interval it
            // waits 40 ms, then the deadline check ends the run.
            const int ready =
                left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, confine::kWatchEvery.count()))) : 0;
            if (ready <= 0 && left <= 0) {
                stop();
                throw RuntimeError(confine::wall_time_text(confinement_));
            }
            if (steady_clock::now() >= next_watch) {
                if (auto over = confine::over_limits(confinement_, *folder_, sandbox_)) {
                    stop();
                    throw RuntimeError(*over);
                }
                next_watch = steady_clock::now() + confine::kWatchEvery;
            }
            // Covers a timeout and an interrupted poll; the next pass works out the remaining time
            // anew.
            if (ready <= 0) continue;
            // No newline has come yet at this point, so this bounds a single unfinished answer.
            // Being checked before recv, the buffer can pass the bound by up to one chunk.
            if (buffered_.size() > confine::kMaxOutput) {
                stop();
                throw RuntimeError("the uploaded code printed more than " +
                                   std::to_string(confine::kMaxOutput >> 20) + " MiB and was ended");
            }
        }
        const ssize_t n = ::recv(channel_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffered_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR)) {
            // The child has gone by itself. Left true, the flag would make stop() send SIGKILL,
            // which could replace an exit status still on its way.
            in_run_ = false;
            // Ended by the kernel for want of memory, it passed its limit.
            std::optional<std::string> over;
            // Asked before stop(), which ends the sandbox this looks at.
            if (confinement_.enabled) over = confine::over_limits(confinement_, *folder_, sandbox_);
            stop();
            if (over) throw RuntimeError(*over);
            if (ran_out_) throw MemoryError("the interpreter running the predictor ran out of memory");
            throw RuntimeError("the interpreter running the predictor ended without an answer");
        }
    }
}

std::string InMemoryPredictor::run(const std::vector<std::string>& argv) {
    // An earlier exit, raised answer or limit has closed the channel; a new object is needed then.
    if (channel_ < 0) throw RuntimeError("the interpreter running the predictor has ended");
    log_.info("running in memory");
    Json words = Json::array();
    // Words as the host's sys.argv holds them: a file name's odd bytes survive.
    for (const auto& w : argv) words.push_back(fsdecode(w));
    // Set before sending, so that a stop() during the wait kills the busy child instead of waiting
    // for the code to finish.
    in_run_ = true;
    send(pyjson::dumps(words) + "\n");
    const Json answer = pyjson::loads(receive());
    in_run_ = false;

    const std::string end = answer.at("end").get<std::string>();
    const std::string err = answer.at("err").get<std::string>();
    // Code whose failure shows a limit it met (memory; a confined run's room
    // for files) ends there, however it went on.
    const auto end_at_limit = [&] {
        // Null for an ordinary failure. Unconfined, 'file' does not end the run either, while
        // 'memory' does and becomes MemoryError.
        const auto limit = answer.find("limit");
        if (limit == answer.end() || !run_limits::ends_run(confinement_, *limit)) return;
        stop();
        run_limits::raise_named(confinement_, *limit);
    };
    if (end == "exit") {
        // The driver returns after this answer, so the child is already leaving and is merely
        // collected here.
        stop();
        const Json& status = answer.at("status");
        log_.error("The predictor ended with status " + (status.is_null() ? std::string("None") : status.dump()) +
                   (err.empty() ? std::string() : ": " + err));
        // A limit wins over the exit status: code that catches a MemoryError and calls sys.exit(0)
        // is still reported as out of memory.
        end_at_limit();
        // sys.exit() without a value arrives as null, which is kept apart from a status of 0.
        if (status.is_null()) throw ToolExit();
        throw ToolExit(static_cast<int>(status.get<int64_t>()));
    }
    if (end == "raised") {
        stop();
        const std::string type = answer.at("type").get<std::string>();
        // Comes before the limit check, so an interrupt stays an interrupt.
        if (type == "KeyboardInterrupt") throw KeyboardInterrupt();
        end_at_limit();
        throw RuntimeError("the predictor raised " + type);
    }
    const Json& trace = answer.at("trace");
    // An ordinary exception is logged but is no failure of run(): the caller still gets what was
    // printed before it, and the child can take the next run.
    if (!trace.is_null()) {
        std::string text = trace.get<std::string>();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        log_.log(logging::ERROR, "An exception occurred in run_in_memory", text);
    }
    // Placed after the logging, so the trace is on record even when a limit ends the run.
    end_at_limit();
    const std::string out = answer.at("out").get<std::string>();
    log_.debug("run_in_memory result: " + out);
    log_.debug("error messages: " + err);
    return out;
}

}  // namespace vgf::system_meter
