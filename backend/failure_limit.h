// Failures counted per key (an e-mail, a client address): past a few of them
// the key is held back for a wait that doubles with each further failure, up
// to a longest wait. A key quiet for long enough starts afresh. A failure costs
// a few ordered-set steps whatever the table holds: keys are kept in the order
// of their last failure (the held ones in the order their holds end), so quiet
// ones are found at once. Past `most_keys` the quietest keys that hold nothing
// back go first; a held key is never dropped, nor a key kept for an account
// (up to `kept_per_account` of them per account), which goes only when quiet
// past memory. Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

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
        // Keys kept at most, besides those of accounts, unless more are held
        // back at once.
        std::size_t most_keys = 50000;
        // Keys of one account never dropped for room.
        std::size_t kept_per_account = 0;
    };

    explicit FailureLimit(Rules rules) : rules_(rules) {}

    // Seconds, rounded up, that `key` is still held back at `now`; 0: it is not.
    int64_t held_for(const std::string& key, Clock::time_point now) const;

    // Counts a failure of `key` at `now`; its count. A key first counted for
    // a non-empty `account` that has fewer than kept_per_account keys is one of
    // its kept keys.
    int fail(const std::string& key, Clock::time_point now, const std::string& account = {});

    // Forgets the failures of `key`.
    void forget(const std::string& key);

    // Keys kept.
    std::size_t size() const;

private:
    struct Failures {
        int count = 0;
        Clock::time_point last{};
        Clock::time_point held_until{};
        bool held = false;  // in held_ (else in quiet_ or kept_)
        std::string account;  // kept for it, when not empty
    };
    // A key by a time; the key is the table's own (its node never moves).
    using Entry = std::pair<Clock::time_point, const std::string*>;
    struct EntryOrder {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        }
    };
    using Table = std::unordered_map<std::string, Failures>;

    // Takes `it` out of the order it is in.
    void unlink(Table::iterator it);
    // Drops `it`, which is in no order.
    void erase(Table::iterator it);
    // Puts `it` in the order its state says.
    void link(Table::iterator it);
    // A few steps of upkeep at `now`: ended holds back among the quiet keys,
    // keys quiet past memory dropped.
    void tidy(Clock::time_point now);

    Rules rules_;
    mutable std::mutex mutex_;
    Table table_;
    std::set<Entry, EntryOrder> quiet_;  // keys holding nothing back, by last failure
    std::set<Entry, EntryOrder> kept_;   // accounts' keys holding nothing back, by last failure
    std::set<Entry, EntryOrder> held_;   // held keys, by the end of their hold
    std::unordered_map<std::string, std::size_t> kept_of_;  // kept keys per account
    std::size_t kept_count_ = 0;
};

}  // namespace vgf
