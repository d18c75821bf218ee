// Helpers shared by the fuzz targets: a private folder for code that reads
// paths, and a quiet, fresh log state for every input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/tempdir.h"

namespace vgf::fuzz {

// A folder of our own (mkdtemp: mode 0700, unpredictable name), removed when
// the process ends. It also becomes TMPDIR, so the side files of the code
// under test land in it.
inline const std::string& private_dir() {
    // Never destroyed: the removal at exit still needs the name.
    static const std::string* const dir = [] {
        std::string pattern = gettempdir() + "/vgf-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("TMPDIR", pattern.c_str(), 1);
        auto* name = new std::string(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(private_dir(), ec);
        });
        return name;
    }();
    return *dir;
}

inline std::string input_path(const std::string& name) { return private_dir() + "/" + name; }

inline void write_input(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) std::abort();
}

// While the object lives, log records of every level are dropped and the
// report document is a fresh one, so that no input depends on the ones before it.
struct QuietLogs {
    QuietLogs() { logging::root().set_level(logging::CRITICAL + 10); }
    logging::LoggingContext loggers;
    log::LogContext log;
};

// Stops the run with the finding when a round trip does not hold.
inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "round trip differs: %s\n", what);
    std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vgf::fuzz
