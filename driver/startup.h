// The run's start: the time stamp taken when the driver loads, the run's
// temporary file names made from it, and the start-up that prepares the host
// before main runs.
#pragma once

#include <string>

namespace vgf::driver {

// Local time of day when the driver loaded, as 12 digits (HHMMSSffffff).
const std::string& timestamp();
// "clean" + timestamp + ".csv": the run's clean file, in the current folder.
const std::string& cleanfile();
// "stub" + timestamp + ".py": the run's validation stub, in the current folder.
const std::string& stubfile();

// The 12-digit stamp of a time of day (hours 0-23, microseconds 0-999999).
std::string format_timestamp(int hour, int minute, int second, int microsecond);

inline constexpr const char* PYTHON3_WARNING =
    "Warning: We recommend to have Python3 installed and in your path.";
inline constexpr const char* PACKED_LAYOUT_ERROR =
    "Internal error. Please make sure the current directory exists and is writeable. Exiting!";

// Driver start-up, run once by main before anything else: queries the module
// search path of the configured interpreter (warning when that fails) and, when the
// program path contains ".staticx", lays out the packed package folder.
void startup(const std::string& program_path);

// The packed single-file layout: makes the folder "syntaria" beside the program
// (which must not exist yet) and copies the packed units present there into it.
// Ends the run through critical -42 when that fails.
void layout_packed_folder(const std::string& program_path);

}  // namespace vgf::driver
