#pragma once
// Whether the server reads one connection: the one owner of every reason
// it does not.
//
// Each reason is held and released by name; the gate runs its pause action
// when its first reason comes and its resume action when its last one goes.
// What the library's reading then does is read_switch.hpp's, the one owner
// of resuming it: a pause takes effect at once, a resume only once no read
// is under way. Holding a reason already held and releasing one not held
// change nothing, so the places that hold do not look at each other's
// reasons.
//
// `refused` is never released: the connection is being closed for what it
// sent, and nothing more of it is read whatever else goes.
//
// Time: while the gate holds the connection the server is the one not
// reading, and the client cannot be slow: the time from the pause to the
// reading's resume is left out of a message's age (the rule: server.hpp,
// message_timeout).
//
// Threads: the server's I/O thread only, checked at each entry
// (io_thread.hpp). `pause` runs inside hold() and `resume` inside
// release(); neither may hold or release on the same gate.
// A pause from outside the connection's read handler takes effect when the
// read under way, if any, has been handled: the library then issues no
// further read.

#include <cstdint>
#include <functional>
#include <utility>

#include "io_thread.hpp"

namespace vyro::api::detail {

class read_gate {
public:
    enum class reason : std::uint8_t {
        // Messages of its last read wait in its inbox for a turn of the
        // I/O thread.
        turn = 1u << 0,
        // Its user holds its whole share (or its share of requests waiting
        // for answers) while room is coming back.
        share = 1u << 1,
        // A request it sent waits for its user's room.
        parked = 1u << 2,
        // Its last message was let in past its user's share.
        owed = 1u << 3,
        // A throttled router queue's pause, which its sender would have
        // slept.
        throttle = 1u << 4,
        // The next frame of the message it is sending waits for its user's
        // room.
        frame_room = 1u << 5,
        // A message of it was refused and it is being closed.
        refused = 1u << 6,
        // Its last message is being decoded on a codec worker
        // (codec_workers.hpp): the next waits for it, in order.
        codec = 1u << 7,
    };

    using action = std::function<void()>;

    read_gate() = default;
    read_gate(action pause, action resume) : m_pause(std::move(pause)), m_resume(std::move(resume)) {}
    read_gate(const read_gate&) = delete;
    read_gate& operator=(const read_gate&) = delete;

    // The actions, for a gate made before its connection could be named;
    // only while nothing holds it.
    void bind(action pause, action resume)
    {
        VYRO_API_IO_THREAD_ONLY();
        m_pause = std::move(pause);
        m_resume = std::move(resume);
    }

    // True when the connection was read until now (its reading was paused
    // here).
    bool hold(reason why)
    {
        VYRO_API_IO_THREAD_ONLY();
        const bool was_open = m_reasons == 0;
        m_reasons |= bit(why);
        if (was_open && m_pause)
            m_pause();
        return was_open;
    }

    // True when this was the last reason (its reading was resumed here).
    bool release(reason why)
    {
        VYRO_API_IO_THREAD_ONLY();
        if ((m_reasons & bit(why)) == 0 || why == reason::refused)
            return false;
        m_reasons &= static_cast<std::uint8_t>(~bit(why));
        if (m_reasons != 0)
            return false;
        if (m_resume)
            m_resume();
        return true;
    }

    bool held() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_reasons != 0;
    }
    bool holds(reason why) const
    {
        VYRO_API_IO_THREAD_ONLY();
        return (m_reasons & bit(why)) != 0;
    }

    // The connection is gone: its actions (and what they hold) go too, and
    // nothing resumes it.
    void close()
    {
        VYRO_API_IO_THREAD_ONLY();
        m_reasons |= bit(reason::refused);
        m_pause = nullptr;
        m_resume = nullptr;
    }

private:
    static std::uint8_t bit(reason why) { return static_cast<std::uint8_t>(why); }
    std::uint8_t m_reasons = 0;
    action m_pause;
    action m_resume;
};

}  // namespace vyro::api::detail
