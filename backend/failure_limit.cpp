#include "backend/failure_limit.h"

#include <algorithm>

namespace vgf {

namespace {

// Upkeep and evictions done by one failure at most: each failure adds at most
// one key, so a few steps keep up with any flood.
constexpr int kSteps = 4;

}  // namespace

int64_t FailureLimit::held_for(const std::string& key, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end() || it->second.held_until <= now) return 0;
    return std::chrono::ceil<std::chrono::seconds>(it->second.held_until - now).count();
}

int FailureLimit::fail(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    tidy(now);
    auto [it, fresh] = table_.try_emplace(key);
    if (!fresh) unlink(it);
    Failures& f = it->second;
    if (f.count > 0 && now - f.last > rules_.memory) f = Failures{};
    ++f.count;
    f.last = now;
    if (f.count >= rules_.free) {
        const int doublings = std::min(f.count - rules_.free, 20);
        f.held_until = now + std::min<std::chrono::seconds>(rules_.first_wait * (int64_t{1} << doublings),
                                                            rules_.longest_wait);
    }
    f.held = f.held_until > now;
    const int count = f.count;
    link(it);
    for (int i = 0; i < kSteps && table_.size() > rules_.most_keys && !quiet_.empty(); ++i) {
        auto quietest = table_.find(*quiet_.begin()->second);
        quiet_.erase(quiet_.begin());
        table_.erase(quietest);
    }
    return count;
}

void FailureLimit::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) return;
    unlink(it);
    table_.erase(it);
}

std::size_t FailureLimit::size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

void FailureLimit::unlink(Table::iterator it) {
    const Failures& f = it->second;
    if (f.held)
        held_.erase({f.held_until, &it->first});
    else
        quiet_.erase({f.last, &it->first});
}

void FailureLimit::link(Table::iterator it) {
    const Failures& f = it->second;
    if (f.held)
        held_.insert({f.held_until, &it->first});
    else
        quiet_.insert({f.last, &it->first});
}

void FailureLimit::tidy(Clock::time_point now) {
    for (int i = 0; i < kSteps && !held_.empty() && held_.begin()->first <= now; ++i) {
        auto it = table_.find(*held_.begin()->second);
        held_.erase(held_.begin());
        it->second.held = false;
        link(it);
    }
    for (int i = 0; i < kSteps && !quiet_.empty() && now - quiet_.begin()->first > rules_.memory; ++i) {
        auto it = table_.find(*quiet_.begin()->second);
        quiet_.erase(quiet_.begin());
        table_.erase(it);
    }
}

}  // namespace vgf
