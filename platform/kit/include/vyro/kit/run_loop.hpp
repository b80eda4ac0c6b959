#pragma once
// Run loops: a list of jobs run by the thread that calls run().
//
// Any thread may post to a loop; the jobs run one after another, in the
// order posted, on the thread inside run() (or run_pending()). The main run
// loop is the loop of the thread that first calls run_loop::main() (the
// host's main thread, at start-up); every other thread gets its own loop from
// run_loop::current() on first use. A loop stays valid while anyone holds its
// shared pointer; jobs posted to a loop that nobody runs any more simply wait
// and are dropped with the loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "vyro/kit/job.hpp"

namespace vyro::kit {

class run_loop {
public:
    explicit run_loop(std::string name);
    // Drops the jobs still waiting. Must not be running.
    ~run_loop();
    run_loop(const run_loop&) = delete;
    run_loop& operator=(const run_loop&) = delete;

    // The process's main run loop (see above), named "main run loop" unless
    // a program has named it.
    static std::shared_ptr<run_loop> main();
    // The same loop, named `name` from now on (a program names it after
    // itself); makes it on the calling thread when it does not exist yet.
    static std::shared_ptr<run_loop> main(const std::string& name);
    // The calling thread's loop, made on first use.
    static std::shared_ptr<run_loop> current();

    // False when `job` is empty.
    bool enqueue_job(job_ptr job);
    bool post(std::function<void()> function);

    // Runs jobs on the calling thread until stop(). A stop() that comes
    // before run() makes it return at once; either way the request is used
    // up when run() returns. One thread at a time.
    void run();
    // Runs the jobs waiting now (not those they post) and returns how many.
    std::size_t run_pending();
    // Makes run() return after the job in progress; from any thread.
    void stop();

    bool is_running() const;
    std::size_t pending_jobs() const;
    // A copy: the main loop's name may change while others read it.
    std::string name() const;
    void set_name(std::string name);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::kit
