// Profiles attribute ranking over the full grid of table sizes, writing the six
// profile tables into the working folder. Tables larger than half the machine's
// memory fail their run at once instead of being drawn.
#include <unistd.h>

#include <iostream>

#include "engine/selftest/profiler.h"
#include "pycompat/logging.h"

int main() {
    vgf::logging::tool_logging_setup();
    vgf::unit_tests::ProfileOptions options;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        options.memory_guard_bytes = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 2;
    vgf::unit_tests::rank_mem_and_time_profiler(std::cout, options);
    return 0;
}
