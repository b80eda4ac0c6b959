// Room at the server's total: a client within its share whose message
// meets the total waits for room, as one past its share does, and is not
// closed; it goes on when room comes back, woken by that return (not by a
// poll); and one for which no room can come is still refused. The clients
// are processes of other uids picked at run time.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int client_timeout = 300;
constexpr std::size_t mib = 1024 * 1024;
// How long a paused client may take to go on once room is back, or to read
// its refusal, on a machine loaded many times over (python clients of a
// megabyte each beside other tests): far less than the backstop look (a
// quarter of room_timeout below), so that only a wake passes.
const milliseconds resume_bound{60000 * testing::slowdown};

// A session that is greeted, sends one GET of the server's route with a
// payload of `size` letters (a JSON text a few dozen bytes longer), waits
// for its answer and closes.
json one_message(std::size_t size)
{
    return {{"protocols", {"json"}},
            {"timeout", client_timeout},
            {"steps", json::array({{{"recv", 1}},
                                   {{"send_sized", {{"message", testing::sized_get("big")}, {"size", size}}}},
                                   {{"count_results", 1}},
                                   {{"close", true}}})}};
}

class total_room_base : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        // The answer is short: a message costs its reading, not its answer.
        testing::register_sized_get(e, "/sized");
    }

    server_parameters parameters() override
    {
        auto p = other_users_fixture::parameters();
        p.idle_timeout = seconds(client_timeout);
        return p;
    }
};

// --- many users' messages whose decoding passes the total ----------------------------

class total_room_decodes_test : public total_room_base {
protected:
    static std::size_t message_bytes() { return testing::full_scale() ? 30000000 : 3000000; }

    server_parameters parameters() override
    {
        auto p = total_room_base::parameters();
        if (testing::full_scale())
            return p;
        // Each user's two messages and one decoding (5 times a JSON text)
        // fit its share; every message arrived and one decoding fit what
        // the users may hold together (the total less root's quarter), two
        // at once do not, as 20 messages of 30 MB and three decodings pass
        // the default total.
        const std::size_t m = message_bytes();
        p.max_bytes_per_user = 8 * m;
        const std::size_t others = 8 * m + 5 * m + 3 * m / 2;
        p.max_total_bytes = others * 4 / 3;
        return p;
    }
};

// Every message is answered SUCCESS and no connection is closed by the
// server: a decoding that meets the total waits until another's is done.
TEST_F(total_room_decodes_test, users_within_their_shares_wait_for_room_at_the_total_and_are_all_answered)
{
    const bool full = testing::full_scale();
    const std::size_t users = full ? 10 : 4;
    const std::size_t size = message_bytes();
    const std::size_t held_before = impl().held_bytes();

    std::vector<std::unique_ptr<testing::child>> clients;
    for (const unsigned uid : vyro::testing::unused_uids(users))
        for (int connection = 0; connection < 2; ++connection)
            clients.push_back(testing::start_session_as(uid, m_port, one_message(size)));

    for (auto& client : clients) {
        EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*client)) << testing::last_lines(*client) << "\n"
                                                                        << testing::last_warnings(m_log);
        client->read_until("DONE", seconds(client_timeout));
        EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*client))
            << testing::last_lines(*client);
    }
    EXPECT_FALSE(m_log.contains("holds all it may")) << testing::last_warnings(m_log);
    clients.clear();
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= held_before; }, seconds(client_timeout)))
        << impl().held_bytes() << " bytes held, " << held_before << " before";
}

// --- a paused client woken when room comes back --------------------------------------

class total_room_wake_test : public total_room_base {
protected:
    server_parameters parameters() override
    {
        auto p = total_room_base::parameters();
        // The others may hold 12 MiB together (the total less root's
        // quarter); a share is all of that.
        p.max_bytes_per_user = 12 * mib;
        p.max_total_bytes = 16 * mib;
        // Its backstop look (a quarter of it) far past resume_bound.
        p.room_timeout = seconds(1200);
        return p;
    }
};

// Another user's unfinished 12 MB message holds all the others may hold;
// a client within its share sends a 1 MB message, whose frame waits at its
// header, its connection unread and not closed. Nothing is looked at again
// while no room comes back; the other user's connection going wakes it,
// and its message is answered.
TEST_F(total_room_wake_test, a_client_paused_at_the_total_goes_on_when_room_comes_back)
{
    constexpr std::size_t claim = 12000000;
    auto holder = testing::start_client_as(testing::second_uid(),
                                           {"hold", std::to_string(m_port), "1", std::to_string(claim), "1000"});
    ASSERT_EQ("READY", holder->read_until("READY", seconds(client_timeout))) << testing::last_lines(*holder);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= claim; }, seconds(client_timeout)))
        << impl().held_bytes();

    const auto checks_before = impl().room_checks();
    auto paused = testing::start_session_as(testing::attacker_uid, m_port, one_message(1000000));
    // Its frame waits: the I/O thread counted itself as waiting and looked
    // once.
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return impl().room_checks() > checks_before; }, seconds(client_timeout)));
    const auto checks_held = impl().room_checks();
    // No event marks a poll that does not happen: a while in which no room
    // comes back shows it (a 10 ms poll looked some 50 times in it).
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LE(impl().room_checks(), checks_held + 2) << "looked at again while no room came back";

    const auto released = std::chrono::steady_clock::now();
    holder->write_line("go");
    EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*paused, resume_bound)) << testing::last_lines(*paused);
    RecordProperty("resumed_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - released).count()));
    paused->read_until("DONE", seconds(client_timeout));
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*paused)) << testing::last_lines(*paused);
}

// --- no room can come ------------------------------------------------------------------

// Another user's subscriptions hold all but 3 MB of what the others may
// hold together; they stay until withdrawn. A client's 1 MB JSON message
// arrives, but its decoding (5 MB) finds no room, and nothing held comes
// back by itself (its own message waits with it): its connection is
// closed 1013 at once rather than left waiting for ever.
TEST_F(total_room_wake_test, a_decoding_for_which_no_room_can_come_is_refused_not_left_waiting)
{
    const std::string path = "/s/" + std::string(4000, 'p');
    const std::size_t cost = subscriptions::entry_cost(path, std::string());
    const std::size_t others = 12 * mib;
    const std::size_t left = 3000000;
    const std::size_t count = (others - left) / cost;
    auto subscriber = testing::start_client_as(
        testing::second_uid(), {"subscribers", std::to_string(m_port), "1", std::to_string(count), path});
    ASSERT_EQ("READY", subscriber->read_until("READY", seconds(client_timeout))) << testing::last_lines(*subscriber);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= count * cost; }, seconds(client_timeout)))
        << impl().held_bytes() << " held, " << count * cost << " wanted";

    auto refused = testing::start_session_as(testing::attacker_uid, m_port, one_message(1000000));
    refused->read_until("CLOSED", resume_bound);
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1013 the server holds all it may"}, testing::closes_of(*refused))
        << testing::last_lines(*refused) << "\n"
        << testing::last_warnings(m_log);
    subscriber->write_line("go");
}

}  // namespace
}  // namespace vyro::api
