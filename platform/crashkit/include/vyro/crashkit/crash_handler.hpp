#pragma once
// Records a crash of this process so that a later start can report it.
//
// install_crash_handler() opens the record file "last_crash" in the given
// folder (fresh, empty, 0600) and installs handlers for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT (run on an alternate stack in the installing
// thread, unless that thread has one already). On a crash the handler only
// writes a short record to the descriptor opened beforehand and syncs it:
//   signal=<n>\ntime=<seconds since the epoch>\nscope=<scope text>\n
// where the scope text is the one last given to set_crash_scope() (a JSON
// object on one line: the run's release, user, contexts, tags and last
// breadcrumbs), so the report of the crash describes the run that crashed.
// The handler allocates nothing, takes no lock and calls no formatting
// library: only async-signal-safe calls. It then puts back the handler that
// was there before and raises the signal again, so the process still dies of
// it (and a sanitizer or core dump still sees it).
//
// A run that ends without a crash leaves the record empty, which counts as
// none. The next start first sets the record aside (set_aside_last_crash,
// before install_crash_handler makes a fresh one), then reports the records
// set aside (pending_crashes, read_crash) and removes each once its report is
// safely kept: a record is never lost to a start that could not report it.
//
// One handler per process: install() while installed replaces the record
// file and keeps the handlers. install_crash_handler, uninstall_crash_handler
// and set_crash_scope must not overlap one another (the client calls them
// under its mutex). set_crash_scope keeps two buffers and the handler writes
// the one published last; only a crash during two further scope changes could
// write a torn scope, which the next start then ignores (the crash is still
// reported).

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/directory.hpp"

namespace vyro::crashkit {

struct crash_record {
    int signal = 0;
    std::int64_t time = 0;  // seconds since the epoch; 0 when the record lacks it
    std::string scope;      // the scope text, "" when the record has none
};

// Moves a non-empty "last_crash" in `folder` aside as "pending_crash-<stamp>"
// (an empty one, or anything else at the name, is removed). True when a
// record was set aside.
bool set_aside_last_crash(const vyro::kit::directory& folder, std::error_code& ec);
// The names of the records set aside, oldest first.
std::vector<std::string> pending_crashes(const vyro::kit::directory& folder, std::error_code& ec);
// The record `name` parses to; a record that does not parse still counts as a
// crash with signal 0. nullopt with `ec` set when it cannot be read.
std::optional<crash_record> read_crash(const vyro::kit::directory& folder, const std::string& name,
                                       std::error_code& ec);

bool install_crash_handler(const vyro::kit::directory& folder, std::error_code& ec);
void uninstall_crash_handler();
// The scope text the handler writes into the record from now on (one line;
// at most max_crash_scope_size bytes, longer texts are not taken).
void set_crash_scope(const std::string& scope);
constexpr std::size_t max_crash_scope_size = 512u << 10;

// The signal's name ("SIGSEGV"), or "signal" for any other.
const char* signal_name(int signal);

}  // namespace vyro::crashkit
