#pragma once
// A library's initialiser as root_restart sees it: it appends "library
// <pid> <OPENSSL_CONF, or - when unset>" to the file named by the
// program's first argument (read from /proc/self/cmdline: main has not
// run), as a library that reads the environment before main would.

namespace vyro::kit::testing {

// Whether the initialiser ran (and so that the program links the library).
bool probe_ran();

}  // namespace vyro::kit::testing
