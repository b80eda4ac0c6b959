#pragma once
// Who holds the machine's console.

#include <cstdint>
#include <optional>
#include <string>

namespace vyro::sysconfig {

struct console_user_info {
    std::string name;
    // The session's user id, as logind gives it.
    std::uint32_t uid = 0;
    // The session belongs to the display manager's sign-in screen, so nobody
    // has signed in yet; `name` is then the display manager's account.
    bool sign_in_screen = false;
    // Set, and `name` empty, when the account database cannot look the
    // session's user up (a directory out of reach): someone holds the
    // console, and who cannot be told. Never taken as "nobody".
    std::string lookup_error;
};

// The user of the active session on the seat "seat0" (systemd-logind). Empty
// when the machine has no seat, no session is active (a container or a
// headless server), or the account database has no account for the
// session's user. The name comes from the account database
// (vyro/kit/account_database.hpp); a lookup that fails gives an answer with
// `lookup_error` set. Makes one query and never blocks for long; any
// thread.
std::optional<console_user_info> console_user();

// What console_user answers for an active session of user `uid`, apart from
// the session's class: the same lookup, for tests and callers that know the
// session's user already.
std::optional<console_user_info> console_user_of(std::uint32_t uid);

}  // namespace vyro::sysconfig
