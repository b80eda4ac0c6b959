#pragma once
// Who holds the machine's console.

#include <optional>
#include <string>

namespace vyro::sysconfig {

struct console_user_info {
    std::string name;
    // The session belongs to the display manager's sign-in screen, so nobody
    // has signed in yet; `name` is then the display manager's account.
    bool sign_in_screen = false;
};

// The user of the active session on the seat "seat0" (systemd-logind). Empty
// when the machine has no seat, no session is active (a container or a
// headless server), or the session's user has no account name. Makes one
// query and never blocks for long; any thread.
std::optional<console_user_info> console_user();

}  // namespace vyro::sysconfig
