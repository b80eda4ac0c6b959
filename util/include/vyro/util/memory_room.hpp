#pragma once
// The memory a piece of work on outside input may hold, asked for as it
// grows: a reader counts what it holds (its own buffers and what it adds to
// the message it fills), a writer the text it makes and what it unpacks to
// make it, and each asks before it takes more; a room that says no stops the
// work, which then gives back what it held.
//
// Called on the working thread only.

#include <cstddef>

namespace vyro::util {

class memory_room {
public:
    virtual ~memory_room() = default;
    // The work is about to hold `bytes` in all, more than it has been given
    // so far: true lets it (and `bytes` is given), false stops it. May throw
    // std::bad_alloc, which ends the work as any failed allocation does.
    virtual bool grow_to(std::size_t bytes) = 0;
};

// A room for work that follows other work whose `base` bytes stay held: it
// asks `inner` for the sum.
class room_after final : public memory_room {
public:
    room_after(memory_room* inner, std::size_t base) : m_inner(inner), m_base(base) {}
    bool grow_to(std::size_t bytes) override { return m_inner == nullptr || m_inner->grow_to(m_base + bytes); }

private:
    memory_room* const m_inner;
    const std::size_t m_base;
};

}  // namespace vyro::util
