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

int FailureLimit::fail(const std::string& key, Clock::time_point now, const std::string& account) {
    std::lock_guard lock(mutex_);
    tidy(now);
    auto [it, fresh] = table_.try_emplace(key);
    Failures& f = it->second;
    if (!fresh)
        unlink(it);
    else if (!account.empty() && kept_of_[account] < rules_.kept_per_account) {
        f.account = account;
        ++kept_of_[account];
        ++kept_count_;
    }
    if (f.count > 0 && now - f.last > rules_.memory) {
        f.count = 0;
        f.held_until = {};
    }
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
    for (int i = 0; i < kSteps && table_.size() - kept_count_ > rules_.most_keys && !quiet_.empty(); ++i) {
        auto quietest = table_.find(*quiet_.begin()->second);
        quiet_.erase(quiet_.begin());
        erase(quietest);
    }
    return count;
}

void FailureLimit::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) return;
    unlink(it);
    erase(it);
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
        (f.account.empty() ? quiet_ : kept_).erase({f.last, &it->first});
}

void FailureLimit::link(Table::iterator it) {
    const Failures& f = it->second;
    if (f.held)
        held_.insert({f.held_until, &it->first});
    else
        (f.account.empty() ? quiet_ : kept_).insert({f.last, &it->first});
}

void FailureLimit::erase(Table::iterator it) {
    if (const std::string& account = it->second.account; !account.empty()) {
        --kept_count_;
        if (auto n = kept_of_.find(account); --n->second == 0) kept_of_.erase(n);
    }
    table_.erase(it);
}

void FailureLimit::tidy(Clock::time_point now) {
    for (int i = 0; i < kSteps && !held_.empty() && held_.begin()->first <= now; ++i) {
        auto it = table_.find(*held_.begin()->second);
        held_.erase(held_.begin());
        it->second.held = false;
        link(it);
    }
    for (auto* order : {&quiet_, &kept_})
        for (int i = 0; i < kSteps && !order->empty() && now - order->begin()->first > rules_.memory; ++i) {
            auto it = table_.find(*order->begin()->second);
            order->erase(order->begin());
            erase(it);
        }
}

}  // namespace vgf
