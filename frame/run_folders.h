// Private folders a process makes in the temporary folder, locked (flock on
// the folder itself) for its life: a process that the kernel ended (memory,
// a processor-time limit, SIGKILL) cannot remove them, so the next one that
// looks removes those whose lock is free. A folder has its name only once it
// is locked, so no one sees it free while its maker lives.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vgf::run_folders {

// The names of a run's folders in the temporary folder.
inline constexpr const char* kIntakePrefix = "vgf-run-";
inline constexpr const char* kWorkPrefix = "vgf-work-";
inline constexpr const char* kPackPrefix = "vgf-pack-";
inline constexpr const char* kBiasPrefix = "vgf-bias-";
inline constexpr const char* kEstimatePrefix = "vgf-estimate-";
inline constexpr const char* kTempPrefix = "vgf-temp-";
inline const std::vector<std::string> kRunPrefixes{kIntakePrefix, kWorkPrefix,     kPackPrefix,
                                                   kBiasPrefix,   kEstimatePrefix, kTempPrefix};
// The file that marks a folder kept for debugging, which no later run removes.
inline constexpr const char* kKeptMark = ".vgf-kept";

// A fresh private folder (mode 0700) `base`/`prefix` and six random
// characters, locked; the run's watcher (frame/run_watch.h) is told of it.
// OSError when it cannot be made.
std::string make(const std::string& base, const std::string& prefix);
// Lets the lock of a folder of make() go, once it is removed.
void release(const std::string& path);
// The folder stays (debugging keeps it): marked so that no later run takes
// it for abandoned.
void keep(const std::string& path);

// The folders in `base` named with one of `prefixes` that belong to this
// user, are private to it, hold no file system of their own and for which
// `take(folder)` (their open descriptor) holds.
std::vector<std::string> own_private_folders(const std::string& base, const std::vector<std::string>& prefixes,
                                             const std::function<bool(int folder)>& take);

// The folders in `base` named with one of `prefixes` that belong to this
// user, are private to it, are not kept and whose lock is free: those of
// processes that have ended.
std::vector<std::string> abandoned(const std::string& base, const std::vector<std::string>& prefixes);
// Whether `path` is such a folder.
bool is_abandoned(const std::string& path);
// Removes what abandoned() finds (never following a link); failures are ignored.
void remove_abandoned(const std::string& base, const std::vector<std::string>& prefixes);

}  // namespace vgf::run_folders
