/*
 * Records the regular files below a folder by size, inode and modification time, and compares an
 * earlier record with a new one to delete what was added or changed. Folder sizes come from the
 * same walk.
 */
#include "backend/folder_quota.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vgf::folder_quota {

namespace fs = std::filesystem;

Snapshot snapshot(const std::string& folder) {
    Snapshot files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        const std::string path = it->path().string();
        // lstat reports a link itself, so links are skipped and their targets add nothing.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files[path] = Seen{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return files;
}

std::uint64_t total_bytes(const Snapshot& files) {
    std::uint64_t total = 0;
    for (const auto& [path, seen] : files) total += seen.size;
    return total;
}

std::uint64_t folder_bytes(const std::string& folder) { return total_bytes(snapshot(folder)); }

void remove_written_since(const std::string& folder, const Snapshot& before) {
    for (const auto& [path, seen] : snapshot(folder)) {
        const auto it = before.find(path);
        // A file that was overwritten is deleted too, its former content not restored; directories
        // stay.
        if (it == before.end() || !(it->second == seen)) ::unlink(path.c_str());
    }
}

}  // namespace vgf::folder_quota
