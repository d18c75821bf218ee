// A layer's run state, installed as that layer's current state for its
// lifetime. A run (or a test) makes the state objects it needs; the code of the
// layer reaches them through T::current(). A new object hides the one before
// it and puts it back when it ends. Objects that end out of order leave the
// chain whole: the current object is always the newest one still alive.
// The current object is the process's, not the thread's: tool threads see it.
#pragma once

#include <atomic>
#include <mutex>

namespace vgf {

// Holds `self` as the current T from construction to destruction; put it last
// among T's members so that T is whole while it is current.
template <class T>
class ScopedCurrent {
public:
    explicit ScopedCurrent(T* self) : self_(self) {
        std::lock_guard lock(chain_mutex());
        below_ = newest();
        if (below_) below_->above_ = this;
        newest() = this;
        slot().store(self_);
    }
    ~ScopedCurrent() {
        std::lock_guard lock(chain_mutex());
        if (below_) below_->above_ = above_;
        if (above_) {
            above_->below_ = below_;  // still hidden: the current one stays
        } else {
            newest() = below_;
            slot().store(below_ ? below_->self_ : nullptr);
        }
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
    static ScopedCurrent*& newest() {
        static ScopedCurrent* n = nullptr;
        return n;
    }
    static std::mutex& chain_mutex() {
        static std::mutex m;
        return m;
    }
    T* self_;
    ScopedCurrent* below_ = nullptr;  // the one this hides
    ScopedCurrent* above_ = nullptr;  // the one that hides this
};

}  // namespace vgf
