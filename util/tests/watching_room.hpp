#pragma once
// A util::memory_room for tests that checks, at each ask, that the heap has
// grown since the room was made by no more than the room has granted so far:
// work that asks before it takes never lets it. Grants up to a limit, so
// that a test can also stop the work part-way.
//
// The heap is the whole process's (the allocator's count, or the
// sanitizer's under AddressSanitizer): a test that uses it runs nothing
// else meanwhile, on no other thread.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>

#include "vyro/util/memory_room.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VYRO_WATCHING_ROOM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYRO_WATCHING_ROOM_SANITIZED 1
#endif
#endif
#if defined(VYRO_WATCHING_ROOM_SANITIZED)
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace vyro::util::testing {

inline std::size_t heap_in_use()
{
#if defined(VYRO_WATCHING_ROOM_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The heap's peak, seen at every allocation: what work took between two
// asks of its room, which a room cannot see (a payload parsed and dropped).
// Under AddressSanitizer only, through its allocation hooks, which
// install() sets up: call it while the program starts, before any thread
// (a namespace-scope constant's initialiser). Elsewhere available() is false.
class heap_peak {
public:
    static bool install()
    {
#if defined(VYRO_WATCHING_ROOM_SANITIZED)
        s_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
#endif
        return s_installed;
    }
    static bool available() { return s_installed; }
    // From now on: what is in use now is the base.
    static void reset()
    {
        s_base = s_in_use.load();
        s_peak = s_base;
    }
    // The most in use since reset(), above its base.
    static std::size_t grown()
    {
        const long long peak = s_peak.load();
        return peak > s_base ? static_cast<std::size_t>(peak - s_base) : 0;
    }

private:
    static void on_malloc(const volatile void*, std::size_t size)
    {
        const long long now = s_in_use.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
        long long peak = s_peak.load();
        while (now > peak && !s_peak.compare_exchange_weak(peak, now)) {
        }
    }
    static void on_free(const volatile void* block)
    {
#if defined(VYRO_WATCHING_ROOM_SANITIZED)
        if (block != nullptr)
            s_in_use.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(block)));
#else
        (void)block;
#endif
    }

    // Counted from 0 when installed: blocks made before and freed after
    // take it below 0, as they take the heap down.
    static inline std::atomic<long long> s_in_use{0};
    static inline std::atomic<long long> s_peak{0};
    static inline long long s_base = 0;
    static inline bool s_installed = false;
};

// Grants what is asked up to `limit`, and checks at each ask that the heap
// has grown by no more than it has granted so far.
class watching_room final : public vyro::util::memory_room {
public:
    explicit watching_room(std::size_t limit = std::numeric_limits<std::size_t>::max())
        : m_limit(limit), m_base(heap_in_use())
    {
    }
    bool grow_to(std::size_t bytes) override
    {
        check();
        ++m_asks;
        m_asked = std::max(m_asked, bytes);
        if (bytes > m_limit)
            return false;
        m_granted = std::max(m_granted, bytes);
        return true;
    }
    // The heap's growth beyond what was granted, at its worst so far.
    void check()
    {
        const std::size_t now = heap_in_use();
        const std::size_t grown = now > m_base ? now - m_base : 0;
        m_worst_excess = std::max(m_worst_excess, grown > m_granted ? grown - m_granted : 0);
        m_grown_peak = std::max(m_grown_peak, grown);
    }
    std::size_t granted() const { return m_granted; }
    // The most asked for, granted or not.
    std::size_t asked() const { return m_asked; }
    std::size_t worst_excess() const { return m_worst_excess; }
    std::size_t grown_peak() const { return m_grown_peak; }
    int asks() const { return m_asks; }

private:
    const std::size_t m_limit;
    const std::size_t m_base;
    std::size_t m_granted = 0;
    std::size_t m_asked = 0;
    std::size_t m_worst_excess = 0;
    std::size_t m_grown_peak = 0;
    int m_asks = 0;
};

}  // namespace vyro::util::testing
