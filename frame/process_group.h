// Children in a process group of their own: started with a clean signal state,
// only the descriptors asked for and resource limits; ended with their whole group.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vgf::process_group {

// Time a group has between SIGTERM and SIGKILL when it is ended.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

struct Launch {
    std::vector<std::string> argv;            // argv[0] is the program's path (no PATH look-up)
    std::vector<std::string> env;             // the whole environment, "NAME=value"
    std::vector<std::pair<int, int>> fds;     // this process's fd -> the child's fd; 0 is /dev/null unless given
    std::vector<std::tuple<int, rlim_t, rlim_t>> limits;  // setrlimit(resource, {soft, hard}) in the child
    bool die_with_parent = false;  // SIGKILL when the starting thread ends (as when its process is killed)
    // Called here with the child's pid once it is forked; the child waits for
    // it to return before it sets itself up and executes the program. What it
    // throws ends the child and passes on.
    std::function<void(pid_t)> on_fork;
};

// Forks and executes `launch` as the leader of a new process group (its pid is
// the group's id); every descriptor not in launch.fds is closed in the child, the
// signal mask is empty and every signal has its default action. Throws the
// OSError of a failed fork, set-up or exec. The child counts as started here
// until wait_until or end reaps it.
pid_t start(const Launch& launch);

// Makes this process the reaper of what its descendants leave behind: a
// process whose parent ends becomes its child, not init's. False when the
// system refuses.
bool adopt_orphans();

// Ends (SIGKILL) and reaps the children this process adopted, until none is
// left: every child outside this process's own group that start did not
// start (or that is reaped already).
void end_adopted();

// Waits for `pid`; nullopt when it has not ended by `deadline`. The status is
// the exit status, or minus the signal that ended it.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Ends the group of `leader` and reaps the leader: SIGKILL at once, or SIGTERM
// first and SIGKILL after `grace` for what is still there. Returns its status
// as wait_until does.
int end(pid_t leader, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// The environment of this process without VGFLOGIN.
std::vector<std::string> inherited_env();

// "ended by SIGXCPU" style words for a status from wait_until.
std::string describe_status(int status);

}  // namespace vgf::process_group
