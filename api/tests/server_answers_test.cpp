// What the server sends its clients, under other users' load (client
// processes of uids picked at run time): long answers and broadcasts are
// made into frames on the codec workers in the turn of the user they are
// for, so an endpoint that answers one request at a time, or a fan-out,
// never waits for another user's text; and a refusal that quotes a frame
// quotes a bounded part of it.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "memory_sampler.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/router.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using V = vyro::protocol::Message_Verb;
using vyro::protocol::api::remote_router_connection;

constexpr int client_timeout = 300;
constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;
const std::string echo_path = "/echo";
const std::string big_news = "/test/big_news";
const std::string root_news = "/test/root_news";

class answers_test : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        // Completed without a payload of its own: the answer carries the
        // request back, as long as it came. The endpoint answers one request
        // at a time, each on the thread that runs it.
        e.register_get_handler(
            echo_path, [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
        for (const auto& path : {big_news, root_news})
            e.register_handler_for(
                V::Message_Verb_BROADCAST, path,
                [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
                std::make_shared<remote_router_connection>());
    }

    // Root's GET of the echo route with a short payload, from this process:
    // how long it took (it waits in the endpoint's queue like any other).
    milliseconds roots_echo()
    {
        remote_router_connection payload;
        payload.set_uid("root");
        const auto began = std::chrono::steady_clock::now();
        auto done = round_trip(V::Message_Verb_GET, echo_path, &payload);
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_TRUE(done && done->is_success()) << (done ? done->result_what() : "no answer");
        return took;
    }

    // Root's broadcast on root_news, sent now; how long until `subscriber`
    // printed it.
    milliseconds roots_broadcast(testing::child& subscriber, milliseconds patience)
    {
        remote_router_connection payload;
        payload.set_uid("root");
        const auto began = std::chrono::steady_clock::now();
        the_router().send_message(vyro::router::make_envelope(V::Message_Verb_BROADCAST, root_news, &payload),
                                  vyro::router::completion_callback_t());
        const std::string line = subscriber.read_until("FRAME", patience);
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_NE(std::string::npos, line.find(root_news)) << testing::last_lines(subscriber);
        return line.empty() ? milliseconds(-1) : took;
    }

    // Each of `took` within `bound`, and a line for the record.
    void expect_within(const std::vector<long long>& took, milliseconds bound, const char* what)
    {
        std::string all;
        for (const auto ms : took)
            all += std::to_string(ms) + " ";
        for (const auto ms : took) {
            EXPECT_LE(0, ms) << what << ": " << all;
            EXPECT_LE(ms, bound.count()) << what << " (ms): " << all << "; bound " << bound.count();
        }
        RecordProperty(what, all);
    }
};

// Four users each keep two large JSON GETs to the echo route in flight: the
// answers (as long as the requests) are made on the codec workers in their
// users' turns, not on the thread that completes them inside the endpoint's
// queue, so root's short GET to the same endpoint is answered within a
// second every time.
TEST_F(answers_test, others_long_answers_leave_roots_request_to_the_same_endpoint_answered)
{
    const bool full = testing::full_scale();
    const std::size_t size = full ? 30000000 : 12000000;
    const int probes = full ? 60 : 10;
    milliseconds lone{0};
    for (int i = 0; i < 3; ++i)
        lone = std::max(lone, roots_echo());
    const auto bound = testing::answer_bound(lone);

    const json get = {{"verb", "GET"}, {"path", echo_path}};
    std::vector<std::unique_ptr<testing::child>> senders;
    for (const unsigned uid : vyro::testing::unused_uids(4))
        senders.push_back(testing::start_session_as(
            uid, m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps",
              json::array({{{"recv", 1}}, {{"keep_in_flight", {{"message", get}, {"size", size}, {"count", 2}}}}})}}));
    for (auto& sender : senders)
        ASSERT_EQ("EVENT flying", sender->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*sender);

    std::vector<long long> took;
    for (int i = 0; i < probes; ++i) {
        const auto began = std::chrono::steady_clock::now();
        took.push_back(roots_echo().count());
        const auto next = began + milliseconds(500);
        while (std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_until(next);
    }
    expect_within(took, bound, "roots_echo_ms");

    std::size_t answered = 0;
    for (auto& sender : senders)
        sender->write_line("stop");
    for (auto& sender : senders) {
        const std::string line = sender->read_until("RESULTS", seconds(client_timeout));
        ASSERT_FALSE(line.empty()) << testing::last_lines(*sender);
        const json codes = json::parse(line.substr(std::string("RESULTS ").size()));
        answered += codes.value("SUCCESS", 0);
    }
    // The others' answers went on all along.
    EXPECT_GE(answered, senders.size() * 2);
    RecordProperty("others_answered", static_cast<int>(answered));
}

