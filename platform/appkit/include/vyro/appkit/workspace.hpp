#pragma once
// The running applications of the user who runs this program.
//
// Only processes whose real user is the caller's are listed, also when the
// caller is root: the installer ends the product's programs of its own user
// and never another user's. Our own process is never listed. Any thread.

#include <string>
#include <vector>

namespace vyro::appkit {

struct running_application {
    int pid = 0;
    // The executable file's full path; empty when it cannot be read (then
    // it matches no name).
    std::string executable_path;
    // The last component of the executable path.
    std::string executable_name() const;
};

// In ascending process id order.
std::vector<running_application> running_applications();

// Sends SIGKILL to `pid` when it is above 0; false when the signal could not
// be sent.
bool force_terminate(int pid);

}  // namespace vyro::appkit
