// The link queue's turns and bounds: users take turns one request each,
// a user at an in-flight bound is passed over, and the link's owner and root
// keep their slots and their room in flight whatever other users send.
#include "link_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vyro::api::detail {
namespace {

// User 0 is root, and the link queue treats it specially whoever owns the link. The values below
// just have to differ from each other; a test picks which user owns the link when it builds the
// queue.
constexpr std::uint32_t root = 0;
constexpr std::uint32_t owner = 1000;
constexpr std::uint32_t alice = 2001;
constexpr std::uint32_t bob = 2002;
constexpr std::uint32_t carol = 2003;

// One letter for each user, so that an item such as "A1" shows by its first character who pushed
// it. drain() and user_named() both rely on this.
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

// The reverse of name_of(), for the scripts. An unknown letter is a non-fatal failure, because
// gtest's ASSERT macros cannot be used in a function that returns a value; the test goes on with
// 2004, which is none of the five users.
std::uint32_t user_named(char letter)
{
    for (const auto user : {root, owner, alice, bob, carol})
        if (name_of(user)[0] == letter)
            return user;
    ADD_FAILURE() << "no user " << letter;
    return carol + 1;
}

// Bounds higher than these tests reach, so that a test lowers just the one it is about and no
// other bound can explain its result. The bytes bound is not set here; the tests that depend on it
// set their own.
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
    // Nothing here calls done(), so what is drained stays in flight. The loop therefore ends
    // either when nothing waits or when whoever waits is at a bound, and an expected order that
    // stops short of what was pushed shows a bound at work.
    std::string order;
    while (auto next = queue.next()) {
        EXPECT_EQ(name_of(next->user), next->item.substr(0, 1)) << "an item came out under another user";
        order += (order.empty() ? "" : " ") + next->item;
    }
    return order;
}

// Items are numbered from 1 on each call, so a second call for the same user would repeat the
// names. A failed ASSERT leaves this function alone, not the test that called it.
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
    // Carol drops out after the first round and bob after the second, so alice's last three follow
    // one another.
    EXPECT_EQ("A1 B1 C1 A2 B2 A3 A4 A5", drain(queue));
    EXPECT_EQ(8u, queue.size()) << "sent requests hold their slots until done";
}

TEST(link_queue, a_request_arriving_behind_a_long_backlog_goes_within_one_round)
{
    link_queue<std::string> queue(root, roomy());
    push_many(queue, alice, 50);
    push_many(queue, bob, 50);
    // Seven turns give A1 B1 A2 B2 A3 B3 A4, so root arrives in the middle of a round with 93
    // requests waiting.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(queue.next());
    ASSERT_TRUE(queue.push(root, "R1"));
    std::vector<std::string> taken;
    // With three users waiting, one round is three requests, so R1 must be among the next three;
    // its exact place is left open. next() cannot come back empty here, as plenty waits and no
    // bound is near.
    for (int i = 0; i < 3; ++i)
        taken.push_back(queue.next()->item);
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
    // A3 and A4 still wait: ready() tells whether something may go now, not whether something is
    // queued.
    EXPECT_FALSE(queue.ready());
    // Answers may come in another order than the requests went out: A2 is done before A1, and
    // either one frees a place.
    queue.done(alice, "A2");
    EXPECT_TRUE(queue.ready());
    EXPECT_EQ("A3", drain(queue));
    queue.done(bob, "B1");
    EXPECT_EQ("", drain(queue)) << "bob's answer frees none of alice's room";
    queue.done(alice, "A1");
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
    // Each user has one request in flight, below its own bound of 2; it is the bound of 3 for the
    // others together that stops the fourth.
    EXPECT_EQ("A1 B1 C1", drain(queue));
    push_many(queue, owner, 3);
    push_many(queue, root, 3);
    // O3 and R3 stay behind, because the bound of 2 for each user holds for the owner and root as
    // well.
    EXPECT_EQ("O1 R1 O2 R2", drain(queue)) << "owner and root fly beside the others, each to its own bound";
    queue.done(bob, "B1");
    // Bob's answer freed the place, but the turn stands at alice, so A2 goes and the others are at
    // 3 again.
    EXPECT_EQ("A2", drain(queue)) << "a freed place of the others goes to the next in turn";
}

