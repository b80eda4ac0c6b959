// Every byte the server holds for a user is charged to that user until it
// has left the process, and root keeps its room: attackers are clients of
// other users (nobody and an unused uid, processes of their own), root the
// victim.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using testing::results_of;
using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::sync_step;
using vyro::protocol::api::remote_router_connection;

constexpr milliseconds answer_bound{3000 * testing::slowdown};
constexpr int client_timeout = 300;
// The longest one awaited event of a test here may take on a loaded
// machine: a wait past it fails naming what it waited for, well inside
// ctest's limit for the whole test.
constexpr seconds event_bound{45 * testing::slowdown};
constexpr std::size_t mib = 1024 * 1024;
const std::string events = "/test/events";
// What GET "/large" answers with: 16 MiB at full size; in CI, smaller,
// since the sanitizers take tens of seconds to write one as JSON on a loaded
// machine, still larger than what the kernels take of it.
std::size_t large_answer() { return testing::full_scale() ? 16 * mib : 6 * mib; }

class accounts_test : public testing::other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        // The clients that read nothing stand for clients that take a byte
        // every few seconds, which the sweep keeps (bounds_test): here they
        // are not pinged out while the server makes what they hold.
        p.idle_timeout = seconds(client_timeout);
        return p;
    }

    void routes(testing::test_endpoint& e) override
    {
        e.register_get_handler(
            "/large",
            [](std::shared_ptr<vyro::router::request> r) {
                remote_router_connection answer;
                answer.set_uid(std::string(large_answer(), 'l'));
                return r->complete_with_payload(answer);
            },
            std::make_shared<remote_router_connection>());
        testing::register_size_echo(e, "/big");
        // Gives broadcasts on the events path their payload's type.
        e.register_handler_for(
            V::Message_Verb_BROADCAST, events,
            [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
    }

    // Sends `count` broadcasts of `bytes` (root's, from this process) and
    // waits until each has completed at both endpoints it reaches; a
    // failure counts the completions that came.
    ::testing::AssertionResult broadcast(int count, std::size_t bytes)
    {
        remote_router_connection payload;
        payload.set_uid(std::string(bytes, 'e'));
        testing::collector sent;
        for (int i = 0; i < count; ++i)
            the_router().send_message(vyro::router::make_envelope(V::Message_Verb_BROADCAST, events, &payload),
                                      sent.callback());
        const std::size_t wanted = 2 * static_cast<std::size_t>(count);
        if (sent.wait_for_count(wanted, event_bound))
            return ::testing::AssertionSuccess();
        auto result = ::testing::AssertionFailure();
        result << "of " << count << " broadcasts, " << sent.requests().size() << " of " << wanted
               << " completions came within " << event_bound.count() << " s:";
        for (const auto& request : sent.requests())
            result << " " << request->result_code();
        return result << "\n" << testing::last_warnings(m_log);
    }

    // A session of `uid` (0: root) whose library holds one frame and whose
    // socket takes a few KiB: what it does not read waits in the server.
    std::unique_ptr<testing::child> reading_nothing(unsigned uid, const json& steps)
    {
        json script = {
            {"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", steps}, {"max_queue", 1}, {"rcvbuf", 4096}};
        return uid == 0 ? testing::start_session(m_port, script) : testing::start_session_as(uid, m_port, script);
    }

    // A client of root that sends a SET of `size` bytes and prints its answer.
    std::unique_ptr<testing::child> root_set(std::size_t size)
    {
        return testing::start_session(
            m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps",
              json::array({{{"recv", 1}},
                           {{"send_sized",
                             {{"message", {{"msgId", "root"}, {"verb", "SET"}, {"path", "/big"}}}, {"size", size}}}},
                           {{"count_results", 1}},
                           {{"close", true}}})}});
    }
};

