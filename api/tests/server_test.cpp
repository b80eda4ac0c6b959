// The server end to end: independent python clients on 127.0.0.1 against a
// server, router and endpoints run as a host runs them.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/util/feature_flags.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using vyro::protocol::api::remote_router_connection;
using vyro::protocol::api::remote_router_connections;
using vyro::protocol::integrations::InstanceInfo;
using vyro::router::request;

class server_test : public testing::server_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        auto echo = [](std::shared_ptr<request> r) {
            remote_router_connection payload;
            r->unpack_payload_or_throw(&payload);
            return r->complete_with_payload(payload);
        };
        e.register_handlers({V::Message_Verb_GET, V::Message_Verb_SET}, "/echo", echo,
                            std::make_shared<remote_router_connection>());
        e.register_handlers(
            {V::Message_Verb_GET, V::Message_Verb_SET}, s_integration_activate,
            [this](std::shared_ptr<request> r) {
                InstanceInfo instance;
                r->unpack_payload_or_throw(&instance);
                if (instance.instance_guid() == "refuse")
                    return r->complete_with_error(vyro::protocol::Result_Code_INVALID_ARG, "refused");
                if (instance.instance_guid() == "late") {
                    // Answered by the test, when it chooses.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_late = r;
                    return request::status::later_process_next;
                }
                return r->complete_with_payload(instance);
            },
            std::make_shared<InstanceInfo>());
        e.register_set_handler(
            s_integration_deactivate,
            [this](std::shared_ptr<request> r) {
                InstanceInfo instance;
                r->unpack_payload_or_throw(&instance);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_deactivated.push_back(
                    instance.integration_guid() + "/" + instance.instance_guid() + "/" +
                    vyro::protocol::integrations::Integration_IntegrationType_Name(instance.sdk_type()));
                return r->complete_with_success();
            },
            std::make_shared<InstanceInfo>());
    }

    std::shared_ptr<request> late_activation()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_late;
    }

    std::vector<std::string> deactivated()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deactivated;
    }

    // Runs a json session to its end; its frames. `deadline`, when given:
    // for the whole session, and for each of the client's waits.
    std::vector<json> run(const json& steps, const json& protocols = json::array({"json"}),
                          std::chrono::seconds deadline = std::chrono::seconds(0))
    {
        json script = {{"protocols", protocols}, {"steps", steps}};
        if (deadline.count() > 0)
            script["timeout"] = deadline.count();
        auto client = testing::start_session(m_port, script);
        EXPECT_NE("", client->read_until("DONE", deadline.count() > 0 ? deadline : testing::generous));
        client->wait();
        return testing::frames_of(*client);
    }

    remote_router_connections connected_routers()
    {
        auto done = round_trip(V::Message_Verb_GET, s_remote_router_connections);
        remote_router_connections list;
        if (done)
            done->unpack_payload(&list);
        return list;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_deactivated;
    std::shared_ptr<request> m_late;
};

json get_routes(const std::string& id = "sync")
{
    return {{"send", {{"msgId", id}, {"verb", "GET"}, {"path", "/routes"}}}};
}

TEST_F(server_test, handshake_admits_local_pages_and_negotiates_in_the_clients_order)
{
    struct row {
        const char* origin;
        const char* protocols;
        const char* status;
        const char* chosen;
    };
    const row rows[] = {
        {"-", "json", "101", "json"},
        {"file://", "json", "101", "json"},
        {"file:///home/user/page.html", "protobuf", "101", "protobuf"},
        {"-", "protobuf, json", "101", "protobuf"},
        {"-", "xml, json, protobuf", "101", "json"},
        // The refused origin whose log line is checked comes first: the refusal
        // line is held to a couple a second.
        {"http://127.0.0.1:8080", "json", "403", ""},
        {"FILE://x", "json", "403", ""},
        {"null", "json", "403", ""},
        {"-", "xml", "400", ""},
        {"-", "-", "400", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.origin) + " / " + r.protocols);
        const auto lines = testing::raw_websocket_client(m_port, "handshake", r.origin, r.protocols);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(0u, lines[0].rfind(std::string("STATUS ") + r.status, 0)) << lines[0];
        if (std::string(r.status) == "403") {
            EXPECT_EQ("STATUS 403 unable to connect from remote origin", lines[0]);
        }
        if (*r.chosen) {
            ASSERT_EQ(2u, lines.size());
            EXPECT_EQ(std::string("PROTOCOL ") + r.chosen, lines[1]);
        }
    }
    EXPECT_TRUE(m_log.contains("Unauthorized remote connection: http://127.0.0.1:8080"));
}

