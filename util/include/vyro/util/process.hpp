#pragma once
// What the running program knows about itself, from its launch arguments:
// the folder and name it was started as (nothing is resolved: a program
// started through a relative path or a link gets that path's folder and
// name).
//
// The host records its arguments with set_arguments() first thing in main.
// Until it does, the arguments are those the kernel recorded at start
// (/proc/self/cmdline). The queries may be called from any thread.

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

}  // namespace vyro::util::process
