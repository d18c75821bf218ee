/*
 * Takes a decimal version apart into three integers, joins three numbers into one, and prints the
 * engine's version.
 */
#include "frame/backendversion.h"

#include "frame/errors.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::backendversion {

// Goes through the printed form, so the digits are those a reader sees: 0.991 is split as "0.991"
// into {0, 9, 91}.
std::array<int64_t, 3> totriple(double versionasfloat) { return totriple(py_repr(versionasfloat)); }

std::array<int64_t, 3> totriple(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos)
        throw ValueError("not enough values to unpack (expected 2, got 1)");
    std::string_view major = text.substr(0, dot);
    std::string_view minor = text.substr(dot + 1);
    // Anything from a second dot on is dropped: "1.25.7" keeps minor "25" and gives {1, 2, 5}.
    if (auto next = minor.find('.'); next != std::string_view::npos) minor = minor.substr(0, next);
    if (minor.empty()) throw IndexError("string index out of range");
    int64_t first = py_int(major);
    int64_t second = py_int(minor.substr(0, 1));
    // A single minor digit leaves nothing for the third part, so "1.5" gives {1, 5, 0}.
    int64_t third = minor.size() < 2 ? 0 : py_int(minor.substr(1));
    return {first, second, third};
}

double tofloat(const std::vector<double>& v) {
    if (v.size() < 3) throw IndexError("tuple index out of range");
    return v[0] + v[1] / 10.0 + v[2] / 100.0;
}

void run(const std::vector<std::string>&, ToolIO& io) { io.out << py_repr(VERSION) << '\n'; }

}  // namespace vgf::backendversion
