#pragma once
// Description of a program to start: its path and its argument list.
//
// Every way of starting it (spawn, run_and_wait, spawn_detached) starts the
// program directly with that argument vector (argv[0] is the path), never
// through a shell, so no argument is ever parsed, split or expanded. The
// path is used as given: no search of PATH, and fixed product paths go
// through vyro::kit::system_path() before they get here. The child gets
// the process's environment, except in a process whose effective user is
// root: then only what root keeps of it (vyro/kit/root_environment.hpp:
// a fixed PATH, root's own HOME, a short list of names), never what root
// was started with. It inherits standard input, output and error (0, 1, 2)
// only (and a file it executes as 3, below): every other descriptor is
// closed in it, close-on-exec or not. Its signal mask is empty and its
// signal handlers are the defaults.
//
// The description does not own the process: destroying it neither waits for
// nor stops the child. A caller of spawn() that wants the exit status (and
// no zombie) calls wait_for_exit().
//
// Running a checked file. A program that was opened and checked (a trusted
// file reached through trusted folders) must run from that very file, never
// from its path looked up again, which another user could have changed
// meanwhile. set_program_file() keeps the open file: the child gets a
// duplicate of it as its descriptor 3 (the one descriptor it gets besides
// 0, 1 and 2) and executes "/proc/self/fd/3", with argument zero still the
// path. The kernel runs a script through its interpreter with that name,
// which the interpreter opens from the inherited descriptor. pass_file()
// hands such a file to a helper as its standard input without executing it
// (the elevation starts "pkexec /proc/self/fd/0 args..."): a helper such as
// pkexec marks every descriptor from 3 up close-on-exec before it runs the
// program, so a script's interpreter would find no descriptor 3, while
// standard input stays open across the helper's exec.
//
// The working folder. A child starts in the caller's working folder unless
// a folder is given (set_working_folder): then it changes to that folder,
// held open by descriptor, before it executes (a program root runs must not
// find its relative names, a script's relative "#!" interpreter among them,
// in a folder the caller happened to be in, which another user may own).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

using process_id = std::int64_t;

// How much of a program's standard error run_and_wait keeps.
constexpr std::size_t error_output_limit = 64 * 1024;

// What became of a program that run_and_wait started.
struct run_result {
    bool started = false;      // the program ran (false: it could not be executed)
    int start_error = 0;       // errno of a failed start (ENOENT, EACCES, ENOEXEC, ...)
    bool exited = false;       // it ended by exiting
    int exit_code = -1;        // its exit code when it exited
    int signal = 0;            // the signal that ended it, when one did
    std::string error_output;  // its standard error, at most the first error_output_limit bytes
};

// The names under which a child finds the file it executes, and a helper's
// program the file handed on to it.
inline constexpr char passed_file_path[] = "/proc/self/fd/3";
inline constexpr char passed_input_path[] = "/proc/self/fd/0";

class child_process {
public:
    explicit child_process(std::string path);

    // Appends an argument; an empty text is ignored.
    void add_argument(const std::string& argument);

    const std::string& path() const { return m_path; }
    const std::vector<std::string>& arguments() const { return m_arguments; }

    // Runs the program from `file` (open for reading; shared by copies of
    // the description) instead of `path`; see above. Null clears it.
    void set_program_file(std::shared_ptr<const unique_fd> file);
    // Gives `file` to the child as its standard input, the program still
    // started by its path. Null clears it.
    void pass_file(std::shared_ptr<const unique_fd> file);
    // The folder the child starts in (fchdir before the program is
    // executed; shared by copies of the description); null: the caller's.
    void set_working_folder(std::shared_ptr<const unique_fd> folder);
    // The same with a duplicate of an open folder's descriptor.
    void set_working_folder(const directory& folder);
    const std::shared_ptr<const unique_fd>& working_folder() const { return m_working_folder; }

    // The file handed to the child, and whether the child executes it.
    const std::shared_ptr<const unique_fd>& passed_file() const { return m_file; }
    bool runs_passed_file() const { return m_file != nullptr && m_execute_file; }

    // Starts the program and returns its process id. Throws
    // vyro::kit::exception naming the path and the system's reason when it
    // cannot be started (no such file, not executable, ...).
    process_id spawn() const;

    // Waits for the child to end. Returns its exit code, or 128 + the signal
    // number when a signal ended it. Throws vyro::kit::exception when `pid` is
    // not a child of this process.
    static int wait_for_exit(process_id pid);

    // Starts the program with a pipe as its standard error and blocks the
    // calling thread, without a time limit, until the program has ended,
    // reading the pipe meanwhile (what lies past error_output_limit is read
    // and dropped, so the program never blocks on it). A background process
    // of the program's that keeps the pipe open does not hold the wait. A
    // program that cannot be executed is a result with started false. Throws
    // vyro::kit::exception only when no process can be made at all (no pipe,
    // no memory, the process limit).
    run_result run_and_wait() const;

    // Starts the program apart from this process: in a session of its own,
    // reparented away, never awaited and never left as a zombie. Returns 0
    // once the program runs, or the errno of a failed start (ENOENT, EACCES,
    // ...). Throws vyro::kit::exception when no process can be made at all.
    int spawn_detached() const;

private:
    std::string m_path;
    std::vector<std::string> m_arguments;
    std::shared_ptr<const unique_fd> m_file;
    bool m_execute_file = false;
    std::shared_ptr<const unique_fd> m_working_folder;
};

}  // namespace vyro::kit
