// Whole-file reads and writes with the OSError of the failure.
#pragma once

#include <string>
#include <string_view>

namespace vgf {

// The whole content of a file; the OSError subclass of the failure otherwise.
std::string read_file_contents(const std::string& path);

// Creates or empties `path` and writes `bytes` to it (mode 0666 less the umask).
void write_file_contents(const std::string& path, std::string_view bytes);

// Writes `bytes` to a temporary file beside `path` and renames it into place, so
// `path` holds either its old content or the new one, never a part. Mode 0644.
void replace_file_contents(const std::string& path, std::string_view bytes);

}  // namespace vgf
