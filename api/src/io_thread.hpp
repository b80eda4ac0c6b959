#pragma once
// Which thread is the server's I/O thread, and the check of a header's
// "I/O thread only".
//
// The I/O thread marks itself as it starts; a caller that stands in for it
// (fuzzing's detached connections, which run the whole dispatch on the
// caller's thread) marks itself too. Each class whose header says it runs on
// the I/O thread only checks it at its entries with
// VYRO_API_IO_THREAD_ONLY(): in builds made with the tests (the api
// library's VYRO_API_THREAD_CHECKS, set from VYRO_BUILD_TESTS) a call from
// any other thread aborts, naming where; in other builds the check is one
// call that returns at once.
//
// Threads: any (each thread's mark is its own).

namespace vyro::api::detail {

// The calling thread is a server's I/O thread (or stands in for one).
bool on_io_thread();
void mark_io_thread();
// Whether this build checks the I/O thread's entries.
bool io_thread_checks();
// What a failed check does: writes where, and aborts.
[[noreturn]] void off_io_thread(const char* file, int line, const char* function) noexcept;

}  // namespace vyro::api::detail

#define VYRO_API_IO_THREAD_ONLY()                                                                                      \
    ((!::vyro::api::detail::io_thread_checks() || ::vyro::api::detail::on_io_thread())                                 \
         ? static_cast<void>(0)                                                                                        \
         : ::vyro::api::detail::off_io_thread(__FILE__, __LINE__, __func__))
