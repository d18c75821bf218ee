/*
 * Opens the network shared library on first demand and hands every caller the same implementation
 * object. library() holds a lock while open_library() loads the file that library_path() names and
 * calls its entry point. A failed open throws before the pointer is stored, so the next call tries
 * again.
 */
#include "state/network_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "frame/errors.h"
#include "pycompat/logging.h"

namespace vgf::network {

namespace {

using Factory = NetworkLibrary* (*)();

// The link names the running executable, so the result does not depend on the current folder
// unless the link cannot be read.
std::string program_folder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

NetworkLibrary* open_library() {
    const std::string path = library_path();
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message once read, so it is called a single time and the result
        // kept.
        const char* why = dlerror();
        // The loader's reason names the file.
        throw ImportError(std::string("cannot load the network library: ") + (why ? why : path));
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

NetworkLibrary& library() {
    static std::mutex mutex;
    static NetworkLibrary* opened = nullptr;
    std::lock_guard lock(mutex);
    if (!opened) opened = open_library();
    return *opened;
}

}  // namespace vgf::network
