/*
 * Joins three failure counts into one decision on a login. held_for only reads them and gives the
 * longest wait that applies; fail and right_login record the outcome afterwards.
 */
#include "backend/login_holds.h"

#include <algorithm>

namespace vgf::accountd {

namespace {

// The separator keeps pairs apart: without it, "ab" with "c" and "a" with "bc" would share one
// key.
std::string email_and_address(const std::string& email, const std::string& peer) { return email + "\n" + peer; }

}  // namespace

int64_t LoginHolds::held_for(const std::string& email, Kind kind, const std::string& peer, bool logged_in_from,
                             Clock::time_point now) const {
    int64_t wait = by_address_.held_for(peer, now);
    if (kind == Kind::demo) return wait;
    wait = std::max(wait, by_email_and_address_.held_for(email_and_address(email, peer), now));
    // With waits of 0, 4 and 60 seconds, an address the account logged in from waits 4, any other
    // 60.
    if (!logged_in_from) wait = std::max(wait, by_email_.held_for(email, now));
    return wait;
}

std::string LoginHolds::fail(const std::string& email, Kind kind, const std::string& peer,
                             Clock::time_point now) {
    const int of_address = by_address_.fail(peer, now);
    if (kind == Kind::demo) return std::to_string(of_address) + " failures of the address";
    // Keys of a registered account are kept; an unknown e-mail's give way.
    const std::string account = kind == Kind::registered ? email : std::string();
    const int of_both = by_email_and_address_.fail(email_and_address(email, peer), now, account);
    const int of_email = by_email_.fail(email, now, account);
    return std::to_string(of_both) + " failures of the e-mail from the address, " + std::to_string(of_address) +
           " of the address, " + std::to_string(of_email) + " of the e-mail";
}

void LoginHolds::right_login(const std::string& email, const std::string& peer) {
    // Only the pair is forgotten, so one right login does not clear failures counted against the
    // address or the e-mail as a whole.
    by_email_and_address_.forget(email_and_address(email, peer));
}

}  // namespace vgf::accountd
