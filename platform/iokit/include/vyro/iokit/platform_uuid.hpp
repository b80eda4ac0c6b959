#pragma once
// The machine's identity.

#include <string>

namespace vyro::iokit {

// The machine's UUID in upper-case 8-4-4-4-12 form, made from the 32
// hexadecimal digits of "/etc/machine-id" under the file-system root. Empty
// when the file is missing, unreadable or not exactly 32 hexadecimal digits
// (a trailing newline allowed). Logs nothing; callers decide what a missing
// identity means.
std::string platform_uuid();

}  // namespace vyro::iokit