TEST_F(server_test, debug_flag_admits_remote_origins_in_debug_builds_only)
{
    vyro::util::feature_flags::features::create_singleton();
    vyro::util::feature_flags::features::instance()->add_feature_definition("websocket_debug_enabled", true);
    const auto lines = testing::raw_websocket_client(m_port, "handshake", "http://example.com", "json");
    vyro::util::feature_flags::features::destroy_singleton();
    ASSERT_FALSE(lines.empty());
#ifdef NDEBUG
    EXPECT_EQ("STATUS 403 unable to connect from remote origin", lines[0]);
#else
    EXPECT_EQ(0u, lines[0].rfind("STATUS 101", 0)) << lines[0];
#endif
}

TEST_F(server_test, client_is_greeted_and_its_requests_come_back_answered)
{
    auto frames = run(json::array({
        {{"recv", 1}},
        get_routes("r1"),
        {{"recv_path", "/routes"}},
        {{"send", {{"msgId", "e1"}, {"verb", "set"}, {"path", "/echo"}, {"payload", {{"uid", "hello"}}}}}},
        {{"recv_path", "/echo"}},
        {{"send", {{"verb", "GET"}, {"path", "/echo"}, {"payload", {{"serviceId", "no id"}}}}}},
        {{"recv_path", "/echo"}},
        {{"close", true}},
    }));
    ASSERT_EQ(4u, frames.size());
    auto& greeting = frames[0];
    EXPECT_EQ("OPTIONS", greeting["verb"]);
    EXPECT_EQ("/", greeting["path"]);
    EXPECT_EQ("tests", greeting["origin"]);
    EXPECT_EQ("", greeting["msgId"]);
    EXPECT_FALSE(greeting.contains("result"));
    EXPECT_FALSE(greeting.contains("payload"));

    auto& routes = frames[1];
    EXPECT_EQ("r1", routes["msgId"]);
    EXPECT_EQ("SUCCESS", routes["result"]["code"]);
    EXPECT_EQ("type.googleapis.com/vyro.protocol.Routes", routes["payload"]["@type"]);
    EXPECT_NE(std::string::npos, routes["payload"].dump().find("\"/echo\""));

    EXPECT_EQ("e1", frames[2]["msgId"]);
    EXPECT_EQ("SET", frames[2]["verb"]);
    EXPECT_EQ("SUCCESS", frames[2]["result"]["code"]);
    EXPECT_EQ("hello", frames[2]["payload"]["uid"]);
    // A message without msg_id gets one from the router.
    EXPECT_NE("", frames[3]["msgId"]);
    EXPECT_EQ("no id", frames[3]["payload"]["serviceId"]);
}

TEST_F(server_test, subscribers_receive_broadcasts_and_a_vanished_one_starves_nobody)
{
    auto subscriber = [&](bool vanish) {
        json steps = json::array({{{"send", {{"verb", "SUBSCRIBE"}, {"path", "/news"}}}},
                                  get_routes(),
                                  {{"recv_path", "/routes"}},
                                  {{"event", "ready"}}});
        if (vanish)
            steps.push_back({{"drop", true}});
        else
            steps.push_back({{"recv_path", "/news"}});
        return testing::start_session(m_port, {{"protocols", {"json"}}, {"steps", steps}});
    };
    auto gone = subscriber(true);
    auto first = subscriber(false);
    auto second = subscriber(false);
    for (auto* client : {gone.get(), first.get(), second.get()})
        ASSERT_EQ("EVENT ready", client->read_until("EVENT"));
    ASSERT_EQ("CLOSED dropped", gone->read_until("CLOSED"));

    remote_router_connection news;
    news.set_uid("extra");
    auto done = round_trip(V::Message_Verb_BROADCAST, "/news", &news);
    ASSERT_TRUE(done);
    for (auto* client : {first.get(), second.get()}) {
        ASSERT_NE("", client->read_until("DONE"));
        auto frames = testing::frames_of(*client);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ("BROADCAST", frames.back()["verb"]);
        EXPECT_EQ("extra", frames.back()["payload"]["uid"]);
    }
}

