#pragma once
// How much of the I/O thread's time short frames may take to decode there,
// measured: the one rule that decides whether a frame of a few KiB is
// decoded inline or on the codec workers (server_codecs.cpp).
//
// The cost of a short text cannot be told from its size or its shape: 4 KiB
// of 2,000 numbers, of unique keys or of escapes took 220 to 547 us against
// some 20 us for a plain GET, and 19 connections of each of ten users
// flooding such texts held every other client seconds behind them. So the
// time each inline decode takes is measured (a steady clock around it) and
// counted twice: to the window it began in, and to its user.
//
// - Time runs in windows of `window`, from the first question asked. A
//   decode that took more than `handoff` (what sending a frame to the
//   workers costs the I/O thread itself: the job's posting, the read gate,
//   the hand-back) counts whole; one that took no more counts nothing, as
//   the workers would have cost the thread as much.
// - The window's total: once what its inline decodes took reaches `share`,
//   every short frame goes to the workers until the window ends. So the
//   inline decodes begun in a window take at most `share` plus the one that
//   crossed it, whatever the number of users and however they time their
//   frames: the bound is the count itself, not a divisor's promise.
// - Within it, each user's slice: `share` divided by the users known to the
//   clock (those that asked within `memory`, or still owe). A user's
//   account owes what its decodes took, less its slice of each window since;
//   while it owes a slice or more, its short frames go to the workers, in
//   its turn, where they cost only its own time. The slices of a window add
//   up to its share, and a user that asked lately counts even in a window
//   it is quiet in (a user whose frames come round more slowly than a
//   window, or in bursts), so no user takes in a window more than its slice
//   and one decode. After `memory` in which nobody asked, nothing is owed
//   any more.
//
// A user whose frames are cheap (a plain GET) never pays two thread
// switches for them while the window has room. Its first frame in a window
// whose total is spent goes to the workers like any other.
//
// I/O thread only (no lock; checked at each entry, io_thread.hpp): the
// server asks before and records after each decode there, with nothing
// asked in between.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "io_thread.hpp"

namespace vyro::api::detail {

class inline_decode_clock {
public:
    using clock = std::chrono::steady_clock;

    struct rules {
        clock::duration window = std::chrono::milliseconds(10);
        // What of each window the I/O thread may spend on inline decodes
        // (its share: a quarter).
        clock::duration share = std::chrono::microseconds(2500);
        clock::duration handoff = std::chrono::microseconds(20);
        // How long a user that asked still counts among those sharing the
        // windows: longer than a flooded server takes to come round to a
        // connection whose last frame went to the workers.
        clock::duration memory = std::chrono::milliseconds(100);
    };

    inline_decode_clock() = default;
    explicit inline_decode_clock(const rules& r) : m_rules(r) {}

    // Whether `user`'s next short frame is decoded inline now.
    bool may_decode_inline(std::uint32_t user, clock::time_point now)
    {
        VYRO_API_IO_THREAD_ONLY();
        _roll(now);
        auto& account = m_users[user];
        account.last_asked = m_window;
        if (m_window_spent >= m_rules.share)
            return false;
        return account.owed < _slice();
    }

    // An inline decode of `user`'s took `took` (after may_decode_inline).
    void spent(std::uint32_t user, clock::duration took)
    {
        VYRO_API_IO_THREAD_ONLY();
        if (took <= m_rules.handoff)
            return;
        m_window_spent += took;
        auto [it, added] = m_users.try_emplace(user);
        if (added)
            it->second.last_asked = m_window;
        it->second.owed += took;
    }

    // What each user may owe and still decode inline in the current window.
    clock::duration slice() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return _slice();
    }

    // What the inline decodes begun in the current window took, counted.
    clock::duration window_spent() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_window_spent;
    }

    // Users the clock knows: they asked within `memory`, or still owe.
    std::size_t accounts() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_users.size();
    }

private:
    struct account {
        clock::duration owed{};
        // The window it last asked in.
        std::int64_t last_asked = 0;
    };

    clock::duration _slice() const
    {
        return m_rules.share / static_cast<clock::rep>(std::max<std::size_t>(1, m_users.size()));
    }

    void _roll(clock::time_point now)
    {
        if (m_started == clock::time_point())
            m_started = now;
        if (now - m_started < m_rules.window)
            return;
        const auto windows = static_cast<std::int64_t>((now - m_started) / m_rules.window);
        m_started += m_rules.window * windows;
        m_window_spent = clock::duration::zero();
        // Each window that ended repays every account its slice of that
        // window, the users known in it sharing it; past `memory` without a
        // question from anyone, the rest is forgiven.
        const std::int64_t remembered = _memory_windows();
        if (windows > remembered) {
            m_users.clear();
            m_window += windows;
            return;
        }
        const std::int64_t ended = m_window + windows;
        while (m_window < ended && !m_users.empty()) {
            const auto repaid = _slice();
            ++m_window;
            for (auto it = m_users.begin(); it != m_users.end();) {
                auto& a = it->second;
                a.owed = a.owed > repaid ? a.owed - repaid : clock::duration::zero();
                if (a.owed == clock::duration::zero() && m_window - a.last_asked >= remembered)
                    it = m_users.erase(it);
                else
                    ++it;
            }
        }
        m_window = ended;
    }

    std::int64_t _memory_windows() const
    {
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(m_rules.memory / m_rules.window));
    }

    rules m_rules;
    std::unordered_map<std::uint32_t, account> m_users;
    // The current window: its start, its number, what its inline decodes
    // took.
    clock::time_point m_started{};
    std::int64_t m_window = 0;
    clock::duration m_window_spent{};
};

}  // namespace vyro::api::detail
