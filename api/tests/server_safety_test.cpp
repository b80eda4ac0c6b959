// What one client can do to the others: read nothing, answer requests that
// were not sent to it, or leave requests unanswered when the server stops.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/protocol/api.pb.h"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using vyro::protocol::api::remote_router_connection;

// Runs scripted client processes against the fixture's server, with a send queue small enough to
// overflow quickly. A client's EVENT lines tell the test how far its script has got, and a line
// written to its standard input lets it go on, so each test fixes the order of events without
// sleeping.
class safety_test : public testing::server_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        // Four of the flood's 64 KiB payloads already fill this queue, so a client that stops
        // reading is noticed after few broadcasts once the socket buffers are full.
        p.max_send_queue_bytes = 256 * 1024;
        return p;
    }

    // Works as a barrier: a client that sends this after other messages and then waits for the
    // answer on /routes knows that the server has handled the earlier ones.
    static json sync() { return {{"send", {{"msgId", "sync"}, {"verb", "GET"}, {"path", "/routes"}}}}; }

    // A remote router "R" serving GET `path`, which answers the first request
    // only after a line on its standard input.
    std::unique_ptr<testing::child> remote_router(const std::string& path, const json& answer)
    {
        // The hello goes out before the announcement and names the same origin "R" that begins the
        // paths the tests announce.
        const json hello = {
            {"verb", "BROADCAST"}, {"path", "/remote_router_hello"}, {"origin", "R"}, {"payload", {{"uid", "R"}}}};
        const json announce = {
            {"verb", "BROADCAST"},
            {"path", "/register_remote_route"},
            {"origin", "R"},
            {"payload",
             {{"route",
               {{{"verb", "GET"}, {"path", path}, {"payload", "vyro.protocol.api.remote_router_connection"}}}}}}};
        // "ready" comes only after the answer on /routes, so the route is registered by the time
        // this returns and a request sent next finds it. The answer step reports "asked" when the
        // request arrives, then holds its reply until the test writes a line.
        auto client = testing::start_session(m_port, {{"protocols", {"json"}},
                                                      {"origin_id", "R"},
                                                      {"steps", json::array({{{"send", hello}},
                                                                             {{"send", announce}},
                                                                             sync(),
                                                                             {{"recv_path", "/routes"}},
                                                                             {{"event", "ready"}},
                                                                             {{"answer", answer}},
                                                                             {{"close", true}}})}});
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the client.
        EXPECT_EQ("EVENT ready", client->read_until("EVENT"));
        return client;
    }
};

TEST_F(safety_test, a_client_that_stops_reading_loses_broadcasts_and_the_others_keep_receiving)
{
    auto subscribe = [](const char* path) { return json{{"send", {{"verb", "SUBSCRIBE"}, {"path", path}}}}; };
    // With room for one message in its own queue and a script blocked on standard input, this
    // client leaves the flood to pile up on the server's side. Once woken it skips the flood
    // frames that got through until /routes is answered, which shows the connection works both
    // ways.
    auto slow = testing::start_session(m_port, {{"protocols", {"json"}},
                                                {"max_queue", 1},
                                                {"steps", json::array({subscribe("/flood"),
                                                                       sync(),
                                                                       {{"recv_path", "/routes"}},
                                                                       {{"event", "ready"}},
                                                                       {{"wait_stdin", true}},
                                                                       sync(),
                                                                       {{"recv_path", "/routes"}},
                                                                       {{"event", "still open"}},
                                                                       {{"close", true}}})}});
    // Subscribes to /last alone, so the one broadcast it waits for shows that others are still
    // served after the flood.
    auto fast = testing::start_session(m_port, {{"protocols", {"json"}},
                                                {"steps", json::array({subscribe("/last"),
                                                                       sync(),
                                                                       {{"recv_path", "/routes"}},
                                                                       {{"event", "ready"}},
                                                                       {{"recv_path", "/last"}}})}});
    // Both subscriptions must be in place before the first broadcast, or the flood would have no
    // reader to outrun and /last could be missed.
    ASSERT_EQ("EVENT ready", slow->read_until("EVENT"));
    ASSERT_EQ("EVENT ready", fast->read_until("EVENT"));

    remote_router_connection flood;
    flood.set_uid(std::string(64 * 1024, 'f'));
    const char* losing = "loses broadcasts";
    // Stops at the first logged loss; the cap of 4000 messages of 64 KiB is 250 MiB in all. Each
    // round trip must also complete, so a stalled reader may not hold up the sender.
    for (int i = 0; i < 4000 && !m_log.contains(losing); ++i)
        ASSERT_TRUE(round_trip(V::Message_Verb_BROADCAST, "/flood", &flood));
    // The loop also ends when its cap is reached, so the loss itself is checked here.
    ASSERT_TRUE(m_log.contains(losing));
    EXPECT_GT(impl().broadcasts_lost(), 0u);

    remote_router_connection last;
    last.set_uid("last");
    ASSERT_TRUE(round_trip(V::Message_Verb_BROADCAST, "/last", &last));
    ASSERT_NE("", fast->read_until("DONE"));
    EXPECT_EQ("last", testing::frames_of(*fast).back()["payload"]["uid"]);

    // A subscriber that falls behind loses broadcasts, never its connection.
    slow->write_line("read now");
    // The longer wait leaves time to read the backlog that comes before the answer.
    EXPECT_EQ("EVENT still open", slow->read_until("EVENT", std::chrono::seconds(60)));
    EXPECT_FALSE(m_log.contains("send queue full"));
}

