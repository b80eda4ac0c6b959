#pragma once
// Running a program with administrator rights.
//
// The program is started from an argument vector, never from a shell
// string: its path and arguments reach the kernel as they are, so quotes,
// semicolons, spaces or "$(...)" in them start nothing else. When the
// process already runs as root the program is started directly; otherwise
// through the system's authorisation helper, "/usr/bin/pkexec" under the
// file-system root (vyro::kit::system_path), as `pkexec <path> <args...>`,
// which asks the user for an administrator's password.
//
// Blocking: run_as_administrator waits for the program (and the password
// prompt) on the calling thread; call it from a worker, never the main loop.

#include <string>
#include <vector>

namespace vyro::elevation {

struct result {
    // The program (or the helper) could be started.
    bool started = false;
    // Its exit code, or 128 + the signal number; pkexec answers 126 when the
    // user refused or dismissed the prompt and 127 when not authorised.
    int exit_code = -1;
    // Why it could not be started; empty when it was.
    std::string error;
    bool succeeded() const { return started && exit_code == 0; }
};

// The argument vector that would be started: {path, args...} as root,
// {pkexec, path, args...} otherwise. Empty arguments are dropped, as the
// child-process description drops them.
std::vector<std::string> command_vector(const std::string& path, const std::vector<std::string>& arguments,
                                        bool as_root);

// `path` must be absolute (pkexec requires it, and no search of PATH is
// ever made); a relative path is refused without starting anything.
result run_as_administrator(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace vyro::elevation
