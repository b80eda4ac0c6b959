#pragma once
// Tests that play a second local user: a forked child that drops to
// uid/gid 65534 ("nobody") and runs a function, e.g. to plant a link in a
// folder every user can write before the code under test runs as root.
//
//     if (const std::string why = other_user_unavailable(); !why.empty())
//         GTEST_SKIP() << why;
//     ASSERT_TRUE(run_as_other_user([&] { return ::symlink(target, link) == 0; }));
//
// The child runs only the function and then _exit()s: no test assertion
// works inside it; the function reports through its bool result. A scratch
// folder the other user can reach is a scratch_folder (scratch.hpp), and
// scratch_folder::shared makes one below it that the other user can write.

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vyro::testing {

constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

// Why the tests cannot become the other user, or the empty text when they
// can.
inline std::string other_user_unavailable()
{
    if (::geteuid() != 0)
        return "needs root to act as a second user (uid 65534); running as uid " + std::to_string(::geteuid());
    return std::string();
}

// Runs `body` as uid/gid 65534 in a forked child and waits for it. True
// when the child switched user and `body` returned true; false when it could
// not switch, `body` returned false or threw, or the child died.
template <typename function_t>
bool run_as_other_user(function_t body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int code = 3;
        if (::setgroups(0, nullptr) == 0 && ::setgid(other_gid) == 0 && ::setuid(other_uid) == 0 &&
            ::geteuid() == other_uid && ::getegid() == other_gid) {
            try {
                code = body() ? 0 : 1;
            } catch (...) {
                code = 2;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vyro::testing
