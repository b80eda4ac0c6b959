#pragma once
// The memory a read of outside input may hold, asked for as it grows: the
// reader counts what it holds (its own buffers and what it adds to the
// message it fills) and asks before it takes more; a room that says no stops
// the read, which then gives back what it held.
//
// Called on the reading thread only.

#include <cstddef>

namespace vyro::util {

class read_room {
public:
    virtual ~read_room() = default;
    // The read is about to hold `bytes` in all, more than it has been given
    // so far: true lets it (and `bytes` is given), false stops it. May throw
    // std::bad_alloc, which ends the read as any failed allocation does.
    virtual bool grow_to(std::size_t bytes) = 0;
};

// A room for a read that follows others whose `base` bytes stay held: it
// asks `inner` for the sum.
class room_after final : public read_room {
public:
    room_after(read_room* inner, std::size_t base) : m_inner(inner), m_base(base) {}
    bool grow_to(std::size_t bytes) override { return m_inner == nullptr || m_inner->grow_to(m_base + bytes); }

private:
    read_room* const m_inner;
    const std::size_t m_base;
};

}  // namespace vyro::util