// Another user broadcasts large payloads to a JSON subscriber of its own:
// each frame is made on the codec workers in that subscriber's user's turn,
// not on the thread of the fan-out, so root's broadcast reaches root's
// subscriber within a second.
TEST_F(answers_test, others_large_broadcasts_leave_roots_broadcast_delivered)
{
    const bool full = testing::full_scale();
    const std::size_t size = full ? 10000000 : 4000000;
    const int probes = full ? 60 : 10;
    const int broadcasts = full ? 200 : 40;

    auto roots = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"timeout", client_timeout},
                 {"steps", testing::subscriber_steps(root_news, json::array({{{"recv", 3 + probes}}}))}});
    ASSERT_EQ("EVENT ready", roots->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*roots);
    milliseconds lone{0};
    for (int i = 0; i < 3; ++i)
        lone = std::max(lone, roots_broadcast(*roots, seconds(client_timeout)));
    const auto bound = testing::answer_bound(lone);

    const unsigned other = vyro::testing::unused_uids(1).front();
    auto subscriber =
        testing::start_session_as(other, m_port,
                                  {{"protocols", {"json"}},
                                   {"timeout", client_timeout},
                                   {"steps", testing::subscriber_steps(big_news, json::array({{{"drain", true}}}))}});
    ASSERT_EQ("EVENT ready", subscriber->read_until("EVENT", seconds(client_timeout)))
        << testing::last_lines(*subscriber);
    auto broadcaster = testing::start_session_as(
        other, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          json::array(
              {{{"recv", 1}},
               {{"event", "sending"}},
               {{"send_sized",
                 {{"message", {{"verb", "BROADCAST"}, {"path", big_news}}}, {"size", size}, {"count", broadcasts}}}},
               {{"wait_stdin", true}},
               {{"close", true}}})}});
    ASSERT_EQ("EVENT sending", broadcaster->read_until("EVENT", seconds(client_timeout)))
        << testing::last_lines(*broadcaster);
    // The fan-outs are under way.
    const std::size_t held_before = impl().held_bytes();
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return impl().held_bytes() >= held_before + size; }, seconds(client_timeout)));

    std::vector<long long> took;
    for (int i = 0; i < probes; ++i) {
        const auto began = std::chrono::steady_clock::now();
        took.push_back(roots_broadcast(*roots, 4 * bound).count());
        const auto next = began + milliseconds(500);
        while (std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_until(next);
    }
    expect_within(took, bound, "roots_broadcast_ms");
    broadcaster->write_line("go");
}

// Three users each send a text frame of control characters that is no
// JSON: each is answered with a refusal that quotes the frame's first few
// hundred characters and names its size, well under 64 KiB (it quoted the
// whole frame: 30 MB of U+0001 made a 180 MB answer), and the process
// grows by no more than its users are charged for.
TEST_F(answers_test, a_refused_frame_is_quoted_in_part_with_its_size)
{
    const bool full = testing::full_scale();
    const std::size_t size = full ? 30000000 : 8000000;
    testing::memory_sampler memory(impl());
    std::vector<std::unique_ptr<testing::child>> senders;
    // Each refusal's size as the client's JSON printer writes it again: the
    // server's own text differs only in spacing.
    std::string refusal_bytes;
    for (const unsigned uid : vyro::testing::unused_uids(3))
        senders.push_back(
            testing::start_session_as(uid, m_port,
                                      {{"protocols", {"json"}},
                                       {"timeout", client_timeout},
                                       {"steps", json::array({{{"recv", 1}},
                                                              {{"send_big", size}, {"fill", std::string(1, '\x01')}},
                                                              {{"recv", 1}},
                                                              {{"close", true}}})}}));
    for (auto& sender : senders) {
        ASSERT_FALSE(sender->read_until("DONE", seconds(client_timeout)).empty()) << testing::last_lines(*sender);
        const auto frames = testing::frames_of(*sender);
        ASSERT_EQ(2u, frames.size()) << testing::last_lines(*sender);
        // A frame over 64 KiB is printed by its size alone.
        const json& refusal = frames[1];
        ASSERT_FALSE(refusal.contains("size")) << refusal.dump();
        EXPECT_EQ("INVALID_MESSAGE_RECEIVED", refusal.value("path", ""));
        EXPECT_EQ("INVALID_ARG", refusal["result"].value("code", ""));
        const std::string what = refusal["result"].value("what", "");
        EXPECT_NE(std::string::npos, what.find("(a frame of " + std::to_string(size) + " bytes)")) << what;
        EXPECT_EQ(std::string(256, '\x01'), what.substr(0, 256));
        refusal_bytes += std::to_string(refusal.dump().size()) + " ";
    }
    memory.stop();
    EXPECT_LE(memory.growth_peak(), memory.held_peak() + testing::memory_slack) << memory.describe();
    RecordProperty("refusal_bytes", refusal_bytes);
    RecordProperty("growth_peak_mib", static_cast<int>(memory.growth_peak() / mib));
    RecordProperty("held_peak_mib", static_cast<int>(memory.held_peak() / mib));
}

}  // namespace
}  // namespace vyro::api
