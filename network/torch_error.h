// LibTorch's errors as the program's own: c10::Error::what() carries a C++
// backtrace of some 25 frames, which has no place in a tool's one-line error.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <c10/util/Exception.h>

namespace vgf::network {

// Where the full texts of LibTorch's errors go. Unless set, the "network"
// logger at DEBUG; a program that opens the library as a shared library sets
// its own log here (the library's copy of the logging is not the program's).
void set_debug_log(std::function<void(const std::string&)> log);

// RuntimeError with LibTorch's message alone (MemoryError when its CPU
// allocator found no memory); the full text, backtrace included, goes to the
// debug log.
[[noreturn]] void throw_torch_error(const c10::Error& e);

// Runs `f`, passing a LibTorch error on as throw_torch_error does.
template <class F>
decltype(auto) torch_call(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const c10::Error& e) {
        throw_torch_error(e);
    }
}

}  // namespace vgf::network
