// The temporary folders of the tools a server runs as child programs. The
// server has a folder of its own (vgf-tools-XXXXXX, mode 0700, under the
// system temporary folder) holding one folder per tool: the tool's TMPDIR and
// the place of its run folders (confine::kRunsVariable). A tool's folder is
// removed once the tool has ended, however it ended, by a thread of its own:
// what confined code left there (tens of thousands of entries, links among
// them) is removed without following a link and never holds up the next tool.
//
// The server's folder is marked alive by a lock on its file "lock" while the
// object lives. A new object first removes the folders of its kind in the same
// place that belong to this user and whose lock is free: those of a server
// that was killed, once it has ended (SIGKILL) every process of this user
// whose environment names one of them (what those servers' tools left
// running). Nothing else there is touched.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vgf::tool_folders {

inline constexpr const char* kPrefix = "vgf-tools-";

class Folders {
public:
    // In `base`; the system temporary folder when empty. OSError when the
    // folder cannot be made.
    explicit Folders(const std::string& base = "");
    // finish()
    ~Folders();
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    const std::string& path() const { return path_; }
    // A fresh private folder for one tool. OSError when it cannot be made.
    std::string make();
    // Removes `folder` (one of make()'s) in the background; at once once finished.
    void remove(const std::string& folder);
    // Waits until all that was handed over is gone, then removes this
    // object's own folder and lets its lock go.
    void finish();

private:
    void work();

    std::string path_;
    int lock_ = -1;
    unsigned made_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool finishing_ = false;
    bool finished_ = false;
    std::thread remover_;
};

}  // namespace vgf::tool_folders
