// How the drivers of predictor runs tell a failure at a limit of a confined
// run: the code's error shows it (the run's address space is its memory
// limit, each file and its folder hold its file limit), though nothing is
// over the limit once the error has been handled.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "frame/confine.h"
#include "frame/errors.h"

namespace vgf::run_limits {

// Python (3.9 and later) defining _limit(e): 'memory' or 'file' when e, or an
// exception it came from, is the failure of an allocation or of a write for
// want of room (a full /dev/shm has room of its own, not the folder's); else
// None.
inline constexpr const char* kLimitOf = R"PY(
import errno as _errno, os as _os


def _shm_full():
    try:
        st = _os.statvfs('/dev/shm')
    except OSError:
        return False
    return st.f_bavail == 0 or st.f_favail == 0


def _limit(e):
    seen = set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        if isinstance(e, MemoryError):
            return 'memory'
        if isinstance(e, OSError) and (e.errno in (_errno.EFBIG, _errno.EDQUOT) or
                                       (e.errno == _errno.ENOSPC and not _shm_full())):
            return 'file'
        e = e.__cause__ or e.__context__
    return None
)PY";

// Whether `limit` (as _limit gave it) ends the run: memory always, a file's
// room when confined (as raise_named throws).
inline bool ends_run(const confine::Setting& confinement, const nlohmann::ordered_json& limit) {
    return limit == "memory" || (confinement.enabled && limit == "file");
}

// Throws the limit's RuntimeError when a confined run's driver named one
// (`limit` as _limit gave it). Unconfined, the run's memory is the program's
// own (the limits it inherited): memory running out there is MemoryError.
// Nothing otherwise.
inline void raise_named(const confine::Setting& confinement, const nlohmann::ordered_json& limit) {
    if (!limit.is_string()) return;
    if (!confinement.enabled) {
        if (limit == "memory") throw MemoryError("the predictor ran out of memory");
        return;
    }
    if (limit == "memory") throw RuntimeError(confine::memory_limit_text(confinement));
    if (limit == "file") throw RuntimeError(confine::file_limit_text(confinement));
}

}  // namespace vgf::run_limits