TEST_F(safety_test, only_the_connection_a_request_went_to_can_answer_it)
{
    auto owner = remote_router(
        "R/x",
        {{"path", "R/x"}, {"hold", true}, {"result", {{"code", "SUCCESS"}}}, {"payload", {{"uid", "rightful"}}}});
    testing::collector done;
    auto request = vyro::router::make_envelope(V::Message_Verb_GET, "R/x", nullptr);
    // A known id lets the forged answer below name exactly this request.
    request.set_msg_id("fixed-id");
    the_router().send_message(request, done.callback());
    // The request has to be waiting at its owner before the forgery is sent; otherwise the forgery
    // would match nothing and the test would prove nothing.
    ASSERT_EQ("EVENT asked", owner->read_until("EVENT"));

    // Agrees with the pending request in id, verb and path, so only the connection it arrives on
    // tells it from the real answer.
    const json forged = {{"msgId", "fixed-id"},
                         {"verb", "GET"},
                         {"path", "R/x"},
                         {"result", {{"code", "SUCCESS"}}},
                         {"payload", {{"uid", "forged"}}}};
    auto thief = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"steps", json::array({{{"send", forged}}, sync(), {{"recv_path", "/routes"}}, {{"close", true}}})}});
    // The thief's sync follows its forgery, so by now the server has dealt with it, and the owner
    // has still not answered.
    ASSERT_NE("", thief->read_until("DONE"));

    owner->write_line("answer");
    ASSERT_TRUE(done.wait_for_count(1));
    // The first result is the one examined: had the forgery completed the request, its uid would
    // be "forged" here.
    const auto answered = done.requests().front();
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, answered->result_code());
    remote_router_connection payload;
    ASSERT_TRUE(answered->unpack_payload(&payload));
    EXPECT_EQ("rightful", payload.uid());
    ASSERT_NE("", owner->read_until("DONE"));
}

TEST_F(safety_test, stopping_the_server_ends_the_requests_its_clients_did_not_answer)
{
    // This owner is never sent the line that releases its answer, so the request is still pending
    // when the server stops.
    auto owner = remote_router("R/y", {{"path", "R/y"}, {"hold", true}, {"result", {{"code", "SUCCESS"}}}});
    testing::collector done;
    the_router().send_message(vyro::router::make_envelope(V::Message_Verb_GET, "R/y", nullptr), done.callback());
    ASSERT_EQ("EVENT asked", owner->read_until("EVENT"));
    impl().stop();
    // The sender's callback must still run, with UNREACHABLE as its result, and no entry may stay
    // behind in the pending table.
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_EQ(vyro::protocol::Result_Code_UNREACHABLE, done.requests().front()->result_code());
    EXPECT_EQ(0u, impl().pending_request_count());
}

}  // namespace
}  // namespace vyro::api
