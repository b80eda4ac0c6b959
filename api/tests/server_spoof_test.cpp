// Who may answer what: a local user (uid 65534) who connects as a remote
// router must not be able to answer the user's consent to crash reporting,
// take the routes of another remote router, or rewrite the list of the
// connected remote routers.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;

json message(const std::string& verb, const std::string& path, const std::string& origin, const json& payload)
{
    json m = {{"msgId", path + "@" + origin}, {"verb", verb}, {"path", path}, {"origin", origin}};
    if (!payload.is_null())
        m["payload"] = payload;
    return {{"send", m}};
}

json hello(const std::string& uid) { return message("BROADCAST", s_remote_router_hello, uid, {{"uid", uid}}); }

json announce(const std::string& origin, const std::string& verb, const std::string& path,
              const std::string& payload_type = "")
{
    return message("BROADCAST", s_register_remote_route_handler, origin,
                   {{"route", {{{"verb", verb}, {"path", path}, {"payload", payload_type}}}}});
}

class spoof_test : public testing::clients_as_other_users_fixture {
protected:
    std::vector<std::string> connected_uids()
    {
        std::vector<std::string> uids;
        auto done = round_trip(V::Message_Verb_GET, s_remote_router_connections);
        vyro::protocol::api::remote_router_connections list;
        if (done && done->unpack_payload(&list))
            for (const auto& c : list.connections())
                uids.push_back(c.uid());
        return uids;
    }

    std::set<std::string> get_routes()
    {
        std::set<std::string> paths;
        const auto routes = all_routes();
        for (const auto& route : routes.route())
            if (route.verb() == V::Message_Verb_GET || route.verb() == V::Message_Verb_SET)
                paths.insert(route.path());
        return paths;
    }
};

TEST_F(spoof_test, a_local_user_can_neither_answer_the_consent_nor_forge_the_router_list)
{
    const json forged = {{"connected", true}, {"uid", "fake"}};
    auto attacker = testing::start_session(
        m_port,
        {{"protocols", {"json"}},
         {"steps", json::array({
                       hello("/crash_reporting"),  // an origin that would prefix the path
                       hello(""),                  // one that prefixes everything
                       announce("", "GET", s_consent_route),
                       hello("evil"),
                       announce("evil", "GET", s_consent_route),
                       announce("evil", "SET", s_consent_route),
                       announce("evil", "BROADCAST", s_consent_route),
                       announce("evil", "GET", "evilx/y"),  // another router's prefix
                       announce("evil", "GET", "evil"),     // no path after the origin
                       announce("evil", "GET", "evil/mine"),
                       message("BROADCAST", s_remote_router_connection, "evil", forged),
                       {{"recv_path", s_remote_router_connection}},
                       {{"send", {{"msgId", "sync"}, {"verb", "GET"}, {"path", s_remote_router_connections}}}},
                       {{"recv_path", s_remote_router_connections}},
                       {{"event", "ready"}},
                       {{"drain", true}},
                   })}},
        true);
    ASSERT_EQ("EVENT ready", attacker->read_until("EVENT"));

    // The forged broadcast was refused by name and reached nobody.
    json refusal;
    for (const auto& frame : testing::frames_of(*attacker))
        if (frame.value("path", "") == s_remote_router_connection)
            refusal = frame;
    EXPECT_EQ("BROADCAST", refusal["verb"]);
    EXPECT_EQ(s_remote_router_connection + "@evil", refusal["msgId"]);
    EXPECT_EQ("UNAUTHORIZED", refusal["result"]["code"]);
    EXPECT_EQ((std::vector<std::string>{"evil"}), connected_uids());

    // Only the route under its own origin was taken.
    const auto routes = get_routes();
    EXPECT_EQ(1u, routes.count("evil/mine"));
    for (const char* refused : {"/crash_reporting/status", "evilx/y", "evil"})
        EXPECT_EQ(0u, routes.count(refused)) << refused;
    EXPECT_TRUE(m_log.contains("uid \"/crash_reporting\" is empty or holds a \"/\""));
    EXPECT_TRUE(m_log.contains("refusing remote route"));

    // Nothing in this process serves the consent (the crash reporter's own
    // endpoint is not registered here), and the client cannot either.
    auto consent = round_trip(V::Message_Verb_GET, s_consent_route);
    ASSERT_TRUE(consent);
    EXPECT_EQ(vyro::protocol::Result_Code_NO_SUCH_PATH, consent->result_code());

    attacker.reset();
    ASSERT_TRUE(vyro::testing::eventually([&] { return connected_uids().empty(); }));
}

TEST_F(spoof_test, a_reconnecting_remote_router_takes_its_routes_over_before_the_old_ones_are_withdrawn)
{
    const json steps = json::array(
        {hello("R"),
         announce("R", "GET", "R/x", "vyro.protocol.api.remote_router_connection"),
         {{"send", {{"msgId", "s"}, {"verb", "GET"}, {"path", s_remote_router_connections}}}},
         {{"recv_path", s_remote_router_connections}},
         {{"event", "ready"}},
         {{"answer", {{"path", "R/x"}, {"result", {{"code", "SUCCESS"}}}, {"payload", {{"uid", "second"}}}}}},
         {{"answer", {{"path", "R/x"}, {"result", {{"code", "SUCCESS"}}}, {"payload", {{"uid", "second"}}}}}},
         {{"wait_stdin", true}},
         {{"drop", true}}});
    // The router runs as this process's user: this process's requests do
    // not reach a remote router of another user.
    auto first = testing::start_session(m_port, {{"protocols", {"json"}}, {"origin_id", "R"}, {"steps", steps}});
    ASSERT_EQ("EVENT ready", first->read_until("EVENT"));

    // The janitor, which withdraws a closed connection's routes, is kept
    // busy: the old connection's route is still registered when the router
    // comes back.
    std::promise<void> release;
    auto released = release.get_future().share();
    impl().janitor().post([released] { released.wait(); });
    const auto open = impl().live_connection_count();
    first.reset();
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() < open; }));

    auto second = testing::start_session(m_port, {{"protocols", {"json"}}, {"origin_id", "R"}, {"steps", steps}});
    ASSERT_EQ("EVENT ready", second->read_until("EVENT"));
    auto ask = [&] {
        auto answered = round_trip(V::Message_Verb_GET, "R/x");
        vyro::protocol::api::remote_router_connection payload;
        EXPECT_TRUE(answered && answered->unpack_payload(&payload)) << (answered ? answered->result_what() : "");
        return payload.uid();
    };
    EXPECT_EQ("second", ask());
    release.set_value();
    ASSERT_TRUE(impl().janitor().wait_until_idle(std::chrono::seconds(30)));
    // Withdrawing the old connection's routes left the new one's in place.
    EXPECT_EQ("second", ask());
    second->write_line("go");
}

}  // namespace
}  // namespace vyro::api
