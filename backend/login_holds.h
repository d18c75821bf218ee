// The holds of the account service on failed logins (and on wrong old
// passwords of a password change, which are guessed alike).
//
// Failures are counted per e-mail from one client address, per address and
// per e-mail from anywhere. Past kFreeFailuresPerAccountAndAddress failures of
// one e-mail from one address, that e-mail from that address is held back;
// past kFreeFailuresPerAddress of one address, that address; past
// kFreeFailuresPerAccount of one e-mail from anywhere, that e-mail for at most
// kLongestAccountWait, but not from an address it logged in from. Each wait
// doubles with each further failure. The demo account, whose password is no
// secret, is held back only with its address.
//
// The counts against a registered account (its e-mail from anywhere, and from
// up to kKeptAddressesPerAccount addresses) are kept for their hour whatever
// else fails: their number is bounded by the users file, not by whoever sends
// failures. Only keys that name no account (addresses, unknown e-mails, and an
// account's further addresses) give way to a flood, the quietest first. What
// an e-mail's dropped keys had counted goes to the tables' fixed counters, and
// every e-mail's failures, registered or not, start from those: so a flood
// makes no answer tell a registered e-mail from an unknown one. Its cost is
// that e-mails whose counters a flood raised are held back sooner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/failure_limit.h"

namespace vgf::accountd {

inline constexpr int kFreeFailuresPerAccountAndAddress = 5;
inline constexpr int kFreeFailuresPerAddress = 20;
inline constexpr int kFreeFailuresPerAccount = 50;
inline constexpr std::chrono::seconds kFirstLoginWait{1};
inline constexpr std::chrono::seconds kLongestLoginWait{900};
inline constexpr std::chrono::seconds kLongestAccountWait{60};
// How long a quiet key keeps its count.
inline constexpr std::chrono::seconds kLoginFailureMemory{3600};
// Keys that name no account kept per table, past which the quietest go.
inline constexpr std::size_t kMostFailureKeys = 50000;
// Addresses whose failures against one registered account are kept.
inline constexpr std::size_t kKeptAddressesPerAccount = 64;
// Counters per row of the counts of e-mails' keys dropped for room.
inline constexpr std::size_t kSpillCounters = std::size_t{1} << 16;

class LoginHolds {
public:
    using Clock = FailureLimit::Clock;
    // Whose e-mail a login names.
    enum class Kind { demo, registered, unknown };

    // Seconds, rounded up, that a login of `email` from `peer` is still held
    // back at `now`; 0: it is not. `logged_in_from`: the account logged in from
    // `peer` before.
    int64_t held_for(const std::string& email, Kind kind, const std::string& peer, bool logged_in_from,
                     Clock::time_point now) const;

    // Counts a failure of `email` from `peer` at `now`; its counts, as a log
    // line's end says them.
    std::string fail(const std::string& email, Kind kind, const std::string& peer, Clock::time_point now);

    // A right login of `email` from `peer`: the failures of the pair go.
    void right_login(const std::string& email, const std::string& peer);

private:
    FailureLimit by_email_and_address_{{kFreeFailuresPerAccountAndAddress, kFirstLoginWait, kLongestLoginWait,
                                        kLoginFailureMemory, kMostFailureKeys, kKeptAddressesPerAccount,
                                        kSpillCounters}};
    FailureLimit by_address_{
        {kFreeFailuresPerAddress, kFirstLoginWait, kLongestLoginWait, kLoginFailureMemory, kMostFailureKeys, 0}};
    FailureLimit by_email_{
        {kFreeFailuresPerAccount, kFirstLoginWait, kLongestAccountWait, kLoginFailureMemory, kMostFailureKeys, 1,
         kSpillCounters}};
};

}  // namespace vgf::accountd
