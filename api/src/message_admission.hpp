#pragma once
// What one connection's incoming messages are charged, from the first
// header byte the frame meter sees to the end of each message: the one
// owner of that charge, and of the connection's refusal for what it sent.
//
// Two layers see a client's frame headers, at different times: the frame
// meter (frame_meter.hpp) as bytes are read, and the websocket library once
// it consumes them, which may be a whole read later (a read carries several
// messages, or the handshake and the frames behind it). The library
// reserves a message's buffer when it meets its first frame's header (asking
// `begin`), and grows it with no call at each continuation header; the
// meter has seen each of those headers first. So the charge is made where
// the meter names a frame (`frame`), in stream order, one entry per
// message: the front entry is the message the library reads or begins
// next, the ones behind it were scanned ahead of it. Nothing the library
// does can give back a charge the meter made for a frame it has not read
// yet.
//
// Invariant: before the meter lets a data frame's header reach the library,
// what the library's buffer for that message will hold once it has read
// that header (its capacity as the standard library grows it: a
// continuation may double it) is charged to the connection's user; or the
// header is kept back (`wait`) until room returns; or, past
// max_message_bytes or with the server's total spent and no room coming
// back, the connection is refused and reads no more.
//
// Every refusal is made here, never left to the library: its own check of
// a continuation (size so far + length > max) wraps for a length near
// 2^64, and it then appends whatever follows to a buffer nobody charged.
//
// What gets in:
// - a message's first frame up to `owed_message_bytes` is charged within
//   its user's share, or past it (owed: the connection then waits for room
//   once the message is handled): flow control, not closing, answers a user
//   that is merely busy;
// - any other frame within the share, or past it while the message is its
//   user's one message past the share (user_account::take_overdraft): a
//   user whose messages are all paused half-way, each waiting for room the
//   others hold, would otherwise wait for ever;
// - otherwise it waits for room, its user's or the server's (a client
//   within its share that meets the total waits too), unless no room can
//   come for it (user_account::total_room_can_come: the total could never
//   hold it, or nothing held anywhere comes back by itself): then no
//   waiting can end, and the connection is refused.
//
// Not thread-safe: the I/O thread only (the library's reads and the
// server's room checks), checked at each entry (io_thread.hpp). No I/O:
// the caller pauses, resumes and closes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "io_thread.hpp"
#include "user_shares.hpp"

namespace vyro::api::detail {

class message_admission {
public:
    enum class verdict : std::uint8_t {
        // The header may go on: what the library reserves for it is charged.
        go,
        // No room yet: the header is kept back and the connection paused
        // until retry() charges it.
        wait,
        // The connection is refused (refusal() says why): nothing more of it
        // is read.
        refused,
    };
    enum class refusal : std::uint8_t {
        none,
        // A frame that takes its message past max_message_bytes, by its
        // length alone or added to the message's bytes so far (the server
        // closes it 1009).
        too_big,
        // Its user's or the server's total, with no room coming back.
        no_room,
        // A handler of its connection failed (the server closes it 1011).
        failed,
    };
    struct rules {
        std::size_t max_message_bytes = 0;
        std::size_t owed_message_bytes = 0;
    };

    // What the library's buffer holds once it has reserved for a message's
    // frames of `need` bytes in all, from `capacity` (libstdc++'s growth:
    // at least twice the old capacity; 15 bytes live in the string itself).
    static constexpr std::uint64_t small_capacity = 15;
    static std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t need)
    {
        if (need <= capacity)
            return capacity;
        return need < 2 * capacity ? 2 * capacity : need;
    }

    message_admission() = default;
    message_admission(const message_admission&) = delete;
    message_admission& operator=(const message_admission&) = delete;

    // The user charged, and the bounds; before the first frame. A
    // connection with no account is charged nothing and never waits.
    void open(std::shared_ptr<user_account> account, rules bounds)
    {
        VYRO_API_IO_THREAD_ONLY();
        m_account = std::move(account);
        m_rules = bounds;
    }