TEST_F(server_test, remote_router_serves_its_routes_until_it_goes)
{
    const json hello = {{"verb", "BROADCAST"},
                        {"path", "/remote_router_hello"},
                        {"origin", "R1"},
                        {"payload", {{"uid", "R1"}, {"serviceId", "svc"}}}};
    const json announce = {
        {"verb", "BROADCAST"},
        {"path", "/register_remote_route"},
        {"origin", "R1"},
        {"payload",
         {{"route",
           {{{"verb", "GET"}, {"path", "R1/thing"}, {"payload", "vyro.protocol.api.remote_router_connection"}}}}}}};
    auto client = testing::start_session(
        m_port,
        {{"protocols", {"json"}},
         {"origin_id", "R1"},
         {"steps",
          json::array(
              {{{"send", hello}},
               {{"send", announce}},
               get_routes(),
               {{"recv_path", "/routes"}},
               {{"event", "ready"}},
               {{"answer",
                 {{"path", "R1/thing"}, {"result", {{"code", "SUCCESS"}}}, {"payload", {{"uid", "answered"}}}}}},
               {{"answer", {{"path", "R1/thing"}}}},
               {{"answer", {{"path", "R1/thing"}, {"drop", true}}}}})}});
    ASSERT_EQ("EVENT ready", client->read_until("EVENT"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return connected_routers().connections_size() == 1; }));
    const auto list = connected_routers();
    EXPECT_EQ("R1", list.connections(0).uid());
    EXPECT_EQ("svc", list.connections(0).service_id());
    EXPECT_TRUE(list.connections(0).connected());

    auto answered = round_trip(V::Message_Verb_GET, "R1/thing");
    ASSERT_TRUE(answered);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, answered->result_code()) << answered->result_what();
    remote_router_connection payload;
    ASSERT_TRUE(answered->unpack_payload(&payload));
    EXPECT_EQ("answered", payload.uid());

    // An answer without a result still ends the request, as a failure.
    auto without_result = round_trip(V::Message_Verb_GET, "R1/thing");
    ASSERT_TRUE(without_result);
    EXPECT_EQ(vyro::protocol::Result_Code_FAULTED, without_result->result_code());

    testing::collector abandoned;
    the_router().send_message(vyro::router::make_envelope(V::Message_Verb_GET, "R1/thing", nullptr),
                              abandoned.callback());
    ASSERT_EQ("CLOSED dropped", client->read_until("CLOSED"));
    ASSERT_TRUE(abandoned.wait_for_count(1));
    EXPECT_EQ(vyro::protocol::Result_Code_UNREACHABLE, abandoned.requests().front()->result_code());

    // Its departure is broadcast and its route withdrawn.
    ASSERT_TRUE(vyro::testing::eventually([&] { return connected_routers().connections_size() == 0; }));
    auto after = round_trip(V::Message_Verb_GET, "R1/thing");
    ASSERT_TRUE(after);
    EXPECT_NE(vyro::protocol::Result_Code_SUCCESS, after->result_code());
    EXPECT_EQ(1u, abandoned.requests().size());
    EXPECT_EQ(0u, impl().pending_request_count());
}

