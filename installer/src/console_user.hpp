#pragma once
// The user at the console as the engine's per-user actions see it, with a
// seam for tests.

#include <functional>
#include <string>

namespace vyro::installer::detail {

struct console_user {
    std::string name;  // empty: nobody at the console
    int uid = -1;      // -1: no account of that name
    // The account database could not answer (name or uid): who is at the
    // console cannot be told. Never "nobody" or "no account".
    std::string lookup_error;
};

// Asks the source afresh on every call: by default
// vyro::util::platform::username and userid.
console_user current_console_user();

// Replaces the source (tests); an empty function restores the default. Not
// to be called while an engine operation runs.
void set_console_user_source(std::function<console_user()> source);

}  // namespace vyro::installer::detail
