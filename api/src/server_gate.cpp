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

bool server_gate::with_server(const std::function<void(server&)>& job)
{
    auto& g = gate();
    server* reached = nullptr;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.open)
            return false;
        reached = g.open;
        ++g.inside;
    }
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
    if (!g.open)
        g.open = &opened;
}

void server_gate::close(server& closing, const std::function<void()>& interrupt)
{
    auto& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (g.open != &closing)
        return;
    g.open = nullptr;
    if (g.inside == 0)
        return;
    lock.unlock();
    interrupt();
    lock.lock();
    g.left.wait(lock, [&g] { return g.inside == 0; });
}

}  // namespace vyro::api::detail
