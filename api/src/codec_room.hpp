#pragma once
// Any thread (the codec's). The room a client's frame is decoded in, or a
// frame is written in: what the work holds besides its input, asked for as
// it grows (vyro/util/memory_room.hpp; a JSON text unpacks an Any's payload
// to write it, which for a payload of many empty messages is far more than
// its bytes).
//
// On a codec worker the room is its user's charge for the work, grown on
// each ask as byte_charge::hold grows a charge (past the user's share,
// never past the server's total: a user's codec jobs run one at a time);
// an ask the total cannot meet now stops the work, which then waits in its
// user's line for as much again as it asked (codec_service's wait_again)
// and runs anew, or is refused when that room can never come (a broadcast's
// frame, which waits for nothing, is lost to that subscriber). Short work
// done where its message is (a frame decoded on the I/O thread, a short
// answer written by the thread that has it) has a fixed room, charged to no
// one (a short message's work cannot come near it); work that asks for more
// goes to the workers.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <memory>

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

// What a decode that stopped at an ask of `asked` bytes waits for: twice
// that (where it had read to is not known; a text of the same shape to its
// end takes more), or the most that could come for it short of that, and
// never less than a quarter more. Each wait thus asks for more than the run
// before it reached, so a decode that can never be held ends refused.
inline std::size_t room_to_wait_for(const std::shared_ptr<user_account>& account, std::size_t asked)
{
    const std::size_t least = asked + asked / 4;
    if (!account)
        return 2 * asked;
    for (const std::size_t candidate : {2 * asked, asked + asked / 2, least})
        if (account->total_room_can_come(candidate))
            return candidate;
    return least;
}

// What a codec job that asked for `asked` bytes freed goes back to the
// system once it ends, when that is much: a decode or a print of many small
// values frees hundreds of MB in blocks of a few dozen bytes, which the
// allocator keeps otherwise (only the top of a heap goes back by itself),
// so that a burst of them left the process that much larger, with nothing
// held. A few milliseconds beside such work.
constexpr std::size_t trimmed_work_bytes = 16 * 1024 * 1024;
inline void give_back_after(std::size_t asked)
{
    if (asked >= trimmed_work_bytes)
        ::malloc_trim(0);
}

// The fixed room of short work: a frame of at most 4 KiB (a JSON text of at
// most 64 objects and arrays, _decodes_on_workers) holds at most some
// hundred KiB however it is shaped.
constexpr std::size_t inline_codec_room = 1024 * 1024;

class fixed_room final : public vyro::util::memory_room {
public:
    explicit fixed_room(std::size_t bytes) : m_bytes(bytes) {}
    bool grow_to(std::size_t bytes) override { return bytes <= m_bytes; }

private:
    const std::size_t m_bytes;
};

}  // namespace vyro::api::detail
