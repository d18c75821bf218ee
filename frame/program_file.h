// Where this program's own files are: found from the program file itself,
// however the program was started (directly, or as `ld.so PROGRAM`, where the
// kernel's /proc/self/exe names the dynamic loader).
#pragma once

#include <string>

namespace vgf {

// The running program's file: the file mapped where this function's code lies,
// else /proc/self/exe; "" when neither is known.
std::string program_file();

}  // namespace vgf
