#pragma once
// How jobs on other threads reach the server singleton without outliving
// it. The endpoint "api" starts and stops the server on the background
// dispatch queue, and the router's shutdown waits for an endpoint's stop
// only so long (its endpoint_stop_timeout) before the host goes on to
// destroy the server: a stop job still joining a busy worker would then run
// inside a server being freed.
//
// A job runs with the server it was made for, and only while that one is
// open: each server opened gets an identity never given again in the
// process, which a job takes when it is posted (current()). The server's
// destruction closes the gate first: a job that comes later finds none, or
// another server that it does not reach, and does not run; the jobs
// already inside are interrupted (the caller's `interrupt`, which stops the
// server so that their waits end) and waited for before the server goes.
// Safe from any thread; a job must not destroy the server (its destruction
// would wait for the job).

#include <cstdint>
#include <functional>

namespace vyro::api {

class server;

namespace detail {

class server_gate {
public:
    // A server's identity in this process; none_open stands for none.
    using identity = std::uint64_t;
    static constexpr identity none_open = 0;
    // The open server's identity (none_open when none is).
    static identity current();
    // Runs `job` on the calling thread with the open server and returns
    // true when that server is `server_id`; returns false without running
    // it otherwise (none open, being destroyed, or another one since).
    static bool with_server(identity server_id, const std::function<void(server&)>& job);

    // From the server's constructor: the server jobs reach from now on,
    // unless another is open already.
    static void open(server& opened);
    // From its destructor, before it frees anything: no job reaches it
    // afterwards; if jobs are inside, `interrupt` runs once and the call
    // returns when they have left.
    static void close(server& closing, const std::function<void()>& interrupt);
};

}  // namespace detail
}  // namespace vyro::api
