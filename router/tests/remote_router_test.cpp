// The remote router link against a scripted main-process server, in this
// process and with the remote router in a second process.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <string>

#include "protocol_peer.hpp"
#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/remote_routes.hpp"

namespace vyro::router::testing {
namespace {

using vyro::protocol::Message;
using V = vyro::protocol::Message_Verb;
using Code = vyro::protocol::Result_Code;

const char* const child_port_variable = "VYRO_REMOTE_ROUTER_TEST_PORT";

vyro::protocol::api::remote_router_connection tagged(const std::string& text)
{
    vyro::protocol::api::remote_router_connection payload;
    payload.set_service_id(text);
    return payload;
}

std::string tag_of(const Message& message)
{
    vyro::protocol::api::remote_router_connection payload;
    return message.payload().UnpackTo(&payload) ? payload.service_id() : std::string("<none>");
}

// "VERB path" of every route announced (or withdrawn) in the envelopes.
std::vector<std::string> route_list(const std::vector<Message>& envelopes)
{
    std::vector<std::string> routes;
    for (const auto& envelope : envelopes) {
        vyro::protocol::Routes payload;
        if (!envelope.payload().UnpackTo(&payload))
            continue;
        for (const auto& route : payload.route())
            routes.push_back(vyro::protocol::Message_Verb_Name(route.verb()) + " " + route.path());
    }
    std::sort(routes.begin(), routes.end());
    return routes;
}

Message answer_to(const Message& request, Code code, const std::string& tag)
{
    Message answer = request;
    answer.mutable_result()->set_code(code);
    answer.mutable_payload()->PackFrom(tagged(tag));
    return answer;
}

void serve_volume_and_news(test_endpoint& endpoint)
{
    endpoint.register_get_handler("/volume", answer_with(tagged("volume 7")),
                                  std::make_shared<vyro::protocol::api::remote_router_connection>());
    endpoint.register_subscription("/news", succeed());
}

class remote_router_test : public ::testing::Test {
protected:
    void make_router(const std::string& origin)
    {
        config configuration = test_config();
        configuration.remote = true;
        configuration.service_id = "service-a";
        configuration.remote_first_port = m_peer->port();
        configuration.remote_last_port = m_peer->port();
        vyro::util::singleton<router>::create_singleton(origin, configuration);
        the_router().register_is_connected_callback([this](bool connected) { (connected ? m_ups : m_downs)++; });
    }
    void TearDown() override
    {
        if (vyro::util::singleton<router>::instance()) {
            if (the_router().get_state() == "active")
                the_router().perform_shutdown();
            vyro::util::singleton<router>::destroy_singleton();
        }
    }
    router& the_router() { return *vyro::util::singleton<router>::instance(); }
    std::shared_ptr<test_endpoint> add_endpoint(std::function<void(test_endpoint&)> routes)
    {
        auto endpoint = std::make_shared<test_endpoint>("remote endpoint");
        endpoint->routes = std::move(routes);
        the_router().register_endpoint(endpoint);
        return endpoint;
    }

    log_capture m_log;
    std::unique_ptr<protocol_peer> m_peer = std::make_unique<protocol_peer>();
    std::atomic<int> m_ups{0};
    std::atomic<int> m_downs{0};
};

TEST_F(remote_router_test, says_hello_announces_serves_requests_and_withdraws_at_shutdown)
{
    // The main side answers every request of the remote router for /main/ping.
    m_peer->set_on_message([this](const Message& message) {
        if (message.path() == "/main/ping")
            m_peer->send(answer_to(message, vyro::protocol::Result_Code_SUCCESS, "pong"));
    });
    make_router("r1");
    add_endpoint(serve_volume_and_news);
    auto early = the_router().post_message(make_envelope(V::Message_Verb_GET, "/main/ping", nullptr));
    the_router().perform_startup();

    ASSERT_TRUE(m_peer->wait_for([&] {
        return the_router().is_connected() &&
               !m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_remote_router_hello).empty();
    }));
    const auto hellos = m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_remote_router_hello);
    ASSERT_EQ(hellos.size(), 1u);
    vyro::protocol::api::remote_router_connection hello;
    ASSERT_TRUE(hellos[0].payload().UnpackTo(&hello));
    EXPECT_EQ(hello.uid(), "r1");
    EXPECT_EQ(hello.service_id(), "service-a");
    EXPECT_EQ(hellos[0].origin(), "r1");
    EXPECT_EQ(m_peer->subprotocols(), std::vector<std::string>{"protobuf,"});

