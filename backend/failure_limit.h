// Failures counted per key (an e-mail, a client address): past a few of them
// the key is held back for a wait that doubles with each further failure, up
// to a longest wait. A key quiet for long enough starts afresh. A failure costs
// a few ordered-set steps whatever the table holds: keys are kept in the order
// of their last failure (the held ones in the order their holds end), so quiet
// ones are found at once. Past `most_keys` the quietest keys that hold nothing
// back go first; a held key is never dropped, nor a key kept for an account
// (up to `kept_per_account` of them per account), which goes only when quiet
// past memory. Safe to use from several threads at once.
//
// With `spill_counters`, what a key dropped for room had counted is not lost:
// it goes to a fixed table of counters (a few rows of them, each key at one
// counter per row, placed by a keyed hash whose key is random per table, so
// that no outsider can aim keys at one counter). A counter keeps the highest
// count of the keys it took until it is quiet past memory. Every failure of
// every key, kept or not, starts from at least the lowest count of its
// counters: so a dropped key goes on from where it was, just as a kept key
// does, and a flood that raises all of a key's counters makes that key's next
// failure count as many (it is held back sooner) rather than forgetting it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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
        // Counters per row of the table that keeps the counts of keys dropped
        // for room (made at the first one); 0: those counts are forgotten.
        std::size_t spill_counters = 0;
    };

    explicit FailureLimit(Rules rules);

    // Seconds, rounded up, that `key` is still held back at `now`; 0: it is not.
    int64_t held_for(const std::string& key, Clock::time_point now) const;

    // Counts a failure of `key` at `now`; its count. A key first counted for
    // a non-empty `account` that has fewer than kept_per_account keys is one of
    // its kept keys.
    int fail(const std::string& key, Clock::time_point now, const std::string& account = {});

    // Forgets the failures kept for `key` (what it left in the counters of
    // dropped keys stays until they are quiet past memory).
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
    // The counters of `key`, one per row.
    static constexpr std::size_t kSpillRows = 4;
    std::array<std::size_t, kSpillRows> counters_of(const std::string& key) const;
    // The lowest count of the counters of `key` at `now`; 0 without counters.
    int spilled_count(const std::string& key, Clock::time_point now) const;
    // Keeps the count of `it`, dropped for room at `now`, in its counters.
    void spill(Table::iterator it, Clock::time_point now);

    struct Counter {
        int count = 0;
        Clock::time_point last{};
    };

    Rules rules_;
    mutable std::mutex mutex_;
    Table table_;
    std::set<Entry, EntryOrder> quiet_;  // keys holding nothing back, by last failure
    std::set<Entry, EntryOrder> kept_;   // accounts' keys holding nothing back, by last failure
    std::set<Entry, EntryOrder> held_;   // held keys, by the end of their hold
    std::unordered_map<std::string, std::size_t> kept_of_;  // kept keys per account
    std::size_t kept_count_ = 0;
    std::vector<Counter> spilled_;  // rows of spill_counters, row after row
    std::array<unsigned char, 32> hash_key_{};
};

}  // namespace vgf
