#pragma once
// Any thread (the decode's). The room a client's frame is decoded in: what
// the decode holds besides the frame, asked for as it grows
// (vyro/util/memory_room.hpp).
//
// On a codec worker the room is its user's charge for the decode's work,
// grown on each ask as byte_charge::hold grows a charge (past the user's
// share, never past the server's total: a user's decodes run one at a
// time); an ask the total cannot meet now stops the decode, which then
// waits in its user's line for as much again as it asked (codec_service's
// wait_again) and runs anew, or is refused when that room can never come.
// A short frame decoded on the I/O thread has a fixed room, charged to no
// one (one decode at a time there, and a short text's decode cannot come
// near it); a frame that asks for more goes to the workers.

#include <algorithm>
#include <cstddef>

#include "user_shares.hpp"
#include "vyro/util/memory_room.hpp"

namespace vyro::api::detail {

class charged_room final : public vyro::util::memory_room {
public:
    // `charge`: the work's charge, grown here; it must outlive the room.
    explicit charged_room(byte_charge& charge) : m_charge(charge) {}

    bool grow_to(std::size_t bytes) override
    {
        m_asked = std::max(m_asked, bytes);
        if (bytes <= m_charge.bytes() || !m_charge.account())
            return true;
        byte_charge more = byte_charge::hold(m_charge.account(), bytes - m_charge.bytes());
        if (!more.held())
            return false;
        m_charge.merge(std::move(more));
        return true;
    }
    // The most the decode asked for (the ask that stopped it, if any).
    std::size_t asked() const { return m_asked; }

private:
    byte_charge& m_charge;
    std::size_t m_asked = 0;
};

class fixed_room final : public vyro::util::memory_room {
public:
    explicit fixed_room(std::size_t bytes) : m_bytes(bytes) {}
    bool grow_to(std::size_t bytes) override { return bytes <= m_bytes; }

private:
    const std::size_t m_bytes;
};

}  // namespace vyro::api::detail
