/*
 * Drives a websocket proxy for an endpoint of another process against a scripted peer that plays
 * that process. Each test creates the peer first, because the proxy needs its port, then registers
 * the proxy and starts the router. Requests posted to the router wait in the proxy until the peer
 * greets, go out under counting ids, and finish when an answer with the same id returns, the link
 * closes or the hold time runs out.
 */
#include "vyro/router/endpoint_proxy.hpp"

#include <atomic>

#include "protocol_peer.hpp"
#include "router_test_support.hpp"
#include "vyro/protocol/api.pb.h"

namespace vyro::router::testing {
namespace {

using vyro::protocol::Message;
using V = vyro::protocol::Message_Verb;

vyro::protocol::api::remote_router_connection tagged(const std::string& text)
{
    vyro::protocol::api::remote_router_connection payload;
    payload.set_service_id(text);
    return payload;
}

// What the endpoint of the other process registers.
std::unique_ptr<endpoint_base> remote_endpoint()
{
    // The succeed() handlers do not supply the answers seen in the tests: /remote/volume comes
    // back with the peer's text, and /remote/slow ends UNREACHABLE.
    auto endpoint = std::make_unique<test_endpoint>("remote");
    endpoint->routes = [](test_endpoint& e) {
        e.register_get_handler("/remote/volume", succeed(),
                               std::make_shared<vyro::protocol::api::remote_router_connection>());
        e.register_get_handler("/remote/slow", succeed());
        e.register_broadcast("/remote/news", nullptr);
    };
    return endpoint;
}

class endpoint_proxy_test : public router_test {
protected:
    std::shared_ptr<endpoint_websocket_proxy> make_proxy(std::uint16_t port,
                                                         std::chrono::milliseconds hold = std::chrono::seconds(60))
    {
        auto proxy = endpoint_websocket_proxy::create(port, port, hold);
        proxy->proxy_endpoint(remote_endpoint());
        the_router().register_endpoint(proxy);
        return proxy;
    }
};

TEST_F(endpoint_proxy_test, holds_until_the_greeting_then_forwards_with_counting_ids)
{
    protocol_peer peer(false);
    peer.set_on_message([&](const Message& message) {
        // Requests for other paths stay unanswered, which the end of the test needs for
        // /remote/slow.
        if (message.path() != "/remote/volume")
            return;
        // Copying the request keeps its msg_id, by which the proxy finds the pending request.
        Message answer = message;
        answer.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
        answer.mutable_payload()->PackFrom(tagged("answer " + message.msg_id()));
        peer.send(answer);
    });
    std::atomic<int> news{0};
    add_endpoint("listener", [&](test_endpoint& e) {
        e.register_subscription("/remote/news", [&](std::shared_ptr<request> r) {
            ++news;
            return r->complete_with_success();
        });
    });
    make_proxy(peer.port());
    start_router();

    // Subscribed on open, before any greeting.
    ASSERT_TRUE(peer.wait_for([&] { return !peer.received(V::Message_Verb_SUBSCRIBE, "/remote/news").empty(); }));
    const auto held = the_router().post_message(make_envelope(V::Message_Verb_GET, "/remote/volume", nullptr));
    // Waiting for the log line shows that the request has reached the proxy. Without it, the
    // missing result could merely mean that the request was still on its way.
    ASSERT_TRUE(m_log.wait_for("Queueing up message (proxy not connected yet): "));
    EXPECT_FALSE(held->has_result());

    Message greeting;
    greeting.set_verb(V::Message_Verb_OPTIONS);
    greeting.set_path("/");
    greeting.set_origin("main");
    ASSERT_TRUE(peer.send(greeting));
    ASSERT_TRUE(held->wait_for(generous));
    EXPECT_EQ(held->result()->result_code(), vyro::protocol::Result_Code_SUCCESS);
    vyro::protocol::api::remote_router_connection payload;
    ASSERT_TRUE(held->result()->message().payload().UnpackTo(&payload));
    // The peer echoes the id it received: the held request went out as 1, so the SUBSCRIBE before
    // it took no number from this count. The next request gets 2.
    EXPECT_EQ(payload.service_id(), "answer 1");

    const auto second = the_router().post_message(make_envelope(V::Message_Verb_GET, "/remote/volume", nullptr));
    ASSERT_TRUE(second->wait_for(generous));
    ASSERT_TRUE(second->result()->message().payload().UnpackTo(&payload));
    EXPECT_EQ(payload.service_id(), "answer 2");

    // A broadcast of the other process reaches the local subscriber once.
    Message broadcast = make_envelope(V::Message_Verb_BROADCAST, "/remote/news", nullptr);
    broadcast.set_origin("main");
    broadcast.set_msg_id("b-1");
    ASSERT_TRUE(peer.send(broadcast));
    ASSERT_TRUE(peer.wait_for([&] { return news == 1; }));

    // Hostile frames: logged and dropped, nothing completed by them.
    struct row {
        std::string bytes;
        const char* log;
    };
    Message no_id = make_envelope(V::Message_Verb_GET, "/remote/slow", nullptr);
    Message unknown = no_id;
    unknown.set_msg_id("77");
    Message not_a_number = no_id;
    not_a_number.set_msg_id("x1");
    Message huge = no_id;
    huge.set_msg_id("99999999999999999999999");
    // Nothing is pending under 77, since the ids so far are 1 and 2. The last id is all digits but
    // too large for a 64-bit integer, so it must be refused and not wrapped to some other id.
    const row rows[] = {
        {std::string("\x0a\xff\xff\xff\xff\xff\x01", 7), "Failed to deserialize"},
        {no_id.SerializeAsString(), "The message has no msg_id field!\n"},
        {unknown.SerializeAsString(), "Received message with id 77, but there's no request pending for it!\n"},
        {not_a_number.SerializeAsString(), "is not a number"},
        {huge.SerializeAsString(), "99999999999999999999999' is not a number"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.log);
        ASSERT_TRUE(peer.send_raw(r.bytes));
        EXPECT_TRUE(m_log.wait_for(r.log));
    }

    // Never answered: the link's close completes it UNREACHABLE.
    const auto slow = the_router().post_message(make_envelope(V::Message_Verb_GET, "/remote/slow", nullptr));
    // Closing earlier could catch the request before it was sent, not while it awaits its answer.
    ASSERT_TRUE(peer.wait_for([&] { return !peer.received(V::Message_Verb_GET, "/remote/slow").empty(); }));
    // Id 3 follows 2 directly: the frames above neither used up an id nor broke the link.
    EXPECT_EQ(peer.received(V::Message_Verb_GET, "/remote/slow")[0].msg_id(), "3");
    peer.close_connection();
    // Two seconds is far below the 60 second hold, so a pass here comes from the close and not
    // from the hold time.
    ASSERT_TRUE(slow->wait_for(std::chrono::milliseconds(2000)));
    EXPECT_EQ(slow->result()->result_code(), vyro::protocol::Result_Code_UNREACHABLE);
}

TEST_F(endpoint_proxy_test, held_requests_end_unreachable_after_the_hold_time)
{
    protocol_peer peer(false);  // never greets
    make_proxy(peer.port(), std::chrono::milliseconds(300));
    start_router();
    // Taken before the post, so the measured time covers the whole hold.
    const auto started = std::chrono::steady_clock::now();
    const auto held = the_router().post_message(make_envelope(V::Message_Verb_GET, "/remote/volume", nullptr));
    ASSERT_TRUE(held->wait_for(generous));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(held->result()->result_code(), vyro::protocol::Result_Code_UNREACHABLE);
    EXPECT_TRUE(peer.received(V::Message_Verb_GET, "/remote/volume").empty());
}

}  // namespace
}  // namespace vyro::router::testing