TEST_F(server_test, remote_router_protocol_refuses_what_does_not_match_its_hello)
{
    auto msg = [](const std::string& path, const std::string& origin, const json& payload) {
        json m = {{"verb", "BROADCAST"}, {"path", path}, {"origin", origin}};
        if (!payload.is_null())
            m["payload"] = payload;
        return json{{"send", m}};
    };
    const json route = {{"route", {{{"verb", "GET"}, {"path", "X/a"}}}}};
    auto client = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"steps", json::array({
                               msg("/register_remote_route", "X", route),         // no hello yet
                               msg("/remote_router_hello", "X", {{"uid", "Y"}}),  // origin != uid
                               msg("/remote_router_hello", "X", nullptr),         // no payload
                               msg("/remote_router_hello", "X", {{"uid", "X"}}),  // accepted
                               msg("/remote_router_hello", "X", {{"uid", "X"}, {"serviceId", "again"}}),  // ignored
                               msg("/register_remote_route", "Z", route),  // other origin
                               get_routes(),
                               {{"recv_path", "/routes"}},
                               {{"event", "ready"}},
                               {{"wait_stdin", true}},
                               {{"close", true}},
                           })}});
    ASSERT_EQ("EVENT ready", client->read_until("EVENT"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return connected_routers().connections_size() == 1; }));
    EXPECT_EQ("", connected_routers().connections(0).service_id());
    EXPECT_TRUE(m_log.contains("server::impl::add_remote_router_connection: origin != uid"));
    EXPECT_TRUE(m_log.contains("server::impl::add_remote_router_connection: Failed to unpack payload"));
    auto refused = round_trip(V::Message_Verb_GET, "X/a");
    ASSERT_TRUE(refused);
    EXPECT_NE(vyro::protocol::Result_Code_SUCCESS, refused->result_code());
    client->write_line("go");
    ASSERT_NE("", client->read_until("DONE"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return connected_routers().connections_size() == 0; }));
}

TEST_F(server_test, closing_an_activated_integration_client_deactivates_its_first_instance)
{
    auto activation = [](const json& instance) {
        return json::array({{{"send", {{"verb", "SET"}, {"path", s_integration_activate}, {"payload", instance}}}},
                            {{"recv_path", s_integration_activate}}});
    };
    auto session_of = [&](std::vector<json> instances, const char* verb = "SET") {
        json steps = json::array();
        for (const auto& instance : instances) {
            auto pair = activation(instance);
            pair[0]["send"]["verb"] = verb;
            steps.insert(steps.end(), pair.begin(), pair.end());
        }
        steps.push_back({{"close", true}});
        return run(steps);
    };
    const json untracked[] = {
        {{"integrationGuid", "G"}, {"instanceGuid", "I"}, {"sdkType", "INVALID_TYPE"}},
        {{"integrationGuid", "G"}, {"instanceGuid", ""}, {"sdkType", "LIGHTING"}},
        {{"integrationIdentifier", "G"}, {"instanceGuid", "I"}, {"sdkType", "LIGHTING"}},
        {{"integrationGuid", "G"}, {"instanceGuid", "refuse"}, {"sdkType", "LIGHTING"}},
    };
    for (const auto& instance : untracked) {
        SCOPED_TRACE(instance.dump());
        const auto frames = session_of({instance});
        ASSERT_EQ(2u, frames.size());  // the greeting and the answer
    }
    session_of({{{"integrationGuid", "G"}, {"instanceGuid", "I"}, {"sdkType", "LIGHTING"}}}, "GET");

    session_of({{{"integrationGuid", "G"}, {"instanceGuid", "I1"}, {"sdkType", "LIGHTING"}},
                {{"integrationGuid", "G"}, {"instanceGuid", "I2"}, {"sdkType", "LCD"}}});
    ASSERT_TRUE(vyro::testing::eventually([&] { return !deactivated().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"G/I1/LIGHTING"}), deactivated());
}

TEST_F(server_test, an_activation_answered_after_its_client_left_is_deactivated)
{
    // The client asks and leaves at once; the router answers only once the
    // server has handled the close, so nothing tracks the instance then.
    run(json::array({{{"send",
                       {{"verb", "SET"},
                        {"path", s_integration_activate},
                        {"payload", {{"integrationGuid", "G"}, {"instanceGuid", "late"}, {"sdkType", "LCD"}}}}}},
                     {{"close", true}}}));
    ASSERT_TRUE(vyro::testing::eventually([&] { return late_activation() != nullptr; }));
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_log.contains("websocket connection closed"); }));
    EXPECT_TRUE(deactivated().empty());
    InstanceInfo instance;
    late_activation()->unpack_payload_or_throw(&instance);
    late_activation()->complete_with_payload(instance);
    ASSERT_TRUE(vyro::testing::eventually([&] { return !deactivated().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"G/late/LCD"}), deactivated());
}

