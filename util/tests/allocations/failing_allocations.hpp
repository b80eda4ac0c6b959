#pragma once
// Allocation failures on demand, for tests that sweep the failure points of
// a call: the n-th allocation the calling thread makes through operator new
// fails, for n = 0, 1, 2 ... until the call gets through without meeting it.
//
// failing_allocations.cpp replaces every form of the global operator new and
// delete (plain and array; nothrow; aligned; sized) with ones over malloc
// and free, for the whole program that links it. Under AddressSanitizer too:
// clang's runtime keeps its operators in an archive member of their own,
// which the linker then leaves out, and GCC's shared runtime yields to the
// program's. The sanitizer still sees every block (malloc is its), so
// overflows, use after free and leaks are still found; a new/delete or
// new[]/delete mismatch no longer is. Hence: link it into a test program of
// its own (util_allocation_tests), never into one whose other tests rely on
// those reports.
//
// Disarmed (the default, and on every thread but the armed one) the
// operators only allocate. Armed, the thread's allocations are numbered
// from 0; the one numbered `fail_at` fails as an exhausted heap with no
// new-handler does: std::bad_alloc, or a null pointer from the nothrow
// forms. Arming and every call here belong to the arming thread.
//
// The test owns what it asserts: do it with the injection disarmed (gtest
// allocates), as sweep_allocation_failures() does.

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyro/util/memory_room.hpp"

namespace vyro::testing {

class failing_allocations {
public:
    enum class then_t {
        succeed,  // the allocations after the failed one succeed
        fail,     // every one after it fails too: memory stays short, so
                  // what runs while unwinding cannot allocate either
    };

    // Arms the calling thread, numbering its allocations from 0. One armed
    // object per thread at a time.
    explicit failing_allocations(std::size_t fail_at, then_t then = then_t::succeed);
    // Disarms the thread.
    ~failing_allocations();
    failing_allocations(const failing_allocations&) = delete;
    failing_allocations& operator=(const failing_allocations&) = delete;

    // The allocations the thread asked for since arming, failed ones too.
    std::size_t count() const;
    // Whether the allocation numbered `fail_at` was reached.
    bool failed() const;
};

// Calls `attempt()` with allocation n of the thread failing, for n = 0, 1,
// 2 ..., until an attempt ends without reaching allocation n (it then ran
// with nothing failed), and returns that n: the number of failure points.
// Each attempt that reaches its failure must end in std::bad_alloc, and then
// `after_failure(n)` runs, disarmed, to check what the failed attempt left;
// any other end is a test failure here (another exception leaves through
// gtest). Stops at the first fatal failure.
template <typename Attempt, typename AfterFailure>
std::size_t sweep_allocation_failures(Attempt&& attempt, AfterFailure&& after_failure,
                                      failing_allocations::then_t then = failing_allocations::then_t::succeed)
{
    for (std::size_t n = 0;; ++n) {
        bool threw = false;
        bool reached = false;
        {
            failing_allocations failing(n, then);
            try {
                attempt();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            reached = failing.failed();
        }
        if (!reached) {
            EXPECT_FALSE(threw) << "std::bad_alloc with no allocation made to fail, at " << n;
            return n;
        }
        if (!threw) {
            ADD_FAILURE() << "allocation " << n << " failed, and the call ended without std::bad_alloc";
            return n;
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        after_failure(n);
        if (::testing::Test::HasFatalFailure())
            return n;
    }
}

// A room that grants what is asked up to `limit`. Each ask is written down,
// so that a room's own allocations are swept too (a room may throw
// std::bad_alloc).
class listing_room final : public vyro::util::memory_room {
public:
    explicit listing_room(std::size_t limit) : m_limit(limit) {}
    bool grow_to(std::size_t bytes) override
    {
        m_asks.push_back(bytes);
        return bytes <= m_limit;
    }
    const std::vector<std::size_t>& asks() const { return m_asks; }

private:
    const std::size_t m_limit;
    std::vector<std::size_t> m_asks;
};

// A case's room limit meaning no room is handed over at all.
constexpr std::size_t no_room = std::numeric_limits<std::size_t>::max();

}  // namespace vyro::testing