TEST(link_queue, slots_are_bounded_per_user_and_kept_for_the_owner_and_root)
{
    struct step {
        std::uint32_t user;
        int count;
        // How many of the `count` pushes the queue is expected to accept.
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
    // In "per user", alice and bob stop at 4 each, the owner passes 4 and takes all 6, and root
    // gets the 2 left of 16. In "root's link", user 1000 is an ordinary user, and finds the
    // others' 12 slots already used by alice, bob and carol.
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        link_limits limits = roomy();
        limits.slots = 16;
        limits.slots_per_user = 4;
        link_queue<std::string> queue(s.link_owner, limits);
        std::size_t total = 0;
        for (const auto& st : s.steps) {
            int taken = 0;
            // The same item is pushed again and again: equal items each take a slot of their own.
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
    // A2 still waits, so this done() matches nothing in flight and must free neither a slot nor
    // the waiting request.
    queue.done(alice, "A2");
    EXPECT_EQ(2u, queue.size()) << "only the request in flight is done";
    queue.done(alice, "A1");
    EXPECT_TRUE(queue.push(alice, "A3"));
    push_many(queue, bob, 1);

    ASSERT_EQ("A2", queue.next()->item);
    auto waiting = queue.take_waiting();
    // Sorted because the order in which take_waiting() returns the items is not part of what is
    // tested.
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ((std::vector<std::string>{"A3", "B1"}), waiting);
    EXPECT_EQ(1u, queue.size()) << "the request in flight stays counted";
    EXPECT_FALSE(queue.next());
    queue.done(alice, "A2");
    EXPECT_EQ(0u, queue.size());
    queue.done(alice, "A2");
    EXPECT_EQ(0u, queue.size()) << "a done() too many changes nothing";
}

TEST(link_queue, a_request_done_under_another_user_than_it_was_pushed_as_still_gives_back_its_slot)
{
    // The caller names users by account, and the accounts can be read again
    // between a push and its done.
    auto limits = roomy();
    limits.slots_per_user = 1;
    limits.in_flight_others = 1;
    link_queue<std::string> queue(owner, limits);
    ASSERT_TRUE(queue.push(alice, "A1"));
    ASSERT_TRUE(queue.next());
    // The item identifies the request in flight, and the slot returns to the user it was pushed
    // under. Alice may hold one slot, so the push of A2 succeeds only if hers was freed, not
    // bob's.
    queue.done(bob, "A1");
    EXPECT_EQ(0u, queue.size());
    EXPECT_TRUE(queue.push(alice, "A2")) << "alice's slot came back";
    ASSERT_TRUE(queue.push(bob, "B1"));
    EXPECT_EQ("A2 B1", [&] {
        std::string sent;
        while (auto next = queue.next()) {
            sent += (sent.empty() ? "" : " ") + next->item;
            // Room for the others is one request in flight, so B1 can follow A2 only if this
            // done(), under a third user, gave that place back.
            queue.done(carol, next->item);
        }
        return sent;
    }()) << "the others' room in flight came back each time";
    queue.done(bob, "B9");
    EXPECT_EQ(0u, queue.size()) << "an item in flight nowhere changes nothing";
}

// Each scenario is a script: "push A1 40" (alice's request A1 of 40 bytes),
// "done A1" (its answer came), "sends A1 B1" (what next() gives until it
// gives nothing, in order; "sends" alone: nothing).
struct byte_scenario {
    const char* name;
    std::uint32_t link_owner;
    std::vector<std::string> script;
};

// Runs one script against a fresh queue. The user of a request comes from its item's first letter,
// and a word that is neither "push" nor "done" must be "sends", so a misspelt step fails.
void run_script(const byte_scenario& s, link_limits limits)
{
    SCOPED_TRACE(s.name);
    link_queue<std::string> queue(s.link_owner, limits);
    for (const auto& line : s.script) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string op;
        std::string item;
        words >> op;
        if (op == "push") {
            std::size_t bytes = 0;
            words >> item >> bytes;
            ASSERT_TRUE(queue.push(user_named(item[0]), item, bytes));
        } else if (op == "done") {
            words >> item;
            queue.done(user_named(item[0]), item);
        } else {
            ASSERT_EQ("sends", op);
            std::string expected;
            while (words >> item)
                expected += (expected.empty() ? "" : " ") + item;
            // Asked before drain(), which takes whatever was ready and so changes the answer.
            EXPECT_EQ(!expected.empty(), queue.ready());
            EXPECT_EQ(expected, drain(queue));
        }
    }
}

TEST(link_queue, other_users_bytes_in_flight_are_bounded_and_a_large_request_goes_alone)
{
    auto limits = roomy();
    // In the first scenario A1, B1 and A2 make 90 bytes, and A3's 40 do not fit. After B1 is done
    // 80 + 40 is still too much; after A1 is done 40 + 40 fits. A request above 100 goes when the
    // others have nothing in flight.
    limits.in_flight_others_bytes = 100;
    const std::vector<byte_scenario> scenarios = {
        {"small requests go together up to the bound",
         owner,
         {"push A1 40", "push A2 40", "push A3 40", "push B1 10", "sends A1 B1 A2", "done B1", "sends", "done A1",
          "sends A3"}},
        {"a request of exactly the room left goes",
         owner,
         {"push A1 60", "push B1 40", "push B2 1", "sends A1 B1", "done A1", "sends B2"}},
        {"a large request goes alone, and the next waits for its answer",
         owner,
         {"push A1 500", "push B1 10", "push C1 1", "sends A1", "done A1", "sends B1 C1"}},
        {"a large request behind small ones in flight waits until they are answered",
         root,
         {"push A1 10", "push B1 30", "push C1 500", "sends A1 B1", "push A2 500", "push B2 10", "sends", "done A1",
          "sends", "done B1", "sends C1", "done C1", "sends A2", "done A2", "sends B2"}},
        {"a stream of small requests cannot starve a large one: the others' turns wait for it",
         owner,
         {"push A1 50", "push C1 10", "push B1 90", "push C2 10", "sends A1 C1", "push A2 10", "sends", "done C1",
          "sends", "done A1", "sends B1 C2", "done B1", "sends A2"}},
        {"the owner and root are not held back by the others' bytes",
         owner,
         {"push A1 500", "push B1 10", "sends A1", "push O1 500", "push R1 500", "push O2 500", "sends O1 R1 O2",
          "done A1", "sends B1"}},
        {"on root's link, root is the owner and still not held back",
         root,
         {"push A1 500", "push B1 500", "sends A1", "push R1 500", "sends R1"}},
    };
    // In the starvation scenario B1's 90 bytes do not fit beside 60, so the turn stays with bob.
    // C2 and A2 would fit but wait too. Once C1 and A1 are done, B1 goes with C2 beside it,
    // exactly 100 bytes, and A2 follows when B1 is answered.
    for (const auto& s : scenarios)
        run_script(s, limits);
}

TEST(link_queue, a_request_taken_out_while_its_turn_is_held_releases_the_turn)
{
    auto limits = roomy();
    limits.in_flight_others_bytes = 100;
    link_queue<std::string> queue(owner, limits);
    ASSERT_TRUE(queue.push(alice, "A1", 90));
    ASSERT_TRUE(queue.push(carol, "C1", 5));
    ASSERT_TRUE(queue.push(bob, "B1", 90));
    EXPECT_EQ("A1 C1", drain(queue));
    ASSERT_TRUE(queue.push(carol, "C2", 5));
    // A1 and C1 have 95 bytes in flight. C2 would bring them to exactly 100 and fit, so it is
    // bob's held turn that keeps it back, not the bound.
    EXPECT_EQ("", drain(queue)) << "bob's turn is held";
    auto waiting = queue.take_waiting();
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ((std::vector<std::string>{"B1", "C2"}), waiting);
    queue.done(carol, "C1");
    ASSERT_TRUE(queue.push(carol, "C3", 5));
    // A hold that outlived B1 would block C3 for good, since no request of bob's is left to end
    // it.
    EXPECT_EQ("C3", drain(queue)) << "nobody holds the turn once the waiting ones are gone";
    // A1's 90 bytes and C3's 5; C1's went with its done(), and those taken out while waiting were
    // not in flight.
    EXPECT_EQ(95u, queue.others_bytes_in_flight());
    queue.done(alice, "A1");
    queue.done(carol, "C3");
    EXPECT_EQ(0u, queue.others_bytes_in_flight());
    EXPECT_EQ(0u, queue.size());
}

TEST(link_queue, a_load_goes_out_with_its_request_and_is_let_go_with_the_waiting_ones)
{
    link_queue<std::string, std::shared_ptr<int>> queue(owner, roomy());
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    // A weak pointer sees whether the load still lives without keeping it alive itself.
    std::weak_ptr<int> second_seen = second;
    // Moved in, so the test keeps no reference of its own and the use count below speaks for the
    // queue alone.
    ASSERT_TRUE(queue.push(alice, "A1", 7, std::move(first)));
    ASSERT_TRUE(queue.push(alice, "A2", 9, std::move(second)));
    auto sent = queue.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ("A1", sent->item);
    EXPECT_EQ(7u, sent->bytes);
    ASSERT_TRUE(sent->load);
    EXPECT_EQ(1, *sent->load);
    EXPECT_EQ(1, sent->load.use_count()) << "the queue keeps no hold on a load it gave";
    EXPECT_FALSE(second_seen.expired());
    // take_waiting() returns the items without their loads, so A2's load has no holder left once
    // it returns.
    EXPECT_EQ((std::vector<std::string>{"A2"}), queue.take_waiting());
    EXPECT_TRUE(second_seen.expired()) << "a waiting request's load goes with it";
}

}  // namespace
}  // namespace vyro::api::detail