// An activation answered on a router thread is recorded without waiting for
// the table of open connections: its answer reaches the client while another
// thread holds that table, and the client's close then deactivates it.
TEST_F(server_test, an_activation_answered_while_the_connections_table_is_held_is_recorded)
{
    auto client = testing::start_session(
        m_port,
        {{"protocols", {"json"}},
         {"steps",
          json::array({{{"send",
                         {{"verb", "SET"},
                          {"path", s_integration_activate},
                          {"payload", {{"integrationGuid", "G"}, {"instanceGuid", "late"}, {"sdkType", "LCD"}}}}}},
                       {{"recv_path", s_integration_activate}},
                       {{"event", "answered"}},
                       {{"close", true}}})}});
    ASSERT_TRUE(vyro::testing::eventually([&] { return late_activation() != nullptr; }));
    InstanceInfo instance;
    late_activation()->unpack_payload_or_throw(&instance);
    std::string answered;
    {
        auto held = impl().hold_connections_table();
        std::thread answering([&] { late_activation()->complete_with_payload(instance); });
        answered = client->read_until("EVENT");
        held.unlock();
        answering.join();
    }
    EXPECT_EQ("EVENT answered", answered) << testing::last_lines(*client);
    EXPECT_NE("", client->read_until("DONE"));
    ASSERT_TRUE(vyro::testing::eventually([&] { return !deactivated().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"G/late/LCD"}), deactivated());
}

