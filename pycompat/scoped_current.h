// A layer's run state, installed as that layer's current state for its
// lifetime. A run (or a test) makes the state objects it needs; the code of the
// layer reaches them through T::current(). A new object hides the one before
// it and puts it back when it ends, so objects nest and end in reverse order.
// The current object is the process's, not the thread's: tool threads see it.
#pragma once

#include <atomic>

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

}  // namespace vgf
