// Console text codes of the driver's help and messages.
#pragma once

namespace vgf::driver {

inline constexpr const char* BOLD = "\x1b[01;1m";
inline constexpr const char* BLA = "\x1b[01;30m";
inline constexpr const char* BLU = "\x1b[01;34m";
inline constexpr const char* NOC = "\x1b[0m";

}  // namespace vgf::driver
