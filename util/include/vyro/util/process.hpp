#pragma once
// What the running program knows about itself, from its launch arguments:
// the folder and name it was started as (nothing is resolved: a program
// started through a relative path or a link gets that path's folder and
// name), a restart with the same arguments, and an orderly stop.
//
// The host records its arguments with set_arguments() first thing in main.
// Until it does, the arguments are those the kernel recorded at start
// (/proc/self/cmdline). The queries may be called from any thread.

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vyro::util::process {

// Keeps a copy of the launch arguments; argv[0] is the path the program was
// started as. A count of 0 or less records no arguments.
void set_arguments(int argc, const char* const* argv);

// The launch arguments, argument zero first.
std::vector<std::string> arguments();

// The folder part of argument zero ("." for "./tool", empty for a bare
// name); empty when there are no arguments.
boost::filesystem::path executable_directory();

// The file name of argument zero without its last extension ("tool.old"
// for "tool.old.bin"); empty when there are no arguments.
std::string process_name();

// Starts a new copy of the program: argument zero as the program path (used
// as given, without a search of PATH) and arguments 1 onwards (empty ones
// dropped), without a shell, in the current environment; then calls
// `on_spawned`, when not empty, on the calling thread. The current process
// goes on; ending it is the caller's business. Throws vyro::kit::exception
// when the program cannot be started, and `on_spawned` is not called then.
// Without recorded arguments nothing is started and an error is logged.
void restart(std::function<void()> on_spawned);

// Stops the main run loop (vyro::kit::run_loop::main()); what follows is up
// to the code that runs it.
void orderly_shutdown();

// The same as orderly_shutdown(): it starts nothing. Restart by calling
// restart() with a callback that calls this.
void orderly_restart();

}  // namespace vyro::util::process
