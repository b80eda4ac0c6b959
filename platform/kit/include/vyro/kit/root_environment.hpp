#pragma once
// What a process whose effective user is root keeps of the environment it
// was started with, and what the programs it starts get.
//
// Root may be started with another user's environment: `sudo -E` keeps
// most of it, `su -c` all of it. Libraries act on what they find there:
// OpenSSL loads the provider modules OPENSSL_CONF names and curl writes
// the file SSLKEYLOGFILE names, curl sends every request through
// http_proxy, glibc reads the zone file TZ names, a shell reads BASH_ENV
// and finds commands through PATH. So root keeps a short list, as sudo's
// env_reset makes it, and drops everything else:
//  - PATH is roots_search_path, whatever it was;
//  - HOME is root's own home as the account database gives it (under the
//    file-system root), never taken from the environment;
//  - TERM, LANG, LANGUAGE and LC_* are kept when their value is a name:
//    no '/', no '%', no "..", as sudo checks them (a locale or terminal
//    "name" with a '/' is a file of whoever chose it);
//  - SUDO_UID and PKEXEC_UID are kept as they are: the trust rule reads
//    them (trust.hpp), and the programs root starts for a user learn whom
//    they work for;
//  - VYRO_FS_ROOT is kept as it is: it names where the product's fixed
//    paths lie, and the folders it names are judged by the trust rule
//    before root works there (a program that runs as root checks it at its
//    start); the names the program gives (restart_with_roots_environment)
//    are kept as they are too;
//  - in a build with AddressSanitizer or ThreadSanitizer (a test build),
//    ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS are kept,
//    so that root's runs keep the test's settings (halt on an error).
// A name that appears twice keeps its first value (the one getenv gives).
//
// Before any library starts. The libraries a program links run their
// initialisers before main, and some read the environment there; so a
// root program's main first restarts itself (the same file, through
// /proc/self/exe, with the same arguments and process id) with the kept
// list whenever the environment holds more, or other values, than that
// list; the new image starts with nothing else. What ran before main in
// the first image (the initialisers, and whatever started the program: the
// shell `su -c` runs reads BASH_ENV) is out of its reach.
//
// Children. A child of a root process gets roots_environment() of the
// process's environment as it is when the child starts, with HOME as
// above, never that environment itself: whatever a library or a caller set
// since the start passes only when the list keeps it. A process of another
// user hands its environment on unchanged.

#include <string>
#include <vector>

namespace vyro::kit {

// Debian's sudo's secure_path.
inline constexpr char roots_search_path[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The entries ("NAME=value") of `environment` (a null-terminated list, as
// environ) that root keeps, in their order, followed by
// "PATH=" roots_search_path; no HOME. `own_settings` are further names kept
// as they are. Entries without '=' are dropped.
std::vector<std::string> roots_environment(const char* const* environment,
                                           const std::vector<std::string>& own_settings = {});

// For the main of a program that may run as root, before anything else it
// does. Not root (effective uid): does nothing and returns "". Root: when
// the environment is already roots_environment() of itself, records
// `own_settings` for the children and returns ""; otherwise executes the
// program again from its own file with `argv` and that environment, which
// does not return. Returns why the program could not be restarted when it
// could not; the environment has then been replaced in this image (nothing
// later sees what was dropped) and the caller says so.
std::string restart_with_roots_environment(char** argv, const std::vector<std::string>& own_settings = {});

// Root only: sets HOME to root's home from the account database, under the
// file-system root. Returns "" once set, or why it could not be told (HOME
// is then unset): the database's error, or that root has no home there.
std::string settle_roots_home();

// The environment a child started now gets, as a null-terminated list that
// lives as long as this object: the process's own environment unchanged
// when it is not root; otherwise roots_environment() of it with the
// program's own settings, and HOME as settle_roots_home() set it (none in
// a process that never settled it, or when it could not be told). Made
// before a fork: the child reads it, never the environment.
class child_environment {
public:
    child_environment();
    char* const* get() const;

private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_list;
    bool m_own = false;
};

}  // namespace vyro::kit