    // Announcements made before the hello may have been refused by the
    // link; those after it name every route once, with the origin prefix
    // for GET and SET and never the link's own route.
    ASSERT_TRUE(m_peer->wait_for([&] {
        return route_list(m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler))
                   .size() >= 2;
    }));
    auto announced =
        route_list(m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler));
    announced.erase(std::unique(announced.begin(), announced.end()), announced.end());
    EXPECT_EQ(announced, (std::vector<std::string>{"BROADCAST /news", "GET r1/volume"}));

    // A request held back before start-up went to the link at the end of
    // start-up: answered when the link was open by then, refused by the
    // link otherwise; never looked up as a local path.
    ASSERT_TRUE(early->wait_for(generous));
    if (early->result()->result_code() == vyro::protocol::Result_Code_SUCCESS)
        EXPECT_EQ(tag_of(early->result()->message()), "pong");
    else
        EXPECT_EQ(early->result()->result_what(), "Websocket lib returned error state.");
    const auto late = the_router().post_message(make_envelope(V::Message_Verb_GET, "/main/ping", nullptr));
    ASSERT_TRUE(late->wait_for(generous));
    EXPECT_EQ(late->result()->result_code(), vyro::protocol::Result_Code_SUCCESS);
    EXPECT_EQ(tag_of(late->result()->message()), "pong");

    // A request from the main side reaches the /volume handler; its answer
    // keeps the msg_id, path and origin of the request.
    Message request = make_envelope(V::Message_Verb_GET, "r1/volume", nullptr);
    request.set_origin("requester");
    request.set_msg_id("m-1");
    ASSERT_TRUE(m_peer->send(request));
    ASSERT_TRUE(m_peer->wait_for([&] { return !m_peer->received(V::Message_Verb_GET, "r1/volume").empty(); }));
    const auto answer = m_peer->received(V::Message_Verb_GET, "r1/volume")[0];
    EXPECT_EQ(answer.msg_id(), "m-1");
    EXPECT_EQ(answer.origin(), "requester");
    EXPECT_EQ(answer.result().code(), vyro::protocol::Result_Code_SUCCESS);
    EXPECT_EQ(tag_of(answer), "volume 7");

    // The main side drops the link: reported down, then up again after a
    // new greeting, with a second hello and every route announced again.
    const int ups = m_ups;
    m_peer->close_connection();
    ASSERT_TRUE(m_peer->wait_for([&] {
        return m_ups > ups && m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_remote_router_hello).size() == 2;
    }));
    EXPECT_EQ(m_peer->opens(), 2);
    EXPECT_GE(m_downs, 1);
    ASSERT_TRUE(m_peer->wait_for([&] {
        const auto routes =
            route_list(m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler));
        return std::count(routes.begin(), routes.end(), "GET r1/volume") >= 2;
    }));

    const int downs = m_downs;
    the_router().perform_shutdown();
    EXPECT_TRUE(m_peer->wait_for([&] {
        return route_list(m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_unregister_remote_route_handler)) ==
               std::vector<std::string>{"BROADCAST /news", "GET r1/volume"};
    }));
    EXPECT_EQ(m_downs, downs + 1) << "the link's end is reported";
    EXPECT_FALSE(the_router().is_connected());
}