TEST_F(server_test, hostile_frames_are_refused_and_the_server_stays_up)
{
    auto frames = run(json::array({
                          {{"recv", 1}},
                          {{"send_big", 5000}, {"fill", "["}},
                          {{"recv", 1}},
                          {{"send", "not json at all"}},
                          {{"recv", 1}},
                          {{"send_hex", "7b2276657262223a22ff227d"}},
                          {{"recv", 1}},
                          {{"send", R"({"verb":"FETCH","path":"/x"})"}},
                          {{"recv", 1}},
                          {{"send", R"({"verb":"GET","path":""})"}},
                          {{"recv", 1}},
                          {{"send", R"({"verb":"GET","path":"/x","payload":"\ud800"})"}},
                          {{"recv", 1}},
                          // An envelope that reads goes to the router, which answers it with its
                          // own msg_id; a payload on a verb that can carry none is refused with
                          // the envelope's own verb, path and msg_id.
                          {{"send", R"({"msgId":"o","verb":"OPTIONS","path":"/x"})"}},
                          {{"recv", 1}},
                          {{"send", R"({"msgId":"p","verb":"OPTIONS","path":"/x","payload":{}})"}},
                          {{"recv", 1}},
                          get_routes("after"),
                          {{"recv", 1}},
                          {{"send_big", static_cast<int>(impl().limits().max_message_bytes) + 1}, {"fill", "x"}},
                          {{"expect_close", true}},
                      }),
                      json::array({"json"}),
                      // Megabyte frames made and parsed by a python
                      // client and a sanitized server: seconds alone,
                      // half a minute and more on a loaded machine.
                      std::chrono::seconds(180 * testing::slowdown));
    ASSERT_EQ(10u, frames.size());
    for (std::size_t i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("OPTIONS", frames[i]["verb"]);
        EXPECT_EQ("INVALID_MESSAGE_RECEIVED", frames[i]["path"]);
        EXPECT_EQ("INVALID_ARG", frames[i]["result"]["code"]);
    }
    EXPECT_EQ("not json at all", frames[2]["result"]["what"]);
    EXPECT_EQ("the frame is not valid UTF-8", frames[3]["result"]["what"]);
    EXPECT_EQ("o", frames[7]["msgId"]);
    EXPECT_EQ("OPTIONS", frames[7]["verb"]);
    EXPECT_EQ("/x", frames[7]["path"]);
    EXPECT_EQ("NO_SUCH_PATH", frames[7]["result"]["code"]);
    EXPECT_EQ("message path '/x' not found.", frames[7]["result"]["what"]);
    EXPECT_EQ("p", frames[8]["msgId"]);
    EXPECT_EQ("OPTIONS", frames[8]["verb"]);
    EXPECT_EQ("/x", frames[8]["path"]);
    EXPECT_EQ("INVALID_ARG", frames[8]["result"]["code"]);
    EXPECT_EQ("unexpected payload", frames[8]["result"]["what"]);
    EXPECT_FALSE(frames[8].contains("payload"));
    EXPECT_EQ("after", frames[9]["msgId"]);
    EXPECT_EQ("SUCCESS", frames[9]["result"]["code"]);

    // Binary clients: a frame that does not parse gets the INVALID_MESSAGE_
    // RECEIVED reply; any envelope without payload reaches the router, what
    // its verb and path; a payload where none can be is refused by name.
    auto binary = testing::start_session(
        m_port,
        {{"protocols", {"protobuf"}},
         {"steps", json::array({{{"recv", 1}},
                                {{"send_hex", "ffffffff0f"}},
                                {{"recv", 1}},
                                {{"send_hex", ""}},                                  // every field at its default
                                {{"send_hex", "0a01611007"}},                        // "a": OPTIONS without path
                                {{"send_hex", "0a016210631a022f78"}},                // "b": verb 99 on "/x"
                                {{"send_hex", "0a016310071a022f7832050a03612f62"}},  // "c": OPTIONS "/x", payload
                                {{"recv", 4}},
                                {{"close", true}}})}});
    ASSERT_NE("", binary->read_until("DONE"));
    std::vector<vyro::protocol::Message> replies;
    for (const auto& line : binary->lines()) {
        if (line.rfind("FRAME ", 0) != 0)
            continue;
        const auto hex = json::parse(line.substr(6))["hex"].get<std::string>();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        vyro::protocol::Message reply;
        ASSERT_TRUE(reply.ParseFromString(bytes));
        replies.push_back(reply);
    }
    ASSERT_EQ(6u, replies.size());
    EXPECT_EQ("/", replies[0].path());
    EXPECT_EQ("INVALID_MESSAGE_RECEIVED", replies[1].path());
    EXPECT_EQ(vyro::protocol::Result_Code_INVALID_ARG, replies[1].result().code());
    // The router's answers come in any order.
    std::map<std::string, vyro::protocol::Message> by_id;
    for (std::size_t i = 2; i < replies.size(); ++i)
        by_id[replies[i].msg_id()] = replies[i];
    ASSERT_EQ(1u, by_id.count("a"));
    EXPECT_EQ(vyro::protocol::Message_Verb_OPTIONS, by_id["a"].verb());
    EXPECT_EQ("", by_id["a"].path());
    EXPECT_EQ(vyro::protocol::Result_Code_NO_SUCH_PATH, by_id["a"].result().code());
    ASSERT_EQ(1u, by_id.count("b"));
    EXPECT_EQ(99, static_cast<int>(by_id["b"].verb()));
    EXPECT_EQ(vyro::protocol::Result_Code_NO_SUCH_PATH, by_id["b"].result().code());
    ASSERT_EQ(1u, by_id.count("c"));
    EXPECT_EQ(vyro::protocol::Message_Verb_OPTIONS, by_id["c"].verb());
    EXPECT_EQ("/x", by_id["c"].path());
    EXPECT_EQ(vyro::protocol::Result_Code_INVALID_ARG, by_id["c"].result().code());
    EXPECT_EQ("unexpected payload", by_id["c"].result().what());
    EXPECT_FALSE(by_id["c"].has_payload());
    // The envelope with every field at its default: verb INVALID, no path.
    by_id.erase("a");
    by_id.erase("b");
    by_id.erase("c");
    ASSERT_EQ(1u, by_id.size());
    EXPECT_EQ(vyro::protocol::Message_Verb_INVALID, by_id.begin()->second.verb());
    EXPECT_EQ(vyro::protocol::Result_Code_NO_SUCH_PATH, by_id.begin()->second.result().code());

    // Frames before the handshake, and after the close.
    for (const char* mode : {"early", "after_close"}) {
        SCOPED_TRACE(mode);
        const auto lines = testing::raw_websocket_client(m_port, mode, "-", "json");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("EOF", lines.back());
    }

    const auto later = run(json::array({get_routes("later"), {{"recv_path", "/routes"}}, {{"close", true}}}));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ("later", later.back()["msgId"]);
    EXPECT_EQ("SUCCESS", later.back()["result"]["code"]);
}