// The three answers go to a client that takes the first and then reads
// nothing: the library holds the other two (one in its write under way),
// and they stay charged until written.
TEST_F(accounts_test, answers_handed_to_the_library_stay_charged_until_written)
{
    const std::size_t before = impl().held_bytes();
    auto client = reading_nothing(0, json::array({{{"recv", 1}},
                                                  {{"send", {{"msgId", "a"}, {"verb", "GET"}, {"path", "/large"}}}},
                                                  {{"send", {{"msgId", "b"}, {"verb", "GET"}, {"path", "/large"}}}},
                                                  {{"send", {{"msgId", "c"}, {"verb", "GET"}, {"path", "/large"}}}},
                                                  {{"event", "asked"}},
                                                  {{"wait_stdin", true}},
                                                  {{"count_results", 3}},
                                                  {{"close", true}}}));
    ASSERT_EQ("EVENT asked", client->read_until("EVENT", seconds(client_timeout)));
    // The client's library takes the first answer whole and then reads no
    // more: the second is in the library's write, which the client does not
    // let end, and is charged as much as the third, still queued. What the
    // kernels took (a few MiB at most) has left the process.
    const std::size_t floor = before + 2 * large_answer() - 8 * mib;
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= floor; }, seconds(client_timeout)))
        << "held " << impl().held_bytes() / mib << " MiB of three answers of " << large_answer() / mib
        << " MiB nobody read\n"
        << testing::last_lines(*client) << "\n"
        << testing::last_warnings(m_log);
    // The third may still be being made: its encoding's working memory is
    // charged to the client's user meanwhile.
    message_protocol_json json_codec;
    EXPECT_LE(impl().held_bytes(),
              before + 3 * (large_answer() + mib) + detail::codec_service::encode_cost(json_codec, large_answer()));

    client->write_line("read");
    EXPECT_EQ(json({{"SUCCESS", 3}}), results_of(*client));
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() < before + mib; }))
        << impl().held_bytes() << " bytes still held once they were written";
}

// Another user's subscribers each hold frames of their own (subscribed one
// after another, each fills its bound with broadcasts the others have no
// room for) and read nothing: they hold all their user may, and lose the
// rest; root's own subscriber, which reads, gets every broadcast.
class subscriber_accounts_test : public accounts_test {
protected:
    server_parameters parameters() override
    {
        auto p = accounts_test::parameters();
        if (!testing::full_scale()) {
            p.max_bytes_per_user = 24 * mib;
            p.max_broadcast_queue_bytes = 4 * mib;
        }
        return p;
    }
};

