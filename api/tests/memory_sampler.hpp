#pragma once
// What the server's time and memory tests measure against: how much slower
// the sanitizer builds run, and the process's memory beside what the
// server's users are charged for, sampled while an attack runs.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "api_test_support.hpp"
#include "server_impl.hpp"

#if defined(VYRO_API_TEST_SANITIZED)
// The sanitizers' runtimes (clang's and GCC's) have it; only clang ships
// its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vyro::api::testing {

// What the process may grow by beyond what its users are charged for.
constexpr std::size_t memory_slack = 64 * 1024 * 1024 * resident_factor;

// The heap the process has allocated and not freed: what every
// reservation counts in as soon as it is made, though no page of it has
// been touched yet (an attacker that announces a message and never sends
// it leaves the resident set as it was). Under the sanitizers, their
// allocator's count: it keeps 256 MiB of freed blocks in quarantine and
// its shadow beside it, which a plain build gives back.
inline std::size_t heap_in_use()
{
#if defined(VYRO_API_TEST_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    // Every arena's blocks in use, and the blocks mapped on their own.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// What the process has grown by since `before`: its heap, and in a plain
// build its resident set too (memory taken outside the heap), whichever
// grew more.
struct memory_use {
    std::size_t heap = heap_in_use();
#if defined(VYRO_API_TEST_SANITIZED)
    std::size_t growth_since(const memory_use& before) const { return above(heap, before.heap); }
#else
    std::size_t resident = resident_bytes();
    std::size_t growth_since(const memory_use& before) const
    {
        return std::max(above(heap, before.heap), above(resident, before.resident));
    }
#endif
    static std::size_t above(std::size_t now, std::size_t then) { return now > then ? now - then : 0; }
};

// The most the server held, and the most the process grew by, while it
// runs: sampled every few milliseconds from its construction on.
class memory_sampler {
public:
    explicit memory_sampler(server::impl& server)
        : m_server(server), m_held_before(server.held_bytes()), m_thread([this] { run(); })
    {
    }
    ~memory_sampler() { stop(); }
    void stop()
    {
        m_running.store(false);
        if (m_thread.joinable())
            m_thread.join();
    }
    std::size_t held_peak() const { return m_held_peak.load(); }
    std::size_t growth_peak() const { return m_growth_peak.load(); }
    std::size_t held_before() const { return m_held_before; }
    // The most the process had grown by, at one sample, beyond what it had
    // come to hold since the sampler began: memory no user was charged for.
    std::size_t uncharged_peak() const { return m_uncharged_peak.load(); }
    std::string describe() const
    {
        // The heap's part apart: past the charges there, an allocation no
        // one was charged for; in the resident set alone, freed memory the
        // allocator kept.
        return "grew by " + std::to_string(growth_peak() / 1024) + " KiB at most; held " +
               std::to_string(held_peak() / 1024) + " KiB at most; grew past its charges by " +
               std::to_string(uncharged_peak() / 1024) + " KiB at most (its heap by " +
               std::to_string(m_heap_uncharged_peak.load() / 1024) + " KiB)";
    }

private:
    void run()
    {
        while (m_running.load()) {
            // The charges read on either side of the memory: the server
            // charges bytes before it takes them and gives a charge back
            // after the bytes went, so a byte the memory counts is charged
            // at one reading or the other, whichever way the charges moved
            // meanwhile (a charge made after the first reading is in the
            // second; one given back before the second, in the first). A
            // sample whose readings a descheduling of this thread set far
            // apart, so that bytes could come and go between them unseen,
            // is dropped.
            const auto began = std::chrono::steady_clock::now();
            const std::size_t held_first = m_server.held_bytes();
            const memory_use now;
            const std::size_t growth = now.growth_since(m_used_before);
            const std::size_t heap_growth = memory_use::above(now.heap, m_used_before.heap);
            const std::size_t held = m_server.held_bytes();
            if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1)) {
                const std::size_t most_held = std::max(held_first, held);
                const std::size_t charged = most_held > m_held_before ? most_held - m_held_before : 0;
                m_held_peak.store(std::max(m_held_peak.load(), held));
                m_growth_peak.store(std::max(m_growth_peak.load(), growth));
                m_uncharged_peak.store(std::max(m_uncharged_peak.load(), memory_use::above(growth, charged)));
                m_heap_uncharged_peak.store(
                    std::max(m_heap_uncharged_peak.load(), memory_use::above(heap_growth, charged)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    server::impl& m_server;
    const std::size_t m_held_before;
    const memory_use m_used_before;
    std::atomic<bool> m_running{true};
    std::atomic<std::size_t> m_held_peak{0};
    std::atomic<std::size_t> m_growth_peak{0};
    std::atomic<std::size_t> m_uncharged_peak{0};
    std::atomic<std::size_t> m_heap_uncharged_peak{0};
    std::thread m_thread;
};

}  // namespace vyro::api::testing
