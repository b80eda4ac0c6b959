#pragma once
// Running installer programs and waiting for them.
//
// A program is started directly with its argument vector, never through a
// shell: each argument reaches it as one argument, none is split, expanded
// or formatted here. The child gets standard input and output of this
// process, a pipe as standard error (read here, kept up to 64 KiB and
// logged), and no other descriptor. Every call blocks its thread until the
// child has ended, without a time limit; no child is left behind, although
// a program that starts a background process of its own may leave that one.
// The programs the engine runs itself start by their own path
// (vyro/kit/checked_program.hpp: every folder on it judged and held open,
// the name at its end the file checked), never in the caller's working
// folder: a build's installer program in its depot's folder, a command
// line in "/".

#include <string>

#include "vyro/installer/build_source.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/protocol/installer.pb.h"

namespace vyro::installer {

// What became of a program run to its end (see vyro::kit::child_process).
using run_result = vyro::kit::run_result;

// Starts `child` and waits for it (vyro::kit::child_process::run_and_wait).
// Throws vyro::kit::exception only when no process can be created at all (no
// pipe, no memory); a program that cannot be executed is a result with
// started false.
run_result run_and_wait(const vyro::kit::child_process& child);

// Runs the command line as written and waits for it. The executable is
// opened once, through trusted folders (inside a depot from the storage
// folder down, elsewhere from the file-system root down), only when it is a
// trusted file, and started by its path in "/" once that path is known to
// name the file checked (checked_program.hpp). True when the program ran and
// exited, whatever its exit code; false when the executable does not exist
// ("Cannot find executable: %s"), is not trusted ("Refusing to run %s: %s",
// naming what is wrong), cannot be executed, or a signal ended it
// ("Something bad happened: status:%d exit code:%d"). Never throws for the
// kit's failures: they are logged ("Zovev Exception: %s") and give false.
bool launch_and_wait(const vyro::protocol::installer::CommandLine& command);

// Finds the installer program of `builds`' next build
// (find_installer_program) and runs its checked program on the main
// run loop (vyro::kit::run_loop::main()), waiting until it has ended. True
// when the build named an installer program (whatever it then did; one that
// is not usable is logged and not run), false when it named none and
// nothing ran. Must be called from another thread than the one that runs
// the main run loop, which must be running.
bool launch_updater_install(build_source& builds);

}  // namespace vyro::installer
