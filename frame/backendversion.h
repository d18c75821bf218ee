// The engine's own version number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/tool.h"

namespace vgf::backendversion {

inline constexpr double VERSION = 0.991;
inline constexpr const char* ABOUT = "Syntaria(tm) engine for Veltrane Grid Forge";

// (major, first minor digit, rest of the minor part) of a decimal version.
std::array<int64_t, 3> totriple(double versionasfloat);
std::array<int64_t, 3> totriple(std::string_view versionastext);
// first + second / 10.0 + third / 100.0; needs at least three elements.
double tofloat(const std::vector<double>& versionastriple);

// Start form: prints VERSION.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::backendversion