// One connection per user: a second one of the same user is refused.
class one_connection_test : public server_test {
protected:
    server_parameters parameters() override
    {
        auto p = server_test::parameters();
        p.max_connections_per_user = 1;
        return p;
    }
};

TEST_F(one_connection_test, a_client_on_an_ipv4_mapped_ipv6_address_is_served_as_its_owner)
{
    // An AF_INET6 socket connected to ::ffff:127.0.0.1: served, and counted
    // as this process's user's (its second connection is refused).
    auto mapped = testing::start_session(m_port, {{"protocols", {"json"}},
                                                  {"host", "::ffff:127.0.0.1"},
                                                  {"steps", json::array({{{"recv", 1}},
                                                                         get_routes("mapped"),
                                                                         {{"recv_path", "/routes"}},
                                                                         {{"event", "served"}},
                                                                         {{"wait_stdin", true}},
                                                                         {{"close", true}}})}});
    ASSERT_EQ("EVENT served", mapped->read_until("EVENT"));
    const auto answer = testing::frame_of(mapped->lines()[mapped->lines().size() - 2]);
    EXPECT_EQ("mapped", answer["msgId"]);
    EXPECT_EQ("SUCCESS", answer["result"]["code"]);

    auto second = testing::start_session(m_port, {{"protocols", {"json"}}, {"steps", json::array({{{"recv", 1}}})}});
    EXPECT_TRUE(m_log.wait_for("refusing a connection: 1 are open, its user's share", testing::generous));
    mapped->write_line("done");
    EXPECT_NE("", mapped->read_until("DONE"));
}

TEST_F(server_test, router_endpoint_keeps_the_list_of_remote_routers)
{
    auto broadcast = [&](bool connected, const std::string& uid) {
        remote_router_connection c;
        c.set_connected(connected);
        c.set_uid(uid);
        auto done = round_trip(V::Message_Verb_BROADCAST, s_remote_router_connection, &c);
        ASSERT_TRUE(done);
        EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done->result_code());
    };
    auto uids = [&] {
        std::vector<std::string> list;
        const auto routers = connected_routers();
        for (const auto& c : routers.connections())
            list.push_back(c.uid());
        return list;
    };
    EXPECT_TRUE(uids().empty());
    broadcast(true, "A");
    broadcast(true, "B");
    broadcast(true, "A");
    broadcast(false, "A");
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), uids());
    broadcast(false, "nobody");
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), uids());

    vyro::protocol::Routes wrong;
    wrong.add_route()->set_path("/p");
    auto refused = round_trip(V::Message_Verb_BROADCAST, s_remote_router_connection, &wrong);
    ASSERT_TRUE(refused);
    EXPECT_NE(vyro::protocol::Result_Code_SUCCESS, refused->result_code());
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), uids());

    struct row {
        const std::string& path;
        const char* text;
    };
    const row refusals[] = {
        {s_remote_router_hello, "server_endpoint::s_remote_router_hello: Should not be sent through the router."},
        {s_register_remote_route_handler,
         "server_endpoint::s_register_remote_route_handler: Should not be sent through the router."},
        {s_unregister_remote_route_handler,
         "server_endpoint::s_unregister_remote_route_handler: Should not be sent through the router."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        auto done = round_trip(V::Message_Verb_BROADCAST, r.path);
        ASSERT_TRUE(done);
        EXPECT_EQ(vyro::protocol::Result_Code_FAULTED, done->result_code());
        EXPECT_EQ(r.text, done->result_what());
    }
}

}  // namespace
}  // namespace vyro::api
