/*
 * Keeps one process-wide record, under one mutex, of the open server, its identity and a count of
 * jobs inside. A job is matched and counted under the lock but runs without it. Closing clears the
 * record first, then waits for the count to reach zero.
 */
#include "server_gate.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vyro::api::detail {

namespace {

struct gate_state {
    std::mutex mutex;
    std::condition_variable left;
    server* open = nullptr;
    server_gate::identity open_id = server_gate::none_open;
    server_gate::identity last_id = server_gate::none_open;
    std::size_t inside = 0;
};

// Never freed: a job on the dispatch queue may still look at it while the
// process's statics go.
gate_state& gate()
{
    static auto* state = new gate_state();
    return *state;
}

}  // namespace

server_gate::identity server_gate::current()
{
    auto& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.open ? g.open_id : none_open;
}

bool server_gate::with_server(identity server_id, const std::function<void(server&)>& job)
{
    auto& g = gate();
    server* reached = nullptr;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.open || server_id == none_open || g.open_id != server_id)
            return false;
        reached = g.open;
        // Counted under the same lock as the check, so close() either sees this job inside or the
        // job finds the gate closed.
        ++g.inside;
    }
    // A destructor does the leaving, so a job that throws is uncounted too and close() does not
    // wait forever.
    struct leave {
        gate_state& g;
        ~leave()
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            --g.inside;
            g.left.notify_all();
        }
    } leaving{g};
    job(*reached);
    return true;
}

void server_gate::open(server& opened)
{
    auto& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.open)
        return;
    g.open = &opened;
    // The first server gets 1 and the next 2, so a job still holding 1 is refused.
    g.open_id = ++g.last_id;
}

void server_gate::close(server& closing, const std::function<void()>& interrupt)
{
    auto& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    // A server that open() passed over leaves the open one untouched.
    if (g.open != &closing)
        return;
    g.open = nullptr;
    g.open_id = none_open;
    if (g.inside == 0)
        return;
    // Jobs need this mutex to leave, and `interrupt` runs without it.
    lock.unlock();
    interrupt();
    lock.lock();
    g.left.wait(lock, [&g] { return g.inside == 0; });
}

}  // namespace vyro::api::detail
