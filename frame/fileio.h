// Whole-file reads and writes with the OSError of the failure.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vgf {

// Whether the path names something / a regular file, links followed; false
// when it cannot be looked at.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);

// Whether a read follows a symbolic link at the path's last component.
enum class Links { follow, refuse };

// The whole content of a file; the OSError subclass of the failure otherwise
// (ELOOP for a link that is refused).
std::string read_file_contents(const std::string& path, Links links = Links::follow);

// Creates or empties `path` and writes `bytes` to it (`mode` less the umask
// when the file is new).
void write_file_contents(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Writes `bytes` to a temporary file beside `path` and renames it into place, so
// `path` holds either its old content or the new one, never a part; the file
// never has another mode than `mode`.
void replace_file_contents(const std::string& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace vgf
