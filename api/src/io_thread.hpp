#pragma once
// Which thread is the server's I/O thread, and the check of a header's
// "I/O thread only".
//
// A server's I/O thread is marked while it runs (io_thread_scope, for the
// whole of its worker); a caller that stands in for it (a detached
// connection's calls, which run the whole dispatch on the caller's thread
// while the server does not run: fuzzing, tests) is marked for each such
// call and no longer. A mark never outlives its scope.
//
// The check, VYRO_API_IO_THREAD_ONLY(), stands at the entries of every
// class whose header says "I/O thread only" (the acceptor, the reader,
// the read gate and switch, the metered socket, message admission, the
// inline decode clock, the room holds, the remote routers) and of the
// server's own I/O-thread functions: while some thread is marked, a call
// from a thread that is not aborts, naming where. While none is (no server
// runs its I/O thread: a class's unit test driving an object on its own
// thread, a server being made, or one whose I/O thread has ended) the
// caller has no I/O thread to race with, and the check passes. It runs in
// builds made with the tests (the api library's VYRO_API_THREAD_CHECKS,
// set from VYRO_BUILD_TESTS); in other builds it is one call that returns
// at once.
//
// Threads: any (each thread's mark is its own).

namespace vyro::api::detail {

// The calling thread is a server's I/O thread, or stands in for one now.
bool on_io_thread();

// Marks the calling thread as an I/O thread for the scope's life; the mark
// it had before comes back when the scope ends. Allocates nothing.
class io_thread_scope {
public:
    io_thread_scope() noexcept;
    ~io_thread_scope();
    io_thread_scope(const io_thread_scope&) = delete;
    io_thread_scope& operator=(const io_thread_scope&) = delete;

private:
    bool m_was_marked;
};

// Whether this build checks the I/O thread's entries.
bool io_thread_checks();
// The check (see above); `file`, `line` and `function` name the entry.
void check_io_thread(const char* file, int line, const char* function) noexcept;

}  // namespace vyro::api::detail

#define VYRO_API_IO_THREAD_ONLY() ::vyro::api::detail::check_io_thread(__FILE__, __LINE__, __func__)
