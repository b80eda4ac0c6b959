// The I/O thread's time for inline decodes: each user's slice of it, what
// its decodes took repaid window by window, the slice shared by the users
// that asked in the window before. Time is given, not read.
#include "inline_decode_clock.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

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
        {"one user's time is not another's", "A? A+5000 B? A? B? B+100 B?", "ABaBB"},
        // Ten users asked in the window before: 250 us each.
        {"the slice is shared by the users that asked in the window before",
         "A? B? C? D? E? F? G? H? I? J? @10000 A? A+300 A? B? B+200 B?", "ABCDEFGHIJAaBB"},
        // Empty frames flooded by many users (250 us each): each is
        // cheaper than its trip to the workers would be.
        {"decodes cheaper than a hand-off cost nothing",
         "A? B? C? D? E? F? G? H? I? J? @10000 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? "
         "A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+19 A? A+300 A?",
         "ABCDEFGHIJAAAAAAAAAAAAAAAa"},
        {"after a quiet window one user has the whole share again", "A? B? C? D? @10000 @25000 A? A+2400 A?", "ABCDAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.log, run(c.script));
    }
}

TEST(inline_decode_clock, keeps_accounts_only_while_there_is_time_to_repay)
{
    inline_decode_clock clock;
    const auto start = inline_decode_clock::clock::time_point() + std::chrono::hours(1);
    for (std::uint32_t user = 0; user < 100; ++user)
        ASSERT_TRUE(clock.may_decode_inline(user, start));
    clock.spent(7, std::chrono::milliseconds(30));
    EXPECT_EQ(100u, clock.accounts());
    // The next window drops those with nothing to repay; user 7 keeps its
    // own until its last slice repays it.
    EXPECT_FALSE(clock.may_decode_inline(7, start + std::chrono::milliseconds(10)));
    EXPECT_EQ(1u, clock.accounts());
    EXPECT_TRUE(clock.may_decode_inline(7, start + std::chrono::seconds(1)));
    EXPECT_TRUE(clock.may_decode_inline(8, start + std::chrono::seconds(1) + std::chrono::milliseconds(10)));
    EXPECT_EQ(1u, clock.accounts());
}

}  // namespace
}  // namespace vyro::api::detail
