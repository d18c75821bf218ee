// A cgroup of a test's own (memory or pids), made below the one this test
// program is in, where the machine has the controller and lets it make one.
// A program runs inside it through a shell that moves itself there first.
// Tests only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vgf::testing_support {

class TestCgroup {
public:
    enum class Kind { Memory, Pids };

    // A fresh cgroup of `kind` with `limit` (bytes of memory, no swap beyond
    // it; or a count of processes). ok() tells whether it was made; why() says
    // why not.
    TestCgroup(Kind kind, std::int64_t limit) : kind_(kind) {
        const std::optional<std::string> parent = own_cgroup();
        if (!parent) {
            why_ = "this machine has no writable " + controller() + " cgroup";
            return;
        }
        static int made = 0;
        path_ = *parent + "/vgf-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        std::error_code ec;
        if (!std::filesystem::create_directory(path_, ec)) {
            why_ = "cannot make " + path_ + ": " + ec.message();
            path_.clear();
            return;
        }
        if (!set_limit(limit)) {
            why_ = "cannot set the limit of " + path_;
            remove();
        }
    }
    ~TestCgroup() { remove(); }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

    // `argv` run inside the cgroup: a shell that joins it, then becomes argv.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> out{"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", path_ + "/cgroup.procs"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // The kernel's count of processes it ended for memory in this cgroup.
    std::int64_t oom_kills() const {
        std::ifstream in(path_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
        std::string key;
        std::int64_t value = 0;
        while (in >> key >> value)
            if (key == "oom_kill") return value;
        return 0;
    }

private:
    std::string controller() const { return kind_ == Kind::Memory ? "memory" : "pids"; }

    // The folder of this process's cgroup of the controller, where a child may be made.
    std::optional<std::string> own_cgroup() {
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        std::optional<std::string> unified;
        while (std::getline(in, line)) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string names = line.substr(first + 1, second - first - 1);
            const std::string where = line.substr(second + 1);
            std::stringstream list(names);
            for (std::string name; std::getline(list, name, ',');)
                if (name == controller()) {
                    const std::string dir = "/sys/fs/cgroup/" + controller() + (where == "/" ? "" : where);
                    if (::access(dir.c_str(), W_OK) == 0) return dir;
                }
            if (names.empty()) unified = where;
        }
        if (!unified) return std::nullopt;
        // cgroup v2: the controller must be enabled for this cgroup's children.
        for (const std::string root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string dir = root + (*unified == "/" ? "" : *unified);
            std::ifstream control(dir + "/cgroup.subtree_control");
            std::string word;
            while (control >> word)
                if (word == controller() && ::access(dir.c_str(), W_OK) == 0) {
                    v2_ = true;
                    return dir;
                }
        }
        return std::nullopt;
    }

    bool write(const std::string& file, const std::string& text) const {
        std::ofstream out(path_ + "/" + file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }

    bool set_limit(std::int64_t limit) {
        const std::string value = std::to_string(limit);
        if (kind_ == Kind::Pids) return write("pids.max", value);
        if (v2_) return write("memory.max", value) && (write("memory.swap.max", "0") || true);
        if (!write("memory.limit_in_bytes", value)) return false;
        // Where swap is accounted, none beyond the limit.
        if (std::filesystem::exists(path_ + "/memory.memsw.limit_in_bytes")) write("memory.memsw.limit_in_bytes", value);
        return true;
    }

    // Ends what is left inside, then removes the cgroup once it is empty.
    void remove() {
        if (path_.empty()) return;
        for (int round = 0; round < 2000; ++round) {
            std::ifstream procs(path_ + "/cgroup.procs");
            bool any = false;
            for (pid_t pid; procs >> pid;) {
                ::kill(pid, SIGKILL);
                any = true;
            }
            if (!any && ::rmdir(path_.c_str()) == 0) break;
            if (!any && errno != EBUSY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        path_.clear();
    }

    Kind kind_;
    bool v2_ = false;
    std::string path_;
    std::string why_;
};

}  // namespace vgf::testing_support
