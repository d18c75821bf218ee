#include "engine/network_library.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <mutex>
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

// The loader maps every library it opens; under an address-space limit a
// mapping it could not make is memory running out, not a missing library.
bool out_of_address_space(const std::string& reason) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    for (const char* text : {"failed to map segment", "cannot map zero-fill pages", "Cannot allocate memory"})
        if (reason.find(text) != std::string::npos) return true;
    return false;
}

NetworkLibrary* open_library() {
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
