#include "frame/program_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace vgf {

namespace {

// The file named in /proc/self/maps for the mapping that holds `address`; ""
// when none does or the file is gone. The kernel writes a line end in a name
// as \012.
std::string mapped_file(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintmax_t start = 0, end = 0;
        int name_at = -1;
        if (std::sscanf(line.c_str(), "%" SCNxMAX "-%" SCNxMAX " %*s %*s %*s %*s %n", &start, &end, &name_at) < 2 ||
            address < start || address >= end)
            continue;
        if (name_at < 0 || line[name_at] != '/') return {};
        std::string name;
        for (std::size_t i = name_at; i < line.size(); ++i) {
            if (line.compare(i, 4, "\\012") == 0) {
                name += '\n';
                i += 3;
            } else {
                name += line[i];
            }
        }
        std::error_code ec;
        return std::filesystem::is_regular_file(name, ec) ? name : std::string();
    }
    return {};
}

}  // namespace

std::string program_file() {
    if (std::string mapped = mapped_file(reinterpret_cast<std::uintptr_t>(&program_file)); !mapped.empty())
        return mapped;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

}  // namespace vgf
