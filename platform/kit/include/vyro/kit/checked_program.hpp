#pragma once
// Starting a checked program by its own path.
//
// A program started from its open file ("/proc/self/fd/N") cannot tell where
// it is: a script's "$0" and a program's /proc/self/exe name the descriptor,
// so it finds nothing that lies beside it. start_by_checked_path lets such a
// program start by its real path instead, which is safe only because nobody
// but a trusted owner (trust.hpp) can change what that path names between
// the check and the start:
//  - every folder on the way from "/" to the program passes the rule of
//    directory::open_checked: a trusted owner; nobody else may write it
//    (write_access.hpp) unless it is sticky, and then the entry below it
//    has a trusted owner too; a link is followed only in a folder of root's
//    that nobody else may write;
//  - the name at the end of the path is the very file the caller opened and
//    checked (the same device and inode; a link there is refused).
// The folders walked stay open as long as the description or any copy of
// it lives (its working folder holds them; the elevation's helper
// description shares it), so they are held while the program starts.
//
// What the program gets: argv[0] and the path it was executed by are its
// path as given (so "$0", and /proc/self/exe of an ELF program, name its
// real place); it starts in the working folder given here.

#include <string>
#include <system_error>

#include "vyro/kit/child_process.hpp"
#include "vyro/kit/directory.hpp"

namespace vyro::kit {

// Makes `program` (its absolute path and arguments already set; no program
// file) start by its path, in `working` (a folder the caller opened and
// judged; a duplicate of its descriptor is kept), when that path names
// `checked_file` as above. False, `program` unchanged, otherwise: `ec` is
// EPERM for a folder or an entry that fails the rule or a file that is not
// the one checked, ELOOP for a link at the end, EINVAL for a path that is
// not absolute or names no file, other errno values as the system gave
// them; `problem` names the path and what is wrong ("'/srv/x' is not a
// trusted folder: a folder owned by uid 0 with mode 0777, writable by every
// user (mode 0777)").
bool start_by_checked_path(child_process& program, int checked_file, const directory& working, std::error_code& ec,
                           std::string* problem = nullptr);

}  // namespace vyro::kit
