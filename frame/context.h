// A layer's run state, installed as that layer's current state for its
// lifetime. A run (or a test) makes the state objects it needs; the code of the
// layer reaches them through T::current(). A new object hides the one before
// it and puts it back when it ends, so objects nest and end in reverse order.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/tool.h"

namespace vgf {

// Holds `self` as the current T from construction to destruction; put it last
// among T's members so that T is whole while it is current.
template <class T>
class ScopedCurrent {
public:
    explicit ScopedCurrent(T* self) : self_(self), previous_(slot().exchange(self)) {}
    ~ScopedCurrent() {
        T* expected = self_;
        slot().compare_exchange_strong(expected, previous_);
    }
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

    // The installed T, or nullptr.
    static T* installed() { return slot().load(); }

    // The installed T; without one, a T made for the process on first use
    // (programs and tests that make no state of their own). That one is never
    // destroyed, so nothing it holds is released while the process ends.
    static T& current() {
        if (T* t = installed()) return *t;
        static T* fallback = new T;
        return *fallback;
    }

private:
    static std::atomic<T*>& slot() {
        static std::atomic<T*> s{nullptr};
        return s;
    }
    T* self_;
    T* previous_;
};

// The program's tools by command name.
class ToolRegistry {
public:
    void set(const std::string& name, ToolRun run);
    // Puts `run` under `name` (removes the name when absent); returns what it held.
    std::optional<ToolRun> exchange(const std::string& name, std::optional<ToolRun> run);
    // nullptr when no tool has that name.
    const ToolRun* find(const std::string& name);
    // A copy of the tool's run, absent when no tool has that name.
    std::optional<ToolRun> copy(const std::string& name);
    std::vector<std::string> names();

private:
    std::mutex mutex_;
    std::map<std::string, ToolRun> tools_;
};

// The program runtime's state of one run.
class FrameContext {
public:
    FrameContext() = default;
    FrameContext(const FrameContext&) = delete;
    FrameContext& operator=(const FrameContext&) = delete;

    static FrameContext& current() { return ScopedCurrent<FrameContext>::current(); }

    ToolRegistry tools;
    // The process's start name (argument zero), which tools name in their log lines.
    std::string program_name = "veltrane";
    // Set once the missing version file has been warned about.
    std::atomic<bool> version_file_warned{false};

private:
    ScopedCurrent<FrameContext> installed_{this};
};

}  // namespace vgf
