#pragma once
// Records a crash of this process so that the next start can report it.
//
// install() opens the record file "last_crash" in the given folder (fresh,
// empty, 0600) and installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT (run on an alternate stack in the installing thread, unless that
// thread has one already). On a crash the handler only writes a short
// record ("signal=<n>\ntime=<seconds since the epoch>\n") to the descriptor
// opened beforehand and syncs it: no allocation, no lock, no formatting
// library, only async-signal-safe calls. It then puts back the handler that
// was there before and raises the signal again, so the process still dies of
// it (and a sanitizer or core dump still sees it).
//
// take_last_crash() reads and removes a record left by an earlier run; a run
// that ended without a crash leaves the record empty, which counts as none. One handler per process:
// install() while installed replaces the record file and keeps the
// handlers. install() and uninstall() are not thread-safe against each other.

#include <cstdint>
#include <optional>
#include <system_error>

#include "vyro/kit/directory.hpp"

namespace vyro::crashkit {

struct crash_record {
    int signal = 0;
    std::int64_t time = 0;  // seconds since the epoch; 0 when the record lacks it
};

// The record an earlier run left in `folder`, removed as it is read; nullopt
// when there is none or it is empty (a clean exit). A record that does not
// parse still counts as a crash with signal 0.
std::optional<crash_record> take_last_crash(const vyro::kit::directory& folder, std::error_code& ec);

bool install_crash_handler(const vyro::kit::directory& folder, std::error_code& ec);
void uninstall_crash_handler();

// The signal's name ("SIGSEGV"), or "signal <n>" for any other.
const char* signal_name(int signal);

}  // namespace vyro::crashkit