// This project's server answers every hello: a refused one (its name taken
// by another link) ends the link, announcements made before the refusal
// came notwithstanding, and the router says why; the next hello that is not
// refused links it.
TEST_F(remote_router_test, a_refused_hello_leaves_the_router_unconnected_and_says_why)
{
    const std::string reason = "the name \"r1\" is the name of a remote router already linked";
    m_peer->refuse_hellos(Code::Result_Code_DUPLICATE_NAME, reason);
    make_router("r1");
    add_endpoint(serve_volume_and_news);
    the_router().perform_startup();

    ASSERT_TRUE(m_peer->wait_for([&] { return !the_router().link_refusal().empty(); }));
    EXPECT_EQ("DUPLICATE_NAME: " + reason, the_router().link_refusal());
    EXPECT_FALSE(the_router().is_connected());
    // Linked for a moment when the hand-over came before the refusal.
    EXPECT_LE(m_ups.load(), 1);
    EXPECT_GE(m_downs.load(), m_ups.load());
    EXPECT_TRUE(m_log.wait_for("did not accept the hello of \"r1\" (DUPLICATE_NAME): " + reason));

    // Accepted on the next link: connected, routes announced, no refusal.
    m_peer->refuse_hellos(Code::Result_Code_SUCCESS, "");
    const int ups = m_ups;
    m_peer->close_connection();
    ASSERT_TRUE(m_peer->wait_for([&] { return the_router().is_connected(); }));
    EXPECT_EQ("", the_router().link_refusal());
    EXPECT_EQ(ups + 1, m_ups.load());
    ASSERT_TRUE(m_peer->wait_for([&] {
        return !m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler).empty();
    }));
}

// "VERB path" of the routes announced after the first hello: a main side
// that never answers a hello drops announcements made before it.
std::vector<std::string> announced_after_hello(protocol_peer& peer)
{
    const auto all = peer.received();
    const auto hello = std::find_if(all.begin(), all.end(), [](const Message& message) {
        return message.path() == vyro::api::s_remote_router_hello;
    });
    std::vector<Message> later;
    if (hello != all.end())
        std::copy_if(hello + 1, all.end(), std::back_inserter(later), [](const Message& message) {
            return message.verb() == V::Message_Verb_BROADCAST &&
                   message.path() == vyro::api::s_register_remote_route_handler;
        });
    auto routes = route_list(later);
    routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
    return routes;
}

// Serves a GET of the main side and returns the answer the router sent back
// (no answer: an envelope without msg_id). Frames are handled in order, so
// what the peer sent before was handled when this returns.
Message served_by_the_router(protocol_peer& peer, const std::string& path, const std::string& msg_id)
{
    Message request = make_envelope(V::Message_Verb_GET, path, nullptr);
    request.set_origin("requester");
    request.set_msg_id(msg_id);
    if (!peer.send(request))
        return Message();
    Message answer;
    peer.wait_for([&] {
        for (const auto& received : peer.received(V::Message_Verb_GET, path))
            if (received.msg_id() == msg_id) {
                answer = received;
                return true;
            }
        return false;
    });
    return answer;
}

// A main side that sends nothing back for a hello: the router links once
// its hello is handed over, announces its routes after it and serves them.
TEST_F(remote_router_test, links_to_a_main_side_that_never_answers_its_hello)
{
    m_peer->answer_hellos(false);
    make_router("r4");
    add_endpoint(serve_volume_and_news);
    the_router().perform_startup();

    ASSERT_TRUE(m_peer->wait_for([&] { return the_router().is_connected(); }));
    EXPECT_EQ(1, m_ups.load());
    EXPECT_EQ("", the_router().link_refusal());
    ASSERT_TRUE(m_peer->wait_for([&] { return announced_after_hello(*m_peer).size() >= 2; }));
    EXPECT_EQ(announced_after_hello(*m_peer), (std::vector<std::string>{"BROADCAST /news", "GET r4/volume"}));

    const Message answer = served_by_the_router(*m_peer, "r4/volume", "m-4");
    EXPECT_EQ(answer.msg_id(), "m-4");
    EXPECT_EQ(answer.origin(), "requester");
    EXPECT_EQ(answer.result().code(), Code::Result_Code_SUCCESS);
    EXPECT_EQ(tag_of(answer), "volume 7");
    EXPECT_TRUE(the_router().is_connected());
    EXPECT_EQ(1, m_ups.load());
}

