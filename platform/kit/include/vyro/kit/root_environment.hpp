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
//    paths lie, and a program that runs as root judges that folder by the
//    trust rule before it works there; so are the names the program gives
//    as settings of its own;
//  - in a build with AddressSanitizer or ThreadSanitizer (a test build),
//    ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS are kept,
//    so that root's runs keep the test's settings (halt on an error).
// A name that appears twice keeps its first value (the one getenv gives).
//
// Before any library starts. Libraries read the environment in their
// initialisers, before main (in the installer: OpenSSL's OPENSSL_ia32cap,
// GnuTLS's GNUTLS_SYSTEM_PRIORITY_FILE and others, nettle's, p11-kit's and
// LOCPATH, GLib's G_DEBUG and G_SLICE, GObject's, pixman's, GDK's start-up
// ids). So a root program starts itself again, from its own file
// (/proc/self/exe, the same process and arguments), with root's list alone,
// from a function in its .preinit_array: the dynamic loader calls those
// before the initialiser of any library (a sanitizer's runtime, whose own
// entry comes first, excepted). The image that then runs has never held
// anything else. Out of its reach is only what ran before the program: the
// dynamic loader (whose LD_ variables neither sudo nor su hands on) and
// whatever started it (the shell that `su -c` runs reads BASH_ENV).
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
// "PATH=" roots_search_path; no HOME. `own_settings` (a null-terminated
// list, or null) names further variables kept as they are. Entries without
// '=' are dropped.
std::vector<std::string> roots_environment(const char* const* environment, const char* const* own_settings = nullptr);

// A root program's first step, made from a function in its .preinit_array
// (which the loader calls with main's argc, argv and envp) so that it comes
// before every library's initialiser; `envp` is the environment as the
// kernel gave it (environ is not yet set up then). `own_settings` (a
// null-terminated list of constants, which must stay valid for the
// process's life) names the program's own settings that root keeps. Not
// root (effective uid): does nothing and returns 0. Root: when `envp` is
// already roots_environment() of itself, takes back the program's name
// (which the kernel took from "/proc/self/exe") and returns 0; otherwise
// executes the program again from its own file with `argv` and that list,
// which does not return, or returns the errno of the failed start
// (keep_roots_environment then replaces the environment in place).
int restart_with_roots_environment(char** argv, char* const* envp, const char* const* own_settings) noexcept;

// From main, in a root process: makes the environment root's list in this
// image if it is not yet (a restart that failed, or a program that never
// asked for one), and returns what the run should say then ("" when the
// image started with root's list): that the environment it was started with
// was dropped only after the libraries' initialisers had seen it, and why.
std::string keep_roots_environment();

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