    // The meter has a data frame's header but for its last byte: `size`
    // payload bytes, `first` of a message (else a continuation). Asked
    // again for the same header after `wait`: it goes once retry() has
    // charged it.
    verdict frame(std::uint64_t size, bool first)
    {
        VYRO_API_IO_THREAD_ONLY();
        if (refused())
            return verdict::refused;
        if (m_waiting) {
            if (m_waiting->size == size && m_waiting->first == first && m_waiting->charged) {
                m_waiting.reset();
                return verdict::go;
            }
            m_waiting.reset();
        }
        const verdict result = _charge(size, first);
        if (result == verdict::wait)
            m_waiting = waiting_frame{size, first, false};
        _stall(result == verdict::wait);
        return result;
    }

    // Whether a frame waits for room (and was not charged since).
    bool waiting() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_waiting && !m_waiting->charged;
    }

    // Room may have come back: charges the waiting frame (go), or not yet
    // (wait), or refuses the connection when no room can come. Without a
    // waiting frame, go.
    verdict retry()
    {
        VYRO_API_IO_THREAD_ONLY();
        if (refused())
            return verdict::refused;
        if (!waiting())
            return verdict::go;
        const verdict result = _charge(m_waiting->size, m_waiting->first);
        if (result == verdict::go)
            m_waiting->charged = true;
        if (result != verdict::wait)
            _stall(false);
        return result;
    }

    // The library begins a message whose first frame has `size` bytes;
    // false: it is refused (the library is to reserve nothing for it).
    // Charged when the meter named it; a message the meter never named (a
    // connection not read through one) is charged here.
    bool begin(std::size_t size)
    {
        VYRO_API_IO_THREAD_ONLY();
        // Refused past the limit, at a header the library never gets: the
        // messages scanned before it are read as ever.
        if (refused() && m_refusal != refusal::too_big)
            return false;
        if (!m_messages.empty() && !m_messages.front().begun) {
            m_messages.front().begun = true;
            return true;
        }
        if (_charge(size, true) != verdict::go) {
            if (!refused())
                m_refusal = refusal::no_room;
            return false;
        }
        m_messages.back().begun = true;
        return true;
    }

    // What a message the library has read whole was charged as it arrived,
    // now held for its `capacity` bytes (the buffer it came in), and
    // whether it was owed past its user's share. Grown past the share, the
    // charge keeps its user's one message past it (see end).
    struct arrival {
        byte_charge charge;
        bool owed = false;
    };
    arrival end(std::size_t capacity)
    {
        VYRO_API_IO_THREAD_ONLY();
        arrival done;
        if (m_messages.empty() || !m_messages.front().begun)
            return done;
        auto& front = m_messages.front();
        done.charge = std::move(front.charge);
        done.charge.settle(capacity);
        done.owed = front.owed;
        // The charge keeps the user's place past the share as long as it
        // lives, wherever the message's bytes go (the request it becomes
        // lets it go once answered): a second message grown past the share
        // meanwhile would take its user past it by two.
        if (front.overdraft)
            done.charge.keep(std::move(front.overdraft));
        m_messages.pop_front();
        return done;
    }

    // The server refuses the connection for what it sent; kept (the first
    // reason stays). Gives back what waits.
    void refuse(refusal why)
    {
        VYRO_API_IO_THREAD_ONLY();
        if (m_refusal == refusal::none)
            m_refusal = why == refusal::none ? refusal::no_room : why;
        _stall(false);
        m_waiting.reset();
    }
    bool refused() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_refusal != refusal::none;
    }
    refusal why_refused() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_refusal;
    }

    // Bytes charged for messages not yet ended.
    std::size_t charged() const
    {
        VYRO_API_IO_THREAD_ONLY();
        std::size_t bytes = 0;
        for (const auto& message : m_messages)
            bytes += message.charge.bytes();
        return bytes;
    }
    // Messages charged and not yet ended (scanned ahead included).
    std::size_t messages() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_messages.size();
    }

    // The connection is gone: everything charged goes back.
    void close()
    {
        VYRO_API_IO_THREAD_ONLY();
        _stall(false);
        m_messages.clear();
        m_waiting.reset();
    }
    ~message_admission() { _stall(false); }