TEST_F(subscriber_accounts_test, another_users_subscribers_holding_frames_leave_roots_broadcasts_whole)
{
    const int subscribers = testing::full_scale() ? 22 : 10;
    constexpr std::size_t frame = 1000 * 1000;
    const auto& limits = impl().limits();
    // Enough for each subscriber's bound, and one more that it loses.
    const int per_subscriber = static_cast<int>(limits.max_broadcast_queue_bytes / frame) + 1;
    const int total = subscribers * per_subscriber;
    ASSERT_GT(static_cast<std::size_t>(subscribers) * limits.max_broadcast_queue_bytes, limits.max_bytes_per_user)
        << "the attack must want more than its user's share";

    // Root's subscriber says each frame it reads: each broadcast goes out
    // once root has read the one before, so that root's own subscriber,
    // bound as every subscriber is, never falls behind; what it must get is
    // every one of them, whatever the attacker holds.
    json reading = json::array();
    for (int i = 0; i < total; ++i)
        reading.push_back({{"count_frames", {{"path", events}, {"count", 1}}}});
    reading.push_back({{"close", true}});
    auto root = testing::start_session(
        m_port,
        {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", testing::subscriber_steps(events, reading)}});
    ASSERT_EQ("EVENT ready", root->read_until("EVENT", event_bound))
        << "root's subscriber did not say it had subscribed within " << event_bound.count() << " s\n"
        << testing::last_lines(*root);

    std::vector<std::unique_ptr<testing::child>> held;
    int sent = 0;
    for (int i = 0; i < subscribers; ++i) {
        SCOPED_TRACE("attacker's subscriber " + std::to_string(i));
        held.push_back(reading_nothing(testing::attacker_uid,
                                       testing::subscriber_steps(events, {{{"wait_stdin", true}}, {{"drop", true}}})));
        ASSERT_EQ("EVENT ready", held.back()->read_until("EVENT", event_bound))
            << "the attacker's subscriber did not say it had subscribed within " << event_bound.count() << " s\n"
            << testing::last_lines(*held.back()) << "\n"
            << testing::last_warnings(m_log);
        for (int b = 0; b < per_subscriber; ++b, ++sent) {
            ASSERT_TRUE(broadcast(1, frame)) << "broadcast " << sent;
            ASSERT_EQ("FRAMES 1", root->read_until("FRAMES", event_bound))
                << "root's subscriber did not read broadcast " << sent << " within " << event_bound.count() << " s\n"
                << testing::last_lines(*root) << "\n"
                << testing::last_warnings(m_log);
        }
    }
    // Root's subscriber has read all of its own. The attacker holds its
    // share at most (its frames and deliveries), the working memory of one
    // frame being made for it (its user's encodes run one at a time), and
    // the copy of the message its job for the last broadcast waits to read,
    // once the jobs of the broadcasts before have run: until then each
    // holds its fan-out's copy too, past the share, within its subscriber's
    // bound.
    message_protocol_json json_codec;
    const auto attacker = impl().shares().account(testing::attacker_uid);
    const std::size_t most =
        limits.max_bytes_per_user + mib + detail::codec_service::encode_cost(json_codec, frame) + frame;
    EXPECT_TRUE(vyro::testing::eventually([&] { return attacker->bytes() <= most; }, event_bound))
        << attacker->bytes() << " bytes held by the attacker's user, " << most << " at most";
    EXPECT_GT(impl().broadcasts_lost(), 0u);
    // The attacker's subscribers lose the rest, for whichever bound each
    // meets first: its own queue's or its user's share; root's never.
    EXPECT_TRUE(m_log.contains("a subscriber of user " + std::to_string(testing::attacker_uid) + " loses broadcasts: "))
        << testing::last_warnings(m_log);
    EXPECT_FALSE(m_log.contains("a subscriber of user 0 loses broadcasts")) << testing::last_warnings(m_log);
    for (auto& client : held)
        client->write_line("done");
}

// GET "/routes" answers with up to 16 MiB: one user's connections asking
// for it and reading nothing hold that user's share plus one answer at
// most, and root's new connections are greeted and answered meanwhile.
class listing_accounts_test : public accounts_test {
protected:
    server_parameters parameters() override
    {
        auto p = accounts_test::parameters();
        if (!testing::full_scale())
            p.max_bytes_per_user = 48 * mib;
        return p;
    }

    void routes(testing::test_endpoint& e) override
    {
        accounts_test::routes(e);
        // About 16 MiB of list: long paths.
        for (int i = 0; i < 4200; ++i)
            e.register_get_handler("/long/" + std::string(3900, 'p') + "/" + std::to_string(i),
                                   [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
    }
};

TEST_F(listing_accounts_test, route_lists_nobody_reads_hold_their_users_share_plus_one_answer)
{
    const int connections = testing::full_scale() ? 60 : 6;
    const std::size_t share = impl().limits().max_bytes_per_user;
    const std::size_t before = impl().held_bytes();
    const std::size_t rss_before = testing::resident_bytes();
    json steps = json::array({{{"recv", 1}}});
    for (const char* id : {"l1", "l2", "l3"})
        steps.push_back({{"send", {{"msgId", id}, {"verb", "GET"}, {"path", "/routes"}}}});
    for (const json& step :
         {json{{"event", "asked"}}, json{{"wait_stdin", true}}, json{{"count_results", 3}}, json{{"close", true}}})
        steps.push_back(step);
    std::vector<std::unique_ptr<testing::child>> listers;
    for (int i = 0; i < connections; ++i) {
        listers.push_back(reading_nothing(testing::attacker_uid, steps));
        ASSERT_EQ("EVENT asked", listers.back()->read_until("EVENT", seconds(client_timeout)))
            << testing::last_lines(*listers.back()) << "\n"
            << testing::last_warnings(m_log);
    }
    // The lists made fill the user's share, and no more than one list
    // passes it, beside the working memory of the one list its user may
    // have being made (its encodes run one at a time).
    message_protocol_json json_codec;
    const std::size_t bound = before + share + 17 * mib + static_cast<std::size_t>(connections) * 64 * 1024 +
                              detail::codec_service::encode_cost(json_codec, 17 * mib);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= before + share - 17 * mib; },
                                          seconds(client_timeout)))
        << impl().held_bytes() / mib << " MiB held";
    EXPECT_LE(impl().held_bytes(), bound);

    // Root meanwhile: a new connection is greeted and answered, and a SET of
    // 2 MB is answered.
    auto p = start_probe(0, client_timeout);
    EXPECT_LT(p.ask(), answer_bound);
    auto set = root_set(2000 * 1000);
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*set));
    EXPECT_LE(impl().held_bytes(), bound);
    if (testing::full_scale()) {
        // What the server grew by is what it holds (in a build without
        // sanitizers, by hand), once its sweep has given the memory the
        // lists were made in back to the system (at most a second).
        std::size_t rss = 0;
        std::size_t held = 0;
        EXPECT_TRUE(vyro::testing::eventually(
            [&] {
                rss = testing::resident_bytes();
                held = impl().held_bytes() - before;
                return (rss > rss_before ? rss - rss_before : 0) <= held + 64 * mib;
            },
            seconds(5)))
            << "grew by " << (rss - rss_before) / mib << " MiB, holds " << held / mib << " MiB";
        RecordProperty("rss_growth_mib", static_cast<int>((rss - rss_before) / mib));
        RecordProperty("held_mib", static_cast<int>(held / mib));
    }

    // Once they read, every request is answered: with its list, or, when
    // it waited longer than room_timeout for room, NOT_READY; the lists the
    // share holds at least came.
    std::size_t success = 0;
    for (auto& lister : listers)
        lister->write_line("read");
    for (auto& lister : listers) {
        const json codes = results_of(*lister);
        for (const auto& [code, count] : codes.items()) {
            EXPECT_TRUE(code == "SUCCESS" || code == "NOT_READY") << code;
            success += code == "SUCCESS" ? count.get<std::size_t>() : 0;
        }
        std::size_t answered = 0;
        for (const auto& [code, count] : codes.items())
            answered += count.get<std::size_t>();
        EXPECT_EQ(3u, answered) << testing::last_lines(*lister);
    }
    EXPECT_GE(success, std::max<std::size_t>(1, share / (17 * mib)));
}

