/*
 * Counts failures per key and turns them into holds that grow. The private helpers take no lock,
 * so they run only while a public method holds mutex_. A failure does some upkeep, takes its entry
 * out of the ordered sets, changes it, links it back and last evicts quiet keys past the cap. The
 * sets point at key strings owned by table_, so an entry leaves its set before its node is erased.
 */
#include "backend/failure_limit.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/fileio.h"
#include "pycompat/pyerrors.h"
#include "frame/out_of_memory.h"

namespace vgf {

namespace {

// Upkeep and evictions done by one failure at most: each failure adds at most
// one key, so a few steps keep up with any flood.
constexpr int kSteps = 4;

}  // namespace

FailureLimit::FailureLimit(Rules rules) : rules_(rules) {
    if (rules_.spill_counters > 0) system_random_bytes(hash_key_.data(), hash_key_.size());
}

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
    // The set entry is found by its old times, so it goes before last or held_until changes. Only
    // a fresh key can join an account's share.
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
    // A fresh key starts at 0, so a spilled count of 7 makes this failure the eighth.
    f.count = std::max(f.count, spilled_count(key, now)) + 1;
    f.last = now;
    if (f.count >= rules_.free) {
        // With free at 5 and a first wait of 1s, the fifth failure holds 1s, the eighth 8s, and
        // the fifteenth 1024s cut to a longest wait of 900s. The cap of 20 bounds the shift.
        const int doublings = std::min(f.count - rules_.free, 20);
        f.held_until = now + std::min<std::chrono::seconds>(rules_.first_wait * (int64_t{1} << doublings),
                                                            rules_.longest_wait);
    }
    f.held = f.held_until > now;
    // Copied because the loop below may erase this very entry, which leaves f dangling.
    const int count = f.count;
    link(it);
    // Held keys count towards the size but only quiet_ is drained, so the table can stay over the
    // cap.
    for (int i = 0; i < kSteps && table_.size() - kept_count_ > rules_.most_keys && !quiet_.empty(); ++i) {
        auto quietest = table_.find(*quiet_.begin()->second);
        quiet_.erase(quiet_.begin());
        spill(quietest, now);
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
        // Filed by its last failure, so the key takes its place by age, not by when the hold
        // ended.
        link(it);
    }
    for (auto* order : {&quiet_, &kept_})
        for (int i = 0; i < kSteps && !order->empty() && now - order->begin()->first > rules_.memory; ++i) {
            auto it = table_.find(*order->begin()->second);
            order->erase(order->begin());
            erase(it);
        }
}

std::array<std::size_t, FailureLimit::kSpillRows> FailureLimit::counters_of(const std::string& key) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), hash_key_.data(), static_cast<int>(hash_key_.size()),
              reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest, &n))
        out_of_memory::throw_library_failure("HMAC-SHA-256 failed");
    std::array<std::size_t, kSpillRows> at{};
    for (std::size_t row = 0; row < at.size(); ++row) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, digest + 8 * row, sizeof bits);
        // Needs spill_counters above 0. The 32-byte digest gives each of the 4 rows its own 8
        // bytes; with 4096 counters, row 2 spans 8192 to 12287.
        at[row] = row * rules_.spill_counters + bits % rules_.spill_counters;
    }
    return at;
}

int FailureLimit::spilled_count(const std::string& key, Clock::time_point now) const {
    if (spilled_.empty()) return 0;
    int lowest = std::numeric_limits<int>::max();
    for (std::size_t at : counters_of(key)) {
        const Counter& c = spilled_[at];
        // Sharing a counter can only raise it, so the lowest is the closest: 7, 3, 9 and 3 give 3.
        lowest = std::min(lowest, now - c.last > rules_.memory ? 0 : c.count);
    }
    return lowest;
}

void FailureLimit::spill(Table::iterator it, Clock::time_point now) {
    const Failures& f = it->second;
    if (rules_.spill_counters == 0 || now - f.last > rules_.memory) return;
    if (spilled_.empty()) spilled_.resize(kSpillRows * rules_.spill_counters);
    for (std::size_t at : counters_of(it->first)) {
        Counter& c = spilled_[at];
        if (now - c.last > rules_.memory) c.count = 0;
        // The highest count, not a sum: taking 4 and then 3 leaves 4.
        c.count = std::max(c.count, f.count);
        c.last = std::max(c.last, f.last);
    }
}

}  // namespace vgf
