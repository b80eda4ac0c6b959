#pragma once
// Description of a program to start: its path and its argument list.
//
// spawn() starts the program directly with that argument vector (argv[0] is
// the path), never through a shell, so no argument is ever parsed, split or
// expanded. The path is used as given: no search of PATH, and fixed product
// paths go through vyro::kit::system_path() before they get here. The child
// inherits the environment and standard input, output and error (0, 1, 2)
// only: every other descriptor is closed in it, close-on-exec or not. Its
// signal mask is empty and its signal handlers are the defaults.
//
// The description does not own the process: destroying it neither waits for
// nor stops the child. A caller that wants the exit status (and no zombie)
// calls wait_for_exit().

#include <cstdint>
#include <string>
#include <vector>

namespace vyro::kit {

using process_id = std::int64_t;

class child_process {
public:
    explicit child_process(std::string path);

    // Appends an argument; an empty text is ignored.
    void add_argument(const std::string& argument);

    const std::string& path() const { return m_path; }
    const std::vector<std::string>& arguments() const { return m_arguments; }

    // Starts the program and returns its process id. Throws
    // vyro::kit::exception naming the path and the system's reason when it
    // cannot be started (no such file, not executable, ...).
    process_id spawn() const;

    // Waits for the child to end. Returns its exit code, or 128 + the signal
    // number when a signal ended it. Throws vyro::kit::exception when `pid` is
    // not a child of this process.
    static int wait_for_exit(process_id pid);

private:
    std::string m_path;
    std::vector<std::string> m_arguments;
};

}  // namespace vyro::kit
