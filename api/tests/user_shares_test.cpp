// The per-user accounts: a charge passes only within both the user's share
// and the total, is refused whole otherwise, and what is given back is
// available again, to that user and to the others.
#include "user_shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace vyro::api::detail {
namespace {

share_limits limits()
{
    share_limits l;
    l.connections_per_user = 2;
    l.pending_per_user = 3;
    l.bytes_per_user = 100;
    l.total_bytes = 150;
    return l;
}

TEST(user_shares, charges_pass_within_the_users_share_and_the_total_and_are_refused_whole_past_either)
{
    struct step {
        std::uint32_t uid;
        long long bytes;  // > 0: charge, < 0: release
        bool passes;
        std::size_t total_after;
    };
    const std::vector<step> steps = {
        {1, 60, true, 60},   {1, 41, false, 60},  // past user 1's share: nothing of it is taken
        {1, 40, true, 100},  {1, 1, false, 100},  // user 1 holds its whole share
        {2, 60, false, 100}, {2, 50, true, 150},  // past the total, then exactly the total
        {3, 1, false, 150},                       // a third user finds nothing left
        {1, -40, true, 110}, {3, 40, true, 150},  // given back, available to another user
        {2, 0, true, 150},
    };
    user_shares shares(limits());
    // Each user's charges, the newest last; a release gives back part of
    // the newest one that holds that much.
    std::map<std::uint32_t, std::vector<byte_charge>> held;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        auto account = shares.account(s.uid);
        if (s.bytes < 0) {
            const auto amount = static_cast<std::size_t>(-s.bytes);
            auto& charges = held[s.uid];
            auto newest = std::find_if(charges.rbegin(), charges.rend(),
                                       [amount](const byte_charge& c) { return c.bytes() >= amount; });
            ASSERT_NE(newest, charges.rend());
            newest->shrink_to(newest->bytes() - amount);
        } else {
            auto charge = byte_charge::take(account, static_cast<std::size_t>(s.bytes));
            EXPECT_EQ(s.passes, charge.held());
            EXPECT_EQ(s.passes ? static_cast<std::size_t>(s.bytes) : 0u, charge.bytes());
            held[s.uid].push_back(std::move(charge));
        }
        EXPECT_EQ(s.total_after, shares.total_bytes());
    }
    EXPECT_EQ(60u, shares.account(1)->bytes());
    EXPECT_EQ(50u, shares.account(2)->bytes());
    EXPECT_EQ(0u, shares.account(2)->available());
    held.clear();
    EXPECT_EQ(0u, shares.total_bytes()) << "every charge given back when its holder went";
}

TEST(user_shares, an_owed_charge_passes_the_users_share_but_never_the_total_and_holds_its_reading)
{
    user_shares shares(limits());
    auto first = byte_charge::take(shares.account(1), 90);
    ASSERT_TRUE(first.held());
    EXPECT_FALSE(shares.account(1)->full());
    auto owed = byte_charge::owe(shares.account(1), 30);
    ASSERT_TRUE(owed.held()) << "an answer owed goes past the share";
    EXPECT_EQ(120u, shares.account(1)->bytes());
    EXPECT_TRUE(shares.account(1)->full()) << "the user is read no more";
    EXPECT_FALSE(byte_charge::owe(shares.account(1), 1).held()) << "one answer past the share, not two";
    EXPECT_FALSE(byte_charge::owe(shares.account(2), 31).held()) << "past the total";
    {
        auto read = byte_charge::hold(shares.account(1), 5);
        EXPECT_TRUE(read.held()) << "bytes already read are held past the share";
        EXPECT_FALSE(byte_charge::hold(shares.account(1), 26).held()) << "but never past the total";
    }
    EXPECT_EQ(120u, shares.total_bytes());

    // Moved, merged and shrunk, the bytes are given back exactly once.
    byte_charge queue;
    queue.merge(std::move(owed));
    queue.merge(std::move(first));
    EXPECT_EQ(120u, queue.bytes());
    byte_charge moved(std::move(queue));
    moved.shrink_to(99);
    EXPECT_EQ(99u, shares.total_bytes());
    EXPECT_FALSE(shares.account(1)->full()) << "read again below its share";
    moved.shrink_to(200);
    EXPECT_EQ(99u, moved.bytes()) << "shrinking never grows";
    moved = byte_charge();
    EXPECT_EQ(0u, shares.total_bytes());
    EXPECT_EQ(0u, shares.account(1)->bytes());

    // What no user is charged for counts as held and holds nothing.
    auto nobodys = byte_charge::take(nullptr, 1000);
    EXPECT_TRUE(nobodys.held());
    EXPECT_EQ(0u, shares.total_bytes());
}

