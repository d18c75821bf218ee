// A user's storage quota at the operation server: what a folder holds, and the
// files a tool wrote into it, so that a tool that passed the quota can be
// undone.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vgf::folder_quota {

// One regular file as it was seen.
struct Seen {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Seen&) const = default;
};
// The regular files below a folder (links not followed), by path.
using Snapshot = std::map<std::string, Seen>;

Snapshot snapshot(const std::string& folder);
std::uint64_t total_bytes(const Snapshot& files);
// Bytes in the regular files below `folder`; 0 when it does not exist.
std::uint64_t folder_bytes(const std::string& folder);
// Removes the files below `folder` that are not in `before` or changed since.
void remove_written_since(const std::string& folder, const Snapshot& before);

}  // namespace vgf::folder_quota
