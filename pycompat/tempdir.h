// The host's temporary folder rule (tempfile.gettempdir): the first candidate
// that is a folder in which a file can be created.
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include "pycompat/pyerrors.h"

namespace vgf {

// No candidate folder could take a file. The host raises FileNotFoundError.
class NoTempFolderError : public OSError {
public:
    explicit NoTempFolderError(std::vector<std::string> tried,
                               std::source_location where = std::source_location::current());
    // The candidates as they were given, in order.
    const std::vector<std::string>& tried() const noexcept { return tried_; }

private:
    std::vector<std::string> tried_;
};

// The candidates in the host's order: TMPDIR, TEMP and TMP (when set and not
// empty), /tmp, /var/tmp, /usr/tmp, then the current folder ("." when it has
// no name).
std::vector<std::string> temp_folder_candidates();

// The first of `candidates` (made absolute and normalized, "." excepted) in
// which a file can be created exclusively, written and removed, tried as the
// host does (a few names each). NoTempFolderError naming the candidates when
// none can.
std::string first_usable_folder(const std::vector<std::string>& candidates);

// first_usable_folder(temp_folder_candidates()), found anew on each call.
std::string gettempdir();

}  // namespace vgf
