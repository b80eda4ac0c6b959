// The link queue's turns and bounds: users take turns one request each,
// a user at an in-flight bound is passed over, and the link's owner and root
// keep their slots and their room in flight whatever other users send.
#include "link_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vyro::api::detail {
namespace {

constexpr std::uint32_t root = 0;
constexpr std::uint32_t owner = 1000;
constexpr std::uint32_t alice = 2001;
constexpr std::uint32_t bob = 2002;
constexpr std::uint32_t carol = 2003;

std::string name_of(std::uint32_t user)
{
    switch (user) {
    case root:
        return "R";
    case owner:
        return "O";
    case alice:
        return "A";
    case bob:
        return "B";
    case carol:
        return "C";
    }
    return "?";
}

link_limits roomy()
{
    link_limits limits;
    limits.slots = 1000;
    limits.slots_per_user = 100;
    limits.in_flight_per_user = 100;
    limits.in_flight_others = 100;
    return limits;
}

// Takes what next() gives until it gives nothing; each as the user's letter
// and the item ("A1 B1 A2").
std::string drain(link_queue<std::string>& queue)
{
    std::string order;
    while (auto next = queue.next()) {
        EXPECT_EQ(name_of(next->first), next->second.substr(0, 1)) << "an item came out under another user";
        order += (order.empty() ? "" : " ") + next->second;
    }
    return order;
}

void push_many(link_queue<std::string>& queue, std::uint32_t user, int count)
{
    for (int i = 1; i <= count; ++i)
        ASSERT_TRUE(queue.push(user, name_of(user) + std::to_string(i)));
}

TEST(link_queue, users_take_turns_one_request_each_in_their_own_order)
{
    link_queue<std::string> queue(owner, roomy());
    push_many(queue, alice, 5);
    push_many(queue, bob, 2);
    push_many(queue, carol, 1);
    EXPECT_EQ("A1 B1 C1 A2 B2 A3 A4 A5", drain(queue));
    EXPECT_EQ(8u, queue.size()) << "sent requests hold their slots until done";
}

TEST(link_queue, a_request_arriving_behind_a_long_backlog_goes_within_one_round)
{
    link_queue<std::string> queue(root, roomy());
    push_many(queue, alice, 50);
    push_many(queue, bob, 50);
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(queue.next());
    ASSERT_TRUE(queue.push(root, "R1"));
    std::vector<std::string> taken;
    for (int i = 0; i < 3; ++i)
        taken.push_back(queue.next()->second);
    EXPECT_NE(std::find(taken.begin(), taken.end(), "R1"), taken.end())
        << "root's request waited behind " << taken[0] << " " << taken[1] << " " << taken[2];
}

TEST(link_queue, a_user_at_its_in_flight_bound_is_passed_over_until_an_answer_comes)
{
    auto limits = roomy();
    limits.in_flight_per_user = 2;
    link_queue<std::string> queue(owner, limits);
    push_many(queue, alice, 4);
    push_many(queue, bob, 1);
    EXPECT_EQ("A1 B1 A2", drain(queue));
    EXPECT_FALSE(queue.ready());
    queue.done(alice);
    EXPECT_TRUE(queue.ready());
    EXPECT_EQ("A3", drain(queue));
    queue.done(bob);
    EXPECT_EQ("", drain(queue)) << "bob's answer frees none of alice's room";
    queue.done(alice);
    EXPECT_EQ("A4", drain(queue));
}

TEST(link_queue, other_users_in_flight_together_leave_room_for_the_owner_and_root)
{
    auto limits = roomy();
    limits.in_flight_per_user = 2;
    limits.in_flight_others = 3;
    link_queue<std::string> queue(owner, limits);
    push_many(queue, alice, 5);
    push_many(queue, bob, 5);
    push_many(queue, carol, 5);
    EXPECT_EQ("A1 B1 C1", drain(queue));
    push_many(queue, owner, 3);
    push_many(queue, root, 3);
    EXPECT_EQ("O1 R1 O2 R2", drain(queue)) << "owner and root fly beside the others, each to its own bound";
    queue.done(bob);
    EXPECT_EQ("A2", drain(queue)) << "a freed place of the others goes to the next in turn";
}

TEST(link_queue, slots_are_bounded_per_user_and_kept_for_the_owner_and_root)
{
    struct step {
        std::uint32_t user;
        int count;
        int taken;
    };
    struct scenario {
        const char* name;
        std::uint32_t link_owner;
        std::vector<step> steps;
    };
    // 16 slots, 4 per user but the owner and root, who may take what others
    // do not: a link of another owner keeps 8 of them (the others have 8
    // together); root's own link keeps 4 (the others have 12).
    const std::vector<scenario> scenarios = {
        {"per user", owner, {{alice, 6, 4}, {bob, 6, 4}, {owner, 6, 6}, {root, 6, 2}}},
        {"others share what is not kept",
         owner,
         {{alice, 4, 4}, {bob, 4, 4}, {carol, 4, 0}, {owner, 4, 4}, {root, 4, 4}}},
        {"root's link", root, {{alice, 4, 4}, {bob, 4, 4}, {carol, 4, 4}, {owner, 4, 0}, {root, 4, 4}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        link_limits limits = roomy();
        limits.slots = 16;
        limits.slots_per_user = 4;
        link_queue<std::string> queue(s.link_owner, limits);
        std::size_t total = 0;
        for (const auto& st : s.steps) {
            int taken = 0;
            for (int i = 0; i < st.count; ++i)
                taken += queue.push(st.user, name_of(st.user)) ? 1 : 0;
            EXPECT_EQ(st.taken, taken) << "user " << name_of(st.user);
            total += static_cast<std::size_t>(taken);
        }
        EXPECT_EQ(total, queue.size());
    }
}

TEST(link_queue, a_slot_comes_back_when_its_request_is_done_and_waiting_ones_are_taken_out_whole)
{
    auto limits = roomy();
    limits.slots_per_user = 2;
    link_queue<std::string> queue(owner, limits);
    push_many(queue, alice, 2);
    EXPECT_FALSE(queue.push(alice, "A3"));
    ASSERT_TRUE(queue.next());
    EXPECT_FALSE(queue.push(alice, "A3")) << "a request sent holds its slot";
    queue.done(alice);
    EXPECT_TRUE(queue.push(alice, "A3"));
    push_many(queue, bob, 1);

    ASSERT_TRUE(queue.next());  // A2 goes out
    auto waiting = queue.take_waiting();
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ((std::vector<std::string>{"A3", "B1"}), waiting);
    EXPECT_EQ(1u, queue.size()) << "the request in flight stays counted";
    EXPECT_FALSE(queue.next());
    queue.done(alice);
    EXPECT_EQ(0u, queue.size());
    queue.done(alice);
    EXPECT_EQ(0u, queue.size()) << "a done() too many changes nothing";
}

}  // namespace
}  // namespace vyro::api::detail