// A refusal that comes once the router is linked ends the link; one that
// names another hello changes nothing; a later greeting links it again.
TEST_F(remote_router_test, a_refusal_after_the_link_is_up_ends_it)
{
    m_peer->answer_hellos(false);
    make_router("r5");
    add_endpoint(serve_volume_and_news);
    the_router().perform_startup();
    // Linked when the hello is handed over, which may be before it arrives.
    ASSERT_TRUE(m_peer->wait_for([&] {
        return the_router().is_connected() &&
               !m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_remote_router_hello).empty();
    }));
    const auto hellos = m_peer->received(V::Message_Verb_BROADCAST, vyro::api::s_remote_router_hello);
    ASSERT_EQ(1u, hellos.size());

    Message refusal = hellos[0];
    refusal.clear_payload();
    refusal.mutable_result()->set_code(Code::Result_Code_DUPLICATE_NAME);
    refusal.mutable_result()->set_what("taken");

    Message stray = refusal;
    stray.set_msg_id("another hello");
    ASSERT_TRUE(m_peer->send(stray));
    ASSERT_EQ(tag_of(served_by_the_router(*m_peer, "r5/volume", "after-stray")), "volume 7");
    EXPECT_TRUE(the_router().is_connected());
    EXPECT_EQ("", the_router().link_refusal());

    const int downs = m_downs;
    ASSERT_TRUE(m_peer->send(refusal));
    ASSERT_TRUE(m_peer->wait_for([&] { return !the_router().link_refusal().empty(); }));
    EXPECT_EQ("DUPLICATE_NAME: taken", the_router().link_refusal());
    EXPECT_FALSE(the_router().is_connected());
    EXPECT_EQ(downs + 1, m_downs.load());

    Message greeting;
    greeting.set_verb(V::Message_Verb_OPTIONS);
    greeting.set_path("/");
    greeting.set_origin("main");
    ASSERT_TRUE(m_peer->send(greeting));
    ASSERT_TRUE(m_peer->wait_for([&] { return the_router().is_connected(); }));
    EXPECT_EQ("", the_router().link_refusal());
    EXPECT_EQ(2, m_ups.load());
}

TEST_F(remote_router_test, a_hostile_main_side_cannot_stop_the_router_and_futures_resolve)
{
    // Answers without a result code, for everything.
    m_peer->set_on_message([this](const Message& message) {
        if (message.path() == "/main/zero") {
            Message answer = message;
            answer.clear_result();
            m_peer->send(answer);
        }
    });
    make_router("r2");
    add_endpoint(serve_volume_and_news);
    the_router().perform_startup();
    ASSERT_TRUE(m_peer->wait_for([&] { return the_router().is_connected(); }));

    const std::string garbage("\x0a\xff\xff\xff\xff\xff\x01garbage", 13);
    ASSERT_TRUE(m_peer->send_raw(garbage));
    ASSERT_TRUE(m_log.wait_for("Failed to parse router message"));

    Message orphan = make_envelope(V::Message_Verb_GET, "r2/volume", nullptr);
    orphan.set_msg_id("no-origin");
    ASSERT_TRUE(m_peer->send(orphan));
    ASSERT_TRUE(m_log.wait_for("it has no origin"));

    // An answer with this router's origin but an unknown msg_id changes nothing.
    Message stray = make_envelope(V::Message_Verb_GET, "/main/zero", nullptr);
    stray.set_origin("r2");
    stray.set_msg_id("nobody-waits");
    stray.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
    ASSERT_TRUE(m_peer->send(stray));

    const auto zero = the_router().post_message(make_envelope(V::Message_Verb_GET, "/main/zero", nullptr));
    ASSERT_TRUE(zero->wait_for(milliseconds(2000)));
    EXPECT_EQ(zero->result()->result_code(), vyro::protocol::Result_Code_FAULTED);

    // Never answered: the close of the link resolves it.
    const auto silent = the_router().post_message(make_envelope(V::Message_Verb_GET, "/main/silent", nullptr));
    ASSERT_TRUE(m_peer->wait_for([&] { return !m_peer->received(V::Message_Verb_GET, "/main/silent").empty(); }));
    EXPECT_FALSE(silent->has_result());
    m_peer->close_connection();
    ASSERT_TRUE(silent->wait_for(milliseconds(2000)));
    EXPECT_EQ(silent->result()->result_code(), vyro::protocol::Result_Code_UNREACHABLE);

    // Nothing was answered for the origin-less request, and the router
    // still serves its own routes.
    EXPECT_TRUE(m_peer->received(V::Message_Verb_GET, "r2/volume").empty());
    const auto local = the_router().post_message(make_envelope(V::Message_Verb_GET, "/volume", nullptr));
    ASSERT_TRUE(local->wait_for(generous));
    EXPECT_EQ(tag_of(local->result()->message()), "volume 7");

    // Without a server every request to the main side fails at once.
    m_peer.reset();
    const auto unsent = the_router().post_message(make_envelope(V::Message_Verb_GET, "/main/none", nullptr));
    ASSERT_TRUE(unsent->wait_for(milliseconds(2000)));
    EXPECT_NE(unsent->result()->result_code(), vyro::protocol::Result_Code_SUCCESS);
}