TEST(user_shares, owed_answers_racing_past_the_share_let_exactly_one_through)
{
    user_shares shares(limits());
    auto account = shares.account(1);
    auto first = byte_charge::take(account, 99);
    ASSERT_TRUE(first.held());
    std::vector<byte_charge> owed(8);
    std::vector<std::thread> threads;
    for (auto& charge : owed)
        threads.emplace_back([&charge, account] { charge = byte_charge::owe(account, 6); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, std::count_if(owed.begin(), owed.end(), [](const byte_charge& c) { return c.bytes() != 0; }));
    EXPECT_EQ(105u, account->bytes());
}

// Root's room: what the users not reserved may hold together leaves the
// reserved users their share, however many others there are and whether or
// not a reserved user was seen before.
TEST(user_shares, the_reserved_users_room_is_kept_out_of_what_the_others_hold_together)
{
    auto l = limits();
    l.bytes_per_user = 40;
    l.total_bytes = 100;
    l.total_connections = 5;
    l.reserved_bytes = 40;
    l.reserved_connections = 2;
    l.reserved_uids = {0, 1000};
    user_shares shares(l);

    std::vector<byte_charge> others;
    for (std::uint32_t uid = 2; uid < 6; ++uid) {
        others.push_back(byte_charge::take(shares.account(uid), 20));
        others.push_back(byte_charge::owe(shares.account(uid), 20));
        others.push_back(byte_charge::hold(shares.account(uid), 20));
    }
    std::size_t taken = 0;
    for (const auto& charge : others)
        taken += charge.bytes();
    EXPECT_EQ(60u, taken) << "the others together hold the total less the reserve, however they charge";
    EXPECT_EQ(0u, shares.account(9)->available()) << "a newcomer among the others finds nothing";
    EXPECT_EQ(40u, shares.account(0)->available());
    auto roots = byte_charge::take(shares.account(0), 30);
    EXPECT_TRUE(roots.held()) << "root, first seen now, has its room";
    EXPECT_TRUE(byte_charge::take(shares.account(1000), 10).held()) << "and so has the server's own user";
    others.clear();
    EXPECT_EQ(40u, shares.account(2)->available()) << "given back, the others' room comes back";

    // Connection slots in the same way.
    std::vector<std::unique_ptr<connection_slot>> slots;
    for (std::uint32_t uid = 2; uid < 6; ++uid)
        if (auto slot = shares.admit(uid))
            slots.push_back(std::move(slot));
    EXPECT_EQ(3u, slots.size()) << "the others together take the slots less the reserve";
    auto root_slot = shares.admit(0);
    auto own_slot = shares.admit(1000);
    EXPECT_TRUE(root_slot && own_slot);
    slots.pop_back();
    EXPECT_TRUE(shares.admit(7)) << "a slot given back is the others' again";
}

TEST(user_shares, available_is_the_smaller_of_the_users_room_and_the_totals)
{
    user_shares shares(limits());
    EXPECT_EQ(100u, shares.account(1)->available());
    auto charge = byte_charge::take(shares.account(2), 90);
    ASSERT_TRUE(charge.held());
    EXPECT_EQ(60u, shares.account(1)->available());
    EXPECT_EQ(10u, shares.account(2)->available());
}

// Whether room is coming to a user: what it holds that goes by itself
// (answers, requests in flight, messages arriving) refills it; routes,
// subscriptions and requests waiting for room do not, however moved,
// merged or shrunk.
TEST(user_shares, room_comes_back_from_what_goes_by_itself_not_from_entries_or_waiting_requests)
{
    user_shares shares(limits());
    auto account = shares.account(1);
    EXPECT_FALSE(account->refills()) << "nothing held";

    byte_charge table = byte_charge::take_lasting(account, 60);
    table.merge(byte_charge::take_lasting(account, 30));
    auto waiting = byte_charge::hold_waiting(account, 20);
    ASSERT_TRUE(table.held() && waiting.held());
    EXPECT_EQ(110u, account->bytes());
    EXPECT_TRUE(account->full());
    EXPECT_FALSE(account->refills()) << "entries and waiting requests stay";

    const auto returns = account->room_returns();
    waiting.shrink_to(20);
    byte_charge::hold_waiting(account, 3).reset();
    EXPECT_EQ(returns, account->room_returns()) << "a waiting request's bytes coming back is no room coming";
    {
        auto answer = byte_charge::hold(account, 5);
        ASSERT_TRUE(answer.held());
        EXPECT_TRUE(account->refills()) << "an answer being written";
    }
    EXPECT_FALSE(account->refills()) << "the answer written";
    EXPECT_EQ(returns + 1, account->room_returns()) << "room came back";
    ASSERT_TRUE(account->take_pending());
    EXPECT_TRUE(account->refills()) << "a request waiting for its answer";
    account->release_pending(1);
    EXPECT_EQ(returns + 2, account->room_returns()) << "a request answered";

    // Room granted to a message still arriving is not room coming: its
    // connection may be the one waiting. Kinds are given back exactly.
    table.shrink_to(10);
    auto growing = byte_charge::reserve(account, 50);
    auto past = byte_charge::reserve(account, 64, true);
    ASSERT_TRUE(growing.held() && past.held());
    EXPECT_EQ(144u, account->bytes());
    EXPECT_FALSE(account->full()) << "granted room is not held";
    EXPECT_FALSE(account->refills());
    EXPECT_TRUE(byte_charge::owe(account, 1).held()) << "nor is it counted against an answer owed";
    byte_charge moved(std::move(growing));
    moved = byte_charge();
    past.reset();
    EXPECT_FALSE(account->refills());
    waiting.reset();
    table.reset();
    EXPECT_EQ(0u, account->bytes());
    EXPECT_FALSE(account->refills());
    auto again = byte_charge::take(account, 1);
    EXPECT_TRUE(account->refills()) << "no count left over from the kinds given back";
}

TEST(user_shares, an_owed_charge_passes_at_exactly_the_share)
{
    user_shares shares(limits());
    auto table = byte_charge::take_lasting(shares.account(1), 100);
    ASSERT_TRUE(table.held());
    EXPECT_FALSE(byte_charge::take(shares.account(1), 1).held());
    EXPECT_TRUE(byte_charge::owe(shares.account(1), 40).held())
        << "a user whose share is all routes may still be owed one answer";
}

// A codec job's working charge (with what its request paid) becomes its
// answer's: allowed as owe allows it had the charge been given back
// first, and needing room only for what passes it, so that at the total
// a frame made within what its work held always gets its charge.
TEST(user_shares, a_working_charge_becomes_an_answers_needing_room_only_past_itself)
{
    struct owed_case {
        const char* name;
        std::size_t others;   // what another user holds of the total (150)
        std::size_t before;   // what the user holds besides the working charge
        std::size_t working;  // the working charge
        std::size_t answer;   // the answer's charge
        bool made;
        std::size_t after;  // the user's bytes after
    };
    const owed_case cases[] = {
        {"smaller, at the total", 70, 10, 70, 40, true, 50},
        {"larger, within the total", 20, 10, 70, 100, true, 110},
        {"larger, past the total by its excess", 70, 10, 70, 71, false, 80},
        {"its own bytes not counted for the share", 0, 90, 20, 25, true, 115},
        {"the user past its share before it", 0, 101, 10, 5, false, 111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user_shares shares(limits());
        auto others = byte_charge::hold(shares.account(2), c.others);
        auto held = byte_charge::hold(shares.account(1), c.before);
        auto working = byte_charge::hold(shares.account(1), c.working);
        ASSERT_TRUE(others.held() && held.held() && working.held());
        EXPECT_EQ(c.made, working.to_owed(c.answer));
        EXPECT_EQ(c.made ? c.answer : c.working, working.bytes()) << "unchanged when refused";
        EXPECT_EQ(c.after, shares.account(1)->bytes());
        EXPECT_EQ(c.after + c.others, shares.total_bytes());
        working.reset();
        EXPECT_EQ(c.before, shares.account(1)->bytes()) << "given back exactly";
    }
    EXPECT_FALSE(byte_charge().to_owed(1)) << "no account";
}

// A request's arrival charge parked: counted as a waiting request's (it
// stays, and no room comes back from it), and again as plain bytes when
// it is taken, its bytes charged throughout.
TEST(user_shares, a_charge_counted_as_waiting_stays_and_back_again_holds_its_bytes)
{
    user_shares shares(limits());
    auto account = shares.account(1);
    auto arrived = byte_charge::hold(account, 40);
    ASSERT_TRUE(arrived.held());
    EXPECT_TRUE(account->refills());
    EXPECT_TRUE(account->total_refills());
    arrived.count_waiting(true);
    EXPECT_FALSE(account->refills()) << "a waiting request stays";
    EXPECT_FALSE(account->total_refills()) << "and nothing else is held";
    EXPECT_EQ(40u, account->bytes());
    const auto returns = account->room_returns();
    arrived.count_waiting(false);
    EXPECT_TRUE(account->refills());
    EXPECT_TRUE(account->total_refills());
    EXPECT_EQ(40u, shares.total_bytes());
    EXPECT_EQ(returns, account->room_returns()) << "no bytes came back";
    arrived.count_waiting(true);
    arrived.reset();
    EXPECT_EQ(0u, shares.total_bytes());
    const auto whole = byte_charge::hold(account, 150);
    EXPECT_TRUE(whole.held());
    EXPECT_TRUE(account->total_refills()) << "no staying count left over";
    EXPECT_TRUE(account->refills());
}

TEST(user_shares, connections_and_waiting_requests_are_counted_per_user)
{
    user_shares shares(limits());
    auto first = shares.admit(7);
    auto second = shares.admit(7);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(shares.admit(7)) << "a third connection of the same user";
    EXPECT_TRUE(shares.admit(8)) << "another user's connection";
    second.reset();
    EXPECT_TRUE(shares.admit(7)) << "a closed connection gives its place back";

    auto account = shares.account(7);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(account->take_pending());
    EXPECT_FALSE(account->take_pending());
    EXPECT_TRUE(shares.account(8)->take_pending());
    account->release_pending(2);
    EXPECT_TRUE(account->take_pending());
    EXPECT_TRUE(account->take_pending());
    EXPECT_FALSE(account->take_pending());
}

// --- the room waker --------------------------------------------------------------

// Whoever waits for room is woken once for any number of returns until it
// takes the wake; nobody waiting, nothing is posted; a waiting request's
// bytes going only make way for itself and wake nobody.
TEST(room_waker, a_return_with_a_waiter_posts_one_wake_and_none_without)
{
    user_shares shares(limits());
    auto& waker = shares.waker();
    std::atomic<int> posted{0};
    waker.arm([&posted] { ++posted; });
    auto account = shares.account(1);

    struct step {
        const char* what;
        std::function<void()> act;
        int posted_after;
    };
    std::vector<byte_charge> held;
    const std::vector<step> steps = {
        {"bytes back, nobody waits", [&] { byte_charge::take(account, 10).reset(); }, 0},
        {"an answered request, nobody waits",
         [&] {
             ASSERT_TRUE(account->take_pending());
             account->release_pending(1);
         },
         0},
        {"a waiter counts itself", [&] { waker.add_waiter(); }, 0},
        {"bytes back", [&] { byte_charge::take(account, 10).reset(); }, 1},
        {"more bytes back before the wake is taken", [&] { byte_charge::take(account, 10).reset(); }, 1},
        {"an answered request before the wake is taken",
         [&] {
             ASSERT_TRUE(account->take_pending());
             account->release_pending(1);
         },
         1},
        {"the wake taken", [&] { waker.take_wake(); }, 1},
        {"a waiting request's bytes back", [&] { byte_charge::hold_waiting(account, 10).reset(); }, 1},
        {"a charge that grows and is given back", [&] { byte_charge::reserve(account, 10).reset(); }, 2},
        {"the wake taken again", [&] { waker.take_wake(); }, 2},
        {"the user's one message past its share let go",
         [&] {
             ASSERT_TRUE(account->take_overdraft());
             account->release_overdraft();
         },
         3},
        {"the wake taken, the waiter gone",
         [&] {
             waker.take_wake();
             waker.remove_waiter();
         },
         3},
        {"bytes back, nobody waits any more", [&] { byte_charge::take(account, 10).reset(); }, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(s.posted_after, posted.load());
    }
    EXPECT_EQ(3u, waker.wakes());
}

// A server destroyed before its accounts disarms the waker: returns of
// room later (on any thread) post nothing, and a disarm waits for a post
// under way, so nothing posts into a server that is gone.
TEST(room_waker, a_disarmed_waker_posts_nothing_and_waits_for_a_post_under_way)
{
    user_shares shares(limits());
    auto& waker = shares.waker();
    std::atomic<int> posted{0};
    std::atomic<bool> in_post{false};
    std::atomic<bool> let_go{false};
    waker.arm([&] {
        in_post = true;
        while (!let_go.load())
            std::this_thread::yield();
        ++posted;
    });
    auto account = shares.account(1);
    waker.add_waiter();
    std::thread releaser([&] { byte_charge::take(account, 10).reset(); });
    while (!in_post.load())
        std::this_thread::yield();
    std::atomic<bool> disarmed{false};
    std::thread disarmer([&] {
        waker.disarm();
        disarmed = true;
    });
    // The disarm cannot end while the post runs; once it is let go, it
    // does.
    EXPECT_FALSE(disarmed.load());
    let_go = true;
    releaser.join();
    disarmer.join();
    EXPECT_TRUE(disarmed.load());
    EXPECT_EQ(1, posted.load());

    waker.take_wake();
    std::vector<std::thread> late;
    for (int i = 0; i < 4; ++i)
        late.emplace_back([&] { byte_charge::take(account, 10).reset(); });
    for (auto& t : late)
        t.join();
    EXPECT_EQ(1, posted.load()) << "a disarmed waker posted";
}

// A waiter counts itself before its last look: a return of room on
// another thread is then either seen by that look or wakes it, never lost,
// whatever the order.
TEST(room_waker, a_return_racing_a_waiter_is_seen_by_its_look_or_wakes_it)
{
    share_limits l = limits();
    l.bytes_per_user = 100;
    l.total_bytes = 100;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        user_shares shares(l);
        auto& waker = shares.waker();
        std::atomic<int> posted{0};
        waker.arm([&posted] { ++posted; });
        auto holder = shares.account(1);
        auto waiter = shares.account(2);
        auto all = byte_charge::take(holder, 100);
        ASSERT_TRUE(all.held());
        ASSERT_FALSE(byte_charge::hold(waiter, 50).held());
        std::thread releaser([&all] { all.reset(); });
        waker.add_waiter();
        const bool seen = byte_charge::hold(waiter, 50).held();
        releaser.join();
        EXPECT_TRUE(seen || posted.load() == 1) << "the return was lost";
        waker.remove_waiter();
    }
}

// What a charge keeps (its user's one message past the share) goes with its
// bytes wherever they are moved or merged, and is let go with them, or
// before them when asked.
TEST(user_shares, what_a_charge_keeps_lives_as_long_as_its_bytes_or_until_let_go)
{
    user_shares shares(limits());
    const auto account = shares.account(1);
    const auto token = std::make_shared<int>(0);
    const auto kept_by = [&] { return token.use_count() - 1; };

    auto arrived = byte_charge::take(account, 10);
    arrived.keep(token);
    auto request = std::move(arrived);
    EXPECT_EQ(1, kept_by()) << "moved with its bytes";
    request.shrink_to(4);
    EXPECT_EQ(1, kept_by()) << "kept while some bytes are held";
    auto more = byte_charge::take(account, 6);
    more.merge(std::move(request));
    EXPECT_EQ(1, kept_by()) << "taken over by a charge that kept nothing";
    EXPECT_EQ(10u, more.bytes());
    more.reset();
    EXPECT_EQ(0, kept_by()) << "let go with its bytes";
    EXPECT_EQ(0u, account->bytes());

    auto answered = byte_charge::take(account, 10);
    answered.keep(token);
    answered.let_go_of_kept();
    EXPECT_EQ(0, kept_by()) << "let go before its bytes";
    EXPECT_EQ(10u, answered.bytes());
}

}  // namespace
}  // namespace vyro::api::detail