// Root's room: other users at their shares leave root what it needs to
// connect and be answered.
class room_accounts_test : public accounts_test {
protected:
    server_parameters parameters() override
    {
        auto p = accounts_test::parameters();
        p.max_bytes_per_user = 24 * mib;
        p.max_total_bytes = 48 * mib;
        return p;
    }
};

TEST_F(room_accounts_test, two_users_holding_their_shares_leave_roots_set_of_a_megabyte_answered)
{
    // Each announces routes until its user may hold no more: together
    // they would take the whole total.
    std::vector<std::unique_ptr<testing::child>> announcers;
    for (const unsigned uid : {testing::attacker_uid, testing::second_uid()}) {
        announcers.push_back(testing::start_client_as(uid, {"routes", std::to_string(m_port), "8", "32768"}));
        ASSERT_EQ("READY", announcers.back()->read_until("READY", seconds(600)));
    }
    const auto& limits = impl().limits();
    EXPECT_TRUE(m_log.contains("past what its user may hold"));
    EXPECT_LE(impl().held_bytes(), limits.max_total_bytes - limits.max_total_bytes / 4 + 8 * 64 * 1024 * 2)
        << "the others hold the total less root's room";

    auto set = root_set(1000 * 1000);
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*set)) << testing::last_lines(*set);
    for (auto& announcer : announcers)
        announcer->write_line("done");
}

}  // namespace
}  // namespace vyro::api