// A request from the main side is answered by its route, whatever result
// its envelope came with: served as one not yet answered, and the route's
// queue goes on to the next.
TEST_F(remote_router_test, a_request_that_comes_with_a_result_is_served_and_the_route_goes_on)
{
    make_router("r3");
    add_endpoint(serve_volume_and_news);
    the_router().perform_startup();
    ASSERT_TRUE(m_peer->wait_for([&] { return the_router().is_connected(); }));

    const Code carried[] = {Code::Result_Code_SUCCESS, Code::Result_Code_CANCELLED, Code::Result_Code_UNREACHABLE,
                            Code::Result_Code_INVALID};
    std::vector<std::string> sent;
    for (const Code code : carried) {
        Message request = make_envelope(V::Message_Verb_GET, "r3/volume", nullptr);
        request.set_origin("requester");
        request.set_msg_id("with-" + vyro::protocol::Result_Code_Name(code));
        request.mutable_result()->set_code(code);
        request.mutable_result()->set_what("carried");
        ASSERT_TRUE(m_peer->send(request));
        sent.push_back(request.msg_id());
    }
    Message plain = make_envelope(V::Message_Verb_GET, "r3/volume", nullptr);
    plain.set_origin("requester");
    plain.set_msg_id("plain");
    ASSERT_TRUE(m_peer->send(plain));
    sent.push_back("plain");

    ASSERT_TRUE(m_peer->wait_for([&] {
        return m_peer->received(V::Message_Verb_GET, "r3/volume").size() >= sent.size();
    })) << "a request that came with a result blocked its route";
    std::vector<std::string> answered;
    for (const auto& answer : m_peer->received(V::Message_Verb_GET, "r3/volume")) {
        SCOPED_TRACE(answer.msg_id());
        answered.push_back(answer.msg_id());
        EXPECT_EQ(answer.result().code(), Code::Result_Code_SUCCESS);
        EXPECT_EQ(answer.result().what(), "");
        EXPECT_EQ(tag_of(answer), "volume 7");
    }
    std::sort(answered.begin(), answered.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(answered, sent);
}

// --- two processes --------------------------------------------------------

// The remote router's process: run by the test below through a second copy
// of this program; does nothing when started otherwise.
TEST(remote_router_child, DISABLED_serve)
{
    const char* port_text = std::getenv(child_port_variable);
    if (!port_text)
        GTEST_SKIP() << "run by two_processes_share_routes only";
    config configuration = test_config();
    configuration.remote = true;
    configuration.service_id = "child service";
    configuration.remote_first_port = configuration.remote_last_port = static_cast<std::uint16_t>(std::atoi(port_text));
    vyro::util::singleton<router>::create_singleton(std::string("child1"), configuration);
    auto& the_router = *vyro::util::singleton<router>::instance();
    std::atomic<bool> quit{false};
    auto endpoint = std::make_shared<test_endpoint>("child endpoint");
    endpoint->routes = [&](test_endpoint& e) {
        serve_volume_and_news(e);
        e.register_get_handler("/quit", [&](std::shared_ptr<request> r) {
            quit = true;
            return r->complete_with_success();
        });
    };
    the_router.register_endpoint(endpoint);
    the_router.perform_startup();
    ASSERT_TRUE(vyro::testing::eventually([&] { return the_router.is_connected(); }, std::chrono::seconds(60)));

    const auto ping = the_router.post_message(make_envelope(V::Message_Verb_GET, "/main/ping", nullptr));
    ASSERT_TRUE(ping->wait_for(generous));
    const auto report = tagged(std::to_string(ping->result()->result_code()) + " " + tag_of(ping->result()->message()));
    send_set("/report", &report);

    ASSERT_TRUE(vyro::testing::eventually([&] { return quit.load(); }, std::chrono::seconds(60)));
    the_router.perform_shutdown();
    vyro::util::singleton<router>::destroy_singleton();
}

TEST(remote_router_two_processes, announce_request_answer_reconnect_and_withdraw)
{
    protocol_peer peer;
    peer.set_on_message([&](const Message& message) {
        if (message.path() == "/main/ping")
            peer.send(answer_to(message, vyro::protocol::Result_Code_SUCCESS, "pong"));
        if (message.path() == "/report")
            peer.send(answer_to(message, vyro::protocol::Result_Code_SUCCESS, ""));
    });
    auto child = vyro::testing::test_program_child(
        "remote_router_child.DISABLED_serve", {std::string(child_port_variable) + "=" + std::to_string(peer.port())});
    ASSERT_GT(child.pid(), 0);

    // The child's request reached the main side and its answer came back.
    ASSERT_TRUE(peer.wait_for([&] { return !peer.received(V::Message_Verb_SET, "/report").empty(); },
                              std::chrono::seconds(60)));
    EXPECT_EQ(tag_of(peer.received(V::Message_Verb_SET, "/report")[0]), "1 pong");
    EXPECT_EQ(peer.received(V::Message_Verb_SET, "/report")[0].origin(), "child1");
    ASSERT_TRUE(peer.wait_for([&] {
        const auto routes =
            route_list(peer.received(V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler));
        return std::count(routes.begin(), routes.end(), "GET child1/volume") >= 1;
    }));

    Message request = make_envelope(V::Message_Verb_GET, "child1/volume", nullptr);
    request.set_origin("main");
    request.set_msg_id("main-1");
    ASSERT_TRUE(peer.send(request));
    ASSERT_TRUE(peer.wait_for([&] { return !peer.received(V::Message_Verb_GET, "child1/volume").empty(); }));
    EXPECT_EQ(tag_of(peer.received(V::Message_Verb_GET, "child1/volume")[0]), "volume 7");

    // Reconnect: a new hello and the routes once more.
    peer.close_connection();
    ASSERT_TRUE(peer.wait_for(
        [&] { return peer.received(V::Message_Verb_BROADCAST, vyro::api::s_remote_router_hello).size() == 2; }));
    ASSERT_TRUE(peer.wait_for([&] {
        const auto routes =
            route_list(peer.received(V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler));
        return std::count(routes.begin(), routes.end(), "GET child1/quit") >= 2;
    }));

    request.set_path("child1/quit");
    request.set_msg_id("main-2");
    ASSERT_TRUE(peer.send(request));
    EXPECT_EQ(0, child.wait(std::chrono::seconds(60)));
    EXPECT_TRUE(peer.wait_for([&] {
        return route_list(peer.received(V::Message_Verb_BROADCAST, vyro::api::s_unregister_remote_route_handler)) ==
               std::vector<std::string>{"BROADCAST /news", "GET child1/quit", "GET child1/volume"};
    }));
}

}  // namespace
}  // namespace vyro::router::testing
