#pragma once
// How much of the I/O thread's time each user's short frames may take to
// decode there, measured: the one rule that decides whether a frame of a
// few KiB is decoded inline or on the codec workers (server_codecs.cpp).
//
// The cost of a short text cannot be told from its size or its shape: 4 KiB
// of 2,000 numbers, of unique keys or of escapes took 220 to 547 us against
// some 20 us for a plain GET, and 19 connections of each of ten users
// flooding such texts held every other client seconds behind them. So the
// time each inline decode takes is measured (a steady clock around it) and
// charged to its user:
//
// - Time runs in windows of `window`. In each, the I/O thread may spend
//   `share` of it on inline decodes, split evenly between the users whose
//   short frames came in the window before (at least one): a user's slice.
// - A user's account holds what its inline decodes took beyond `handoff`
//   each (what sending a frame to the workers costs the I/O thread itself:
//   the job's posting, the read gate, the hand-back; below it the workers
//   would cost the thread more than the decode), less a slice for each
//   window since. While it holds a whole slice or more, the user's
//   short frames go to the workers, in its turn, where they cost only the
//   user's own time; once it is back under, they are decoded inline again.
//
// So over time the I/O thread decodes inline for at most `share` of each
// window (one decode per user beyond, and in the window a user first
// comes, its slice more), whatever the frames hold, and a user whose
// frames are cheap (a plain GET) never pays two thread switches for them.
//
// I/O thread only (no lock): the server asks before and records after
// each decode there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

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
    };

    inline_decode_clock() = default;
    explicit inline_decode_clock(const rules& r) : m_rules(r) {}

    // Whether `user`'s next short frame is decoded inline now.
    bool may_decode_inline(std::uint32_t user, clock::time_point now)
    {
        _roll(now);
        auto& account = m_users[user];
        if (!account.asked) {
            account.asked = true;
            ++m_asking;
        }
        return account.spent < slice();
    }

    // An inline decode of `user`'s took `took` (after may_decode_inline).
    void spent(std::uint32_t user, clock::duration took)
    {
        if (took > m_rules.handoff)
            m_users[user].spent += took - m_rules.handoff;
    }

    // What each user that asks may spend in the current window.
    clock::duration slice() const
    {
        return _whole() / static_cast<clock::rep>(m_asked_before == 0 ? 1 : m_asked_before);
    }

    // Users with an account: time left to repay, or a frame in this window.
    std::size_t accounts() const { return m_users.size(); }

private:
    struct account {
        clock::duration spent{};
        // It asked in the current window.
        bool asked = false;
    };

    clock::duration _whole() const { return m_rules.share; }

    void _roll(clock::time_point now)
    {
        if (m_started == clock::time_point())
            m_started = now;
        if (now - m_started < m_rules.window)
            return;
        const auto windows = (now - m_started) / m_rules.window;
        m_started += m_rules.window * windows;
        // Each account is repaid the slice of the window that ended, and
        // the whole share for each quiet window after it; those with
        // nothing left to repay go.
        const auto repaid = slice() + _whole() * (windows - 1);
        for (auto it = m_users.begin(); it != m_users.end();) {
            auto& a = it->second;
            a.spent = a.spent > repaid ? a.spent - repaid : clock::duration::zero();
            a.asked = false;
            if (a.spent == clock::duration::zero())
                it = m_users.erase(it);
            else
                ++it;
        }
        // The users that asked in the window just ended share the next;
        // after a quiet window, nobody did.
        m_asked_before = windows == 1 ? m_asking : 0;
        m_asking = 0;
    }

    rules m_rules;
    std::unordered_map<std::uint32_t, account> m_users;
    // The current window's start; users that asked in it, and in the one
    // before.
    clock::time_point m_started{};
    std::size_t m_asking = 0;
    std::size_t m_asked_before = 1;
};

}  // namespace vyro::api::detail