private:
    struct message {
        byte_charge charge;
        std::shared_ptr<user_account> overdraft;
        // Payload bytes of its frames so far, and what the library's buffer
        // holds for them.
        std::uint64_t bytes = 0;
        std::uint64_t capacity = 0;
        bool owed = false;
        bool begun = false;
    };
    struct waiting_frame {
        std::uint64_t size = 0;
        bool first = false;
        bool charged = false;
    };

    // A message paused half-way holds what it was charged until room
    // comes: counted as staying while it waits (user_account::stall).
    void _stall(bool paused)
    {
        if (!m_account)
            return;
        if (paused && m_stalled == 0 && m_waiting && !m_waiting->first && !m_messages.empty())
            m_stalled = m_messages.back().charge.bytes();
        else if (paused || m_stalled == 0)
            return;
        m_account->stall(m_stalled, paused);
        if (!paused)
            m_stalled = 0;
    }

    verdict _charge(std::uint64_t size, bool first)
    {
        // The message's bytes so far (those of the message this frame
        // continues, the last one scanned) and the frame's, checked without
        // a sum that could wrap: the length may be anything up to 2^64 - 1.
        const std::uint64_t max = m_rules.max_message_bytes;
        const std::uint64_t before = first || m_messages.empty() ? 0 : m_messages.back().bytes;
        if (size > max || before > max - size) {
            m_refusal = refusal::too_big;
            return verdict::refused;
        }
        // A continuation with no message before it: the library refuses it
        // (a protocol error) before it reserves anything.
        if (!first && m_messages.empty())
            return verdict::go;
        const std::uint64_t capacity_before = first ? small_capacity : m_messages.back().capacity;
        const std::uint64_t capacity = grown_capacity(capacity_before, before + size);
        const auto cost = static_cast<std::size_t>(capacity - (first ? 0 : capacity_before));
        message* into = first ? nullptr : &m_messages.back();
        byte_charge grown;
        bool owed = false;
        std::shared_ptr<user_account> overdraft;
        if (!m_account) {
            // Nobody's to charge.
        } else if (grown = byte_charge::reserve(m_account, cost); grown.held()) {
        } else if (first && size <= m_rules.owed_message_bytes) {
            grown = byte_charge::reserve(m_account, cost, true);
            owed = true;
        } else {
            const bool has = into && into->overdraft;
            if (!has && m_account->take_overdraft()) {
                auto account = m_account;
                overdraft = std::shared_ptr<user_account>(account.get(),
                                                          [account](user_account*) { account->release_overdraft(); });
            }
            if (has || overdraft)
                grown = byte_charge::reserve(m_account, cost, true);
        }
        if (m_account && !grown.held()) {
            // A message paused half-way stays as it is while it waits.
            const std::size_t stays = into && m_stalled == 0 ? into->charge.bytes() : 0;
            if (!m_account->total_room_can_come(cost, stays)) {
                m_refusal = refusal::no_room;
                return verdict::refused;
            }
            return verdict::wait;
        }
        if (first) {
            m_messages.emplace_back();
            into = &m_messages.back();
            into->owed = owed;
        }
        into->charge.merge(std::move(grown));
        if (overdraft)
            into->overdraft = std::move(overdraft);
        into->bytes = before + size;
        into->capacity = capacity;
        return verdict::go;
    }

    std::shared_ptr<user_account> m_account;
    rules m_rules;
    std::deque<message> m_messages;
    std::optional<waiting_frame> m_waiting;
    refusal m_refusal = refusal::none;
    std::size_t m_stalled = 0;
};

}  // namespace vyro::api::detail
