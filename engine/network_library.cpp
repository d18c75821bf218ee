#include "engine/network_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "frame/errors.h"
#include "frame/program_file.h"
#include "pycompat/logging.h"

namespace vgf::network {

namespace {

using Factory = NetworkLibrary* (*)();

std::string program_folder() {
    const std::string self = program_file();
    return self.empty() ? std::string(".") : std::filesystem::path(self).parent_path().string();
}

// The address-space limit; 0 when there is none.
std::uint64_t address_space_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limit.rlim_cur;
}

// The loader maps every library it opens; under an address-space limit a
// mapping it could not make is memory running out, not a missing library.
bool out_of_address_space(const std::string& reason) {
    if (address_space_limit() == 0) return false;
    for (const char* text : {"failed to map segment", "cannot map zero-fill pages", "Cannot allocate memory"})
        if (reason.find(text) != std::string::npos) return true;
    return false;
}

// Bytes of address space the loadable segments of the ELF file at `path` take
// once mapped (the loader reserves their whole span); 0 when it cannot be read.
std::uint64_t mapped_span(const std::string& path) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || !in.seekg(static_cast<std::streamoff>(header.e_phoff)))
        return 0;
    std::uint64_t low = UINT64_MAX, high = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return 0;
        if (segment.p_type != PT_LOAD) continue;
        low = std::min(low, segment.p_vaddr & ~(page - 1));
        high = std::max(high, (segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1));
    }
    return high > low ? high - low : 0;
}

// The files this process has mapped.
std::set<std::string> mapped_files() {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find(" /");
        if (slash != std::string::npos) files.insert(line.substr(slash + 1));
    }
    return files;
}

// What the libraries' constructors allocate while the library is opened.
constexpr std::uint64_t kConstructorBytes = std::uint64_t{64} << 20;

std::uint64_t megabytes(std::uint64_t bytes) { return (bytes + (std::uint64_t{1} << 20) - 1) >> 20; }

}  // namespace

std::uint64_t address_space_used() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t room_to_open() {
    const std::string path = library_path();
    std::ifstream list(path + ".libs");
    if (!list) return 0;
    const std::set<std::string> mapped = mapped_files();
    std::error_code ec;
    if (mapped.count(std::filesystem::canonical(path, ec).string())) return 0;
    std::uint64_t need = kConstructorBytes + mapped_span(path);
    for (std::string file; std::getline(list, file);) {
        const std::string real = std::filesystem::canonical(file, ec).string();
        if (!ec && !mapped.count(real)) need += mapped_span(real);
    }
    return need;
}

namespace {

// Under an address-space limit the loader maps the library and what it needs,
// then runs their constructors; some of those end the process when an
// allocation fails (the loader itself for thread-local data, GLib). A load
// that would not fit is memory running out before it starts.
void check_room_to_open() {
    const std::uint64_t limit = address_space_limit();
    if (limit == 0) return;
    const std::uint64_t need = room_to_open();
    const std::uint64_t used = address_space_used();
    if (used + need <= limit) return;
    std::ostringstream reason;
    reason << "cannot load the network library: it needs " << megabytes(need) << " MB of address space and "
           << (used < limit ? (limit - used) >> 20 : 0) << " MB are left under the limit of " << (limit >> 20)
           << " MB";
    throw MemoryError(reason.str());
}

NetworkLibrary* open_library() {
    check_room_to_open();
    const std::string path = library_path();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // The loader's reason names the file.
        const std::string reason = std::string("cannot load the network library: ") + (why ? why : path);
        if (out_of_address_space(reason)) throw MemoryError(reason);
        throw ImportError(reason);
    }
    auto factory = reinterpret_cast<Factory>(dlsym(handle, "vgf_network_library"));
    NetworkLibrary* library = factory ? factory() : nullptr;
    if (!library) {
        dlclose(handle);
        throw ImportError("the network library " + path + " has no entry point vgf_network_library");
    }
    library->set_debug_log([](const std::string& text) { logging::get_logger("network").debug(text); });
    return library;  // never closed: the library lives as long as the process
}

}  // namespace

std::string library_path() {
    return (std::filesystem::path(program_folder()) / VGF_NETWORK_LIBRARY).lexically_normal().string();
}

namespace {

// The opened library and the background load that may be under way.
struct Loader {
    std::mutex mutex;
    NetworkLibrary* opened = nullptr;
    std::thread preload;
    NetworkLibrary* preloaded = nullptr;  // written by the preload thread only
    std::atomic<bool> preload_done{false};
    ~Loader() {
        if (preload.joinable()) preload.join();
    }
};

Loader& loader() {
    static Loader l;
    return l;
}

}  // namespace

NetworkLibrary& library() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    if (l.preload.joinable()) {
        l.preload.join();
        l.opened = l.preloaded;
    }
    if (!l.opened) l.opened = open_library();
    return *l.opened;
}

void preload_library() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    if (l.opened || l.preload.joinable()) return;
    // Under an address-space limit the room checked before the load must stay
    // free while it runs, and the run's threads take room as they start (a
    // malloc arena each): the library is opened now, before them.
    if (address_space_limit() != 0) {
        try {
            l.opened = open_library();
        } catch (const std::exception&) {
            // library() loads again and reports the failure where it is needed.
        }
        return;
    }
    try {
        l.preload = std::thread([&l] {
            try {
                l.preloaded = open_library();
            } catch (const std::exception&) {
                // library() loads again and reports the failure where it is needed.
            }
            l.preload_done.store(true);
        });
    } catch (const std::system_error&) {
        // No thread to spare: library() loads it where it is needed.
    }
}

bool unused_load_running() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    return l.preload.joinable() && !l.preload_done.load();
}

}  // namespace vgf::network
