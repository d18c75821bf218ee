// Failures counted per key (an e-mail, a client address): past a few of them
// the key is held back for a wait that doubles with each further failure, up
// to a longest wait. A key quiet for long enough starts afresh. Safe to use
// from several threads at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vgf {

class FailureLimit {
public:
    using Clock = std::chrono::steady_clock;
    struct Rules {
        // Failures let through before the key is held back.
        int free = 5;
        std::chrono::seconds first_wait{1};
        std::chrono::seconds longest_wait{900};
        // How long a key keeps its count without a failure.
        std::chrono::seconds memory{3600};
    };

    explicit FailureLimit(Rules rules) : rules_(rules) {}

    // Seconds, rounded up, that `key` is still held back at `now`; 0: it is not.
    int64_t held_for(const std::string& key, Clock::time_point now) const {
        std::lock_guard lock(mutex_);
        auto it = table_.find(key);
        if (it == table_.end() || it->second.held_until <= now) return 0;
        return std::chrono::ceil<std::chrono::seconds>(it->second.held_until - now).count();
    }

    // Counts a failure of `key` at `now`; its count.
    int fail(const std::string& key, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        // Quiet keys go, so the table stays as small as the attack.
        if (table_.size() > 1000)
            std::erase_if(table_, [&](const auto& entry) {
                return now - entry.second.last > rules_.memory;
            });
        Failures& f = table_[key];
        if (f.count > 0 && now - f.last > rules_.memory) f = Failures{};
        ++f.count;
        f.last = now;
        if (f.count >= rules_.free) {
            const int doublings = std::min(f.count - rules_.free, 20);
            f.held_until = now + std::min<std::chrono::seconds>(
                                     rules_.first_wait * (int64_t{1} << doublings),
                                     rules_.longest_wait);
        }
        return f.count;
    }

    // Forgets the failures of `key`.
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        table_.erase(key);
    }

private:
    struct Failures {
        int count = 0;
        Clock::time_point last{};
        Clock::time_point held_until{};
    };
    Rules rules_;
    mutable std::mutex mutex_;
    std::map<std::string, Failures> table_;
};

}  // namespace vgf
