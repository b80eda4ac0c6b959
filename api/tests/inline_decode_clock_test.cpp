// The I/O thread's time for inline decodes: the window's total, each
// user's slice of it, what its decodes took repaid window by window, the
// slice shared by the users known to the clock. Time is given, not read.
#include "inline_decode_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vyro::api::detail {
namespace {

using std::chrono::microseconds;

// A script of one case, a step per word (windows of 10 ms, a share of
// 2,500 us, a hand-off of 20 us):
//   A?      user A asks now: the log shows "A" (inline) or "a" (workers)
//   A+300   an inline decode of A's took 300 us
//   @12000  the clock is now 12,000 us after the start
struct clock_case {
    const char* name;
    const char* script;
    const char* log;
};

std::string run(const char* script)
{
    inline_decode_clock::rules rules;
    rules.window = std::chrono::milliseconds(10);
    rules.share = microseconds(2500);
    rules.handoff = microseconds(20);
    inline_decode_clock clock(rules);
    const auto start = inline_decode_clock::clock::time_point() + std::chrono::hours(1);
    auto now = start;
    std::istringstream words(script);
    std::string word;
    std::string log;
    while (words >> word) {
        if (word[0] == '@') {
            now = start + microseconds(std::stol(word.substr(1)));
        } else if (word[1] == '?') {
            const bool inline_now = clock.may_decode_inline(static_cast<std::uint32_t>(word[0]), now);
            log += inline_now ? word[0] : static_cast<char>(word[0] - 'A' + 'a');
        } else {
            clock.spent(static_cast<std::uint32_t>(word[0]), microseconds(std::stol(word.substr(2))));
        }
    }
    return log;
}

TEST(inline_decode_clock, gives_each_user_its_slice_of_the_io_threads_time)
{
    const clock_case cases[] = {
        {"cheap decodes stay inline", "A? A+20 A? A+20 A? A+20 @5000 A? A+20 A?", "AAAAA"},
        {"a user past its slice goes to the workers for the rest of the window", "A? A+2000 A? A+620 A? A? @9999 A?",
         "AAaaa"},
        {"and comes back once the next window has repaid it", "A? A+2600 A? @10000 A?", "AaA"},
        // 547 us a decode: four fit a slice of 2,500 us, the fifth passes it.
        {"a costly flood: five inline a window, the rest on the workers",
         "A? A+547 A? A+547 A? A+547 A? A+547 A? A+547 A? A? @10000 A?", "AAAAAaaA"},
        {"time spent past several slices is repaid over as many windows", "A? A+7600 @10000 A? @20000 A? @30000 A?",
         "AaaA"},
        {"one user's time is not another's", "A? A+5000 @10000 B? A? B? B+100 B?", "ABaBB"},
        // Ten users asked in the window before, and count in this one: 250 us
        // each.
        {"the slice is shared by the users known to the clock",
         "A? B? C? D? E? F? G? H? I? J? @10000 A? A+300 A? B? B+200 B?", "ABCDEFGHIJAaBB"},
        // Empty frames flooded by many users (250 us each): each is
        // cheaper than its trip to the workers would be.
        {"decodes cheaper than a hand-off cost nothing",
         "A? B? C? D? E? F? G? H? I? J? @10000 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? "
         "A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+300 A?",
         "ABCDEFGHIJAAAAAAAAAAAAAAAa"},
        // Four users known: 625 us each, in a quiet window too.
        {"users that asked lately keep their part after a quiet window",
         "A? B? C? D? @10000 @25000 A? A+600 A? A+200 A?", "ABCDAAa"},
        {"after a memory with nobody asking one user has the whole share again",
         "A? B? C? D? @10000 @200000 A? A+2400 A?", "ABCDAA"},
        // Three users' slices not spent yet, but 2,600 us begun in the
        // window: a fourth user's frame, and everyone's, waits for the next.
        {"the window's total stops every user's inline decodes", "A? A+1000 B? B+1000 C? C+600 D? A? @10000 D?",
         "ABCdaD"},
        {"a decode that crosses the total is the window's last", "A? A+2499 B? B+30 C? @9999 C? @10000 C?", "ABccC"},
        {"decodes no dearer than a hand-off leave the total alone",
         "A? A+20 A? A+20 A? A+20 A? A+20 A? A+20 A? A+20 A? A+20 A? A+2400 B?", "AAAAAAAAB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.log, run(c.script));
    }
}

TEST(inline_decode_clock, keeps_accounts_while_a_user_owes_or_asked_within_its_memory)
{
    using std::chrono::milliseconds;
    inline_decode_clock clock;
    const auto start = inline_decode_clock::clock::time_point() + std::chrono::hours(1);
    for (std::uint32_t user = 0; user < 100; ++user)
        ASSERT_TRUE(clock.may_decode_inline(user, start));
    clock.spent(7, milliseconds(30));
    EXPECT_EQ(100u, clock.accounts());
    // The users that asked count for 100 ms, sharing each window: user 7
    // is repaid 25 us a window meanwhile.
    EXPECT_FALSE(clock.may_decode_inline(7, start + milliseconds(10)));
    EXPECT_EQ(100u, clock.accounts());
    EXPECT_EQ(microseconds(25), clock.slice());
    EXPECT_FALSE(clock.may_decode_inline(7, start + milliseconds(100)));
    EXPECT_EQ(1u, clock.accounts());
    // Alone, it is repaid the whole share a window: 29,750 us owed at
    // 100 ms, 4,750 at 200 ms, 2,250 at 210 ms.
    EXPECT_FALSE(clock.may_decode_inline(7, start + milliseconds(200)));
    EXPECT_TRUE(clock.may_decode_inline(7, start + milliseconds(210)));
    // Nobody asked for longer than the memory: nothing is owed, nobody is
    // known but who asks.
    clock.spent(7, milliseconds(30));
    EXPECT_TRUE(clock.may_decode_inline(8, start + std::chrono::seconds(1)));
    EXPECT_TRUE(clock.may_decode_inline(7, start + std::chrono::seconds(1)));
    EXPECT_EQ(2u, clock.accounts());
}

// --- a model I/O thread ----------------------------------------------------------
//
// What the server does with the clock, in simulated time: connections whose
// frames cost 550 us each to decode, served in turn, up to `per_turn` frames
// a turn; a frame the clock sends to the workers costs the thread a hand-off
// (20 us) and holds its connection (the read gate) until one of four codec
// workers, first come first served, has decoded it. Users flood, or send
// bursts; the thread may be away (descheduled) for a while. Each inline
// decode is counted to the clock's window it began in, whose windows are
// counted from the first question, here the simulation's start.

struct io_pattern {
    const char* name;
    int users;
    int connections;  // each user's
    int per_turn;
    // 0: the connections flood; else each user's texts every `burst_every_us`,
    // spread over its connections.
    int burst_texts = 0;
    std::int64_t burst_every_us = 0;
    // The thread away `away_us` every `away_every_us`.
    std::int64_t away_every_us = 0;
    std::int64_t away_us = 0;
};

struct io_outcome {
    std::int64_t elapsed_us = 0;
    std::int64_t inline_us = 0;
    std::int64_t worst_window_us = 0;
    // After the first memory: the most one user's decodes took in a window.
    std::int64_t worst_user_window_us = 0;
    std::int64_t inline_decodes = 0;
    std::int64_t worker_decodes = 0;
};

constexpr std::int64_t decode_us = 550;
constexpr std::int64_t handoff_us = 20;
constexpr std::int64_t window_us = 10000;
constexpr std::int64_t share_us = 2500;
constexpr std::int64_t memory_us = 100000;

io_outcome drive(const io_pattern& p, std::int64_t run_us)
{
    struct connection {
        std::uint32_t user;
        std::int64_t pending;
        std::int64_t held_until;
    };
    const bool flood = p.burst_texts == 0;
    std::vector<connection> connections;
    for (int u = 0; u < p.users; ++u)
        for (int c = 0; c < p.connections; ++c)
            connections.push_back({static_cast<std::uint32_t>(1000 + u), flood ? run_us : 0, 0});
    std::int64_t workers_free[4] = {0, 0, 0, 0};

    inline_decode_clock clock;  // the server's rules
    const auto start = inline_decode_clock::clock::time_point() + std::chrono::hours(1);
    std::map<std::int64_t, std::int64_t> window_total;
    std::map<std::pair<std::int64_t, std::uint32_t>, std::int64_t> user_window;
    io_outcome out;

    std::int64_t now = 0;
    std::int64_t next_burst = 0;
    std::int64_t next_away = p.away_every_us;
    std::size_t next = 0;
    while (now < run_us) {
        if (p.away_every_us && now >= next_away) {
            now += p.away_us;
            next_away += p.away_every_us;
            continue;
        }
        if (!flood && now >= next_burst) {
            for (int u = 0; u < p.users; ++u)
                for (int t = 0; t < p.burst_texts; ++t)
                    ++connections[static_cast<std::size_t>(u * p.connections + t % p.connections)].pending;
            next_burst += p.burst_every_us;
        }
        // The next connection in turn with a frame it may read.
        std::size_t found = connections.size();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const std::size_t at = (next + i) % connections.size();
            if (connections[at].pending > 0 && connections[at].held_until <= now) {
                found = at;
                break;
            }
        }
        if (found == connections.size()) {
            std::int64_t wake = flood ? run_us : next_burst;
            for (const auto& c : connections)
                if (c.pending > 0 && c.held_until > now)
                    wake = std::min(wake, c.held_until);
            if (p.away_every_us)
                wake = std::min(wake, next_away);
            now = std::max(now + 1, wake);
            continue;
        }
        next = found + 1;
        auto& con = connections[found];
        for (int f = 0; f < p.per_turn && con.pending > 0; ++f) {
            --con.pending;
            if (clock.may_decode_inline(con.user, start + microseconds(now))) {
                window_total[now / window_us] += decode_us;
                user_window[{now / window_us, con.user}] += decode_us;
                out.inline_us += decode_us;
                ++out.inline_decodes;
                now += decode_us;
                clock.spent(con.user, microseconds(decode_us));
            } else {
                now += handoff_us;
                ++out.worker_decodes;
                auto& worker = *std::min_element(std::begin(workers_free), std::end(workers_free));
                worker = std::max(worker, now) + decode_us;
                con.held_until = worker;
                break;
            }
        }
    }
    out.elapsed_us = now;
    for (const auto& [window, total] : window_total)
        out.worst_window_us = std::max(out.worst_window_us, total);
    for (const auto& [at, total] : user_window)
        if (at.first * window_us >= memory_us)
            out.worst_user_window_us = std::max(out.worst_user_window_us, total);
    return out;
}

// Whatever the number of users and however they time their frames, the
// inline decodes begun in a window take at most the share and one decode;
// and once every user has asked, no user takes more of a window than its
// part of the share and one decode.
TEST(inline_decode_clock, a_windows_inline_decodes_stay_within_the_share_whatever_the_users_do)
{
    const io_pattern patterns[] = {
        {"10 users x 19 connections", 10, 19, 8},
        {"16 users x 12 connections", 16, 12, 8},
        {"32 users x 6 connections", 32, 6, 8},
        {"48 users x 4 connections", 48, 4, 8},
        {"64 users x 3 connections", 64, 3, 8},
        {"96 users x 2 connections", 96, 2, 8},
        {"192 users x 1 connection", 192, 1, 8},
        {"192 users x 1 connection, one frame a turn", 192, 1, 1},
        {"10 users x 1 connection, 20 texts each every 30 ms", 10, 1, 8, 20, 30000},
        {"10 users x 4 connections, 20 texts each every 30 ms", 10, 4, 8, 20, 30000},
        {"40 users x 1 connection, 20 texts each every 40 ms", 40, 1, 8, 20, 40000},
        // Bursts the workers finish in time: quiet windows between them.
        {"10 users x 1 connection, 4 texts each every 30 ms", 10, 1, 8, 4, 30000},
        {"48 users x 4 connections, the thread away 11 ms every 50 ms", 48, 4, 8, 0, 0, 50000, 11000},
        {"10 users x 1 connection bursting every 30 ms, the thread away 11 ms every 50 ms", 10, 1, 8, 20, 30000, 50000,
         11000},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.name);
        const auto out = drive(p, 2000000);
        std::printf("%-80s inline %4.1f %% of the thread, worst window %5lld us, worst user's window %5lld us\n",
                    p.name, 100.0 * static_cast<double>(out.inline_us) / static_cast<double>(out.elapsed_us),
                    static_cast<long long>(out.worst_window_us), static_cast<long long>(out.worst_user_window_us));
        // The model kept the thread busy and sent work both ways.
        EXPECT_GT(out.inline_decodes, 0);
        EXPECT_GT(out.worker_decodes, 0);
        EXPECT_LE(out.worst_window_us, share_us + decode_us);
        EXPECT_LE(out.worst_user_window_us, share_us / p.users + decode_us);
    }
}

}  // namespace
}  // namespace vyro::api::detail
