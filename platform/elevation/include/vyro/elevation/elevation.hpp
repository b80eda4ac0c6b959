#pragma once
// Running a program with administrator rights.
//
// The program is started from an argument vector, never from a shell
// string: its path and arguments reach the kernel as they are, so quotes,
// semicolons, spaces or "$(...)" in them start nothing else. When the
// process already runs as root the program is started directly, with what
// root keeps of the environment (vyro/kit/root_environment.hpp), never the
// environment root was started with; otherwise through the system's
// authorisation helper, "/usr/bin/pkexec" under the file-system root
// (vyro::kit::system_path), as `pkexec <path> <args...>`, which asks the
// user for an administrator's password and gives the program an
// environment of its own.
//
// A checked program started by its own path (vyro/kit/checked_program.hpp)
// is started by that path, as root and through pkexec alike: the folders
// on the path were judged and are held open by the program's description,
// which the helper's description shares. A program that runs from its open
// file (vyro::kit::child_process::set_program_file) never runs from its
// path looked up again: as root it is executed from the descriptor; through
// pkexec the helper gets the file as its standard input and is given
// "/proc/self/fd/0" as the program to run, with the argument list
// unchanged (pkexec closes descriptors from 3 up when it runs the program,
// which a script's interpreter would then not find).
//
// The working folder a program was given (child_process::
// set_working_folder) is the one it starts in, as root and through the
// helper. pkexec moves to the target user's home before it runs anything;
// from polkit 121 on it keeps the folder when told "--keep-cwd", which an
// older pkexec (0.105, still shipped) takes for the program to run. So the
// helper is asked once which it is ("pkexec --version", remembered per
// file), and an older one runs "/usr/bin/env --chdir=<folder> <program>
// <args...>" instead (env under the file-system root too): the folder by
// the path the kernel gives the held descriptor (checked to lead to that
// very folder), the program by the same checked path or "/proc/self/fd/0".
// The price: such a pkexec's prompt names env as the program it runs (the
// program's path follows in the command line it shows); a helper of our
// own would be named instead, and would be one more file to trust as root.
// A program path holding '=' cannot pass env (it would be a variable) and
// is refused, as is a folder whose path no longer leads to it. Without a
// working folder, the caller's as root, and the target user's home through
// pkexec.
//
// Blocking: run_as_administrator waits for the program (and the password
// prompt) on the calling thread; call it from a worker, never the main loop.

#include <string>
#include <vector>

#include "vyro/kit/child_process.hpp"

namespace vyro::elevation {

// pkexec's answers when it runs nothing: the user refused or dismissed the
// prompt, or is not authorised.
inline constexpr int helper_dismissed = 126;
inline constexpr int helper_not_authorised = 127;

struct result {
    // The program (or the helper) could be started.
    bool started = false;
    // Its exit code, or 128 + the signal number; pkexec answers 126 when the
    // user refused or dismissed the prompt and 127 when not authorised.
    int exit_code = -1;
    // The program was started through the helper.
    bool through_helper = false;
    // Why it could not be started; empty when it was.
    std::string error;
    // Through the helper: the standard error of the helper and the program
    // (the first vyro::kit::error_output_limit bytes), which tells the
    // helper's own failures apart from a refusal. Also logged.
    std::string error_output;
    // Through an older pkexec and env: env's own complaint (its line on
    // standard error, with its path and status) when env itself failed
    // (status 125, or 126/127 for a program it could not run) and the
    // program never ran: an env without --chdir (coreutils before 8.28)
    // says "unrecognized option '--chdir=...'"; or, when env is not there
    // (a scratch root without "usr/bin/env"), pkexec's own refusal to run
    // it (status 127, "Error accessing <env>: ..."), naming env and why it
    // cannot be reached. Empty otherwise.
    std::string route_error;
    bool succeeded() const { return started && exit_code == 0; }
    // The helper ran nothing and said why, and it was not the user's answer:
    // no authority to ask (pkexec without a polkit daemon: "Error checking
    // for authorization ..."), a program it cannot run, ...
    bool helper_failed() const
    {
        return started && through_helper && route_error.empty() && exit_code == helper_not_authorised &&
               !error_output.empty() && error_output.find(not_authorised_words) == std::string::npos;
    }
    // The helper ran nothing: the user refused or dismissed the prompt, or
    // is not authorised.
    bool refused() const
    {
        return started && through_helper && route_error.empty() &&
               (exit_code == helper_dismissed || exit_code == helper_not_authorised) && !helper_failed();
    }
    // pkexec's words for a user who may not run the program.
    static constexpr const char* not_authorised_words = "Not authorized";
};

// Whether run_as_administrator goes through the helper (the process is not
// root).
bool runs_through_helper();

// The argument vector that would be started: {path, args...} as root,
// {pkexec, path, args...} otherwise. Empty arguments are dropped, as the
// child-process description drops them.
std::vector<std::string> command_vector(const std::string& path, const std::vector<std::string>& arguments,
                                        bool as_root);

// Whether the pkexec at `helper` keeps the caller's working folder when told
// "--keep-cwd" (polkit 121 or later, as its "--version" says). Asked once
// per file (path, inode, size and modification time); a helper that cannot say is taken
// for an older one, whose way works with every pkexec.
bool helper_keeps_working_folder(const std::string& helper);

// The description that would be started for `program`: `program` itself as
// root; otherwise pkexec and, when the program has a working folder (which
// the helper then starts in), "--keep-cwd" where pkexec has it or else
// "<root>/usr/bin/env --chdir=<folder>", then the program's path, or
// "/proc/self/fd/0" and the program's file as standard input when it runs
// from its file, followed by its arguments. Without `terminal_prompt`,
// pkexec is told ("--disable-internal-agent", first) never to ask for the
// password on the terminal: a run that nobody watches must not wait for
// input; without a graphical agent the elevation is then refused. Throws
// vyro::kit::exception for what env cannot carry (see above).
vyro::kit::child_process elevated_command(const vyro::kit::child_process& program, bool as_root,
                                          bool terminal_prompt = true);

// `program`'s path must be absolute (pkexec requires it, and no search of
// PATH is ever made); a relative path is refused without starting anything.
result run_as_administrator(const vyro::kit::child_process& program, bool terminal_prompt = true);
result run_as_administrator(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace vyro::elevation
