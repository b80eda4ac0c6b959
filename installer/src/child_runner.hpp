#pragma once
// Starting a program with only the standard descriptors and a pipe for its
// standard error.
//
// The kit's child_process starts a program with every inheritable
// descriptor and no redirection; the engine needs its standard error and
// must hand it nothing else, so it starts the kit's description itself.

#include "vyro/installer/launcher.hpp"

namespace vyro::installer::detail {

constexpr std::size_t error_output_limit = 64 * 1024;

run_result spawn_and_wait(const vyro::kit::child_process& child);

// Starts the program apart from this process (in a session of its own,
// reparented away, never awaited and never left as a zombie), with
// descriptors 0-2 of this process and no other. Returns 0 once the program
// runs, or the errno of a failed start (ENOENT, EACCES, ...). Throws
// vyro::kit::exception when no process can be created at all.
int spawn_detached(const vyro::kit::child_process& child);

}  // namespace vyro::installer::detail
