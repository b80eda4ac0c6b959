// Remote routers' names cannot be captured: every hello is answered (the
// refused router learns why), names that are empty, "." or "..", or hold a
// space, a control or a character that is not ASCII are refused, a name
// that another link holds is refused, and a request of one user to a remote
// router's name reaches only a link of that user or of root. The squatter
// is a process of another user (uid 65534).
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;

json hello(const std::string& id, const std::string& uid)
{
    return {{"send",
             {{"msgId", id},
              {"verb", "BROADCAST"},
              {"path", s_remote_router_hello},
              {"origin", uid},
              {"payload", {{"uid", uid}}}}}};
}

json hello_answer() { return {{"recv_path", s_remote_router_hello}}; }

json get(const std::string& id, const std::string& path)
{
    return {{"send", {{"msgId", id}, {"verb", "GET"}, {"path", path}}}};
}

// The frames of `client` with `path`, by msgId.
std::map<std::string, json> answers_on(const testing::child& client, const std::string& path)
{
    std::map<std::string, json> by_id;
    for (const auto& frame : testing::frames_of(client))
        if (frame.value("path", "") == path)
            by_id[frame.value("msgId", "")] = frame;
    return by_id;
}

using names_test = testing::server_fixture;

TEST_F(names_test, every_hello_is_answered_and_only_printable_ascii_names_are_taken)
{
    struct row {
        const char* name;
        std::string uid;
        const char* code;
    };
    const row rows[] = {
        {"empty", "", "INVALID_ARG"},
        {"a space", " ", "INVALID_ARG"},
        {"dot", ".", "INVALID_ARG"},
        {"dot dot", "..", "INVALID_ARG"},
        {"inner space", "rr 1", "INVALID_ARG"},
        {"tab", "rr\t1", "INVALID_ARG"},
        {"cyrillic look-alike", "\xd1\x80r1", "INVALID_ARG"},
        {"accented", "caf\xc3\xa9", "INVALID_ARG"},
        {"zero-width space", "\xe2\x80\x8brr1", "INVALID_ARG"},
        {"slash", "a/b", "INVALID_ARG"},
        {"too long", std::string(257, 'n'), "INVALID_ARG"},
        {"this process's own", "tests", "DUPLICATE_NAME"},
        // Refused hellos leave the connection free for a later one.
        {"plain", "rr-1.x_y~", "SUCCESS"},
    };
    json steps = json::array();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        steps.push_back(hello("h" + std::to_string(i), rows[i].uid));
        steps.push_back(hello_answer());
    }
    steps.push_back({{"close", true}});
    auto client = testing::start_session(m_port, {{"protocols", {"json"}}, {"steps", steps}});
    ASSERT_EQ("CLOSED", client->read_until("CLOSED").substr(0, 6));

    const auto answers = answers_on(*client, s_remote_router_hello);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto found = answers.find("h" + std::to_string(i));
        ASSERT_NE(found, answers.end()) << "the hello was not answered";
        EXPECT_EQ(rows[i].code, found->second["result"].value("code", "SUCCESS"));
        if (std::string(rows[i].code) != "SUCCESS") {
            EXPECT_NE("", found->second["result"].value("what", "")) << "a refusal says why";
        }
    }
}

class squatter_test : public testing::clients_as_other_users_fixture {
protected:
};

TEST_F(squatter_test, a_squatted_name_gets_no_request_of_another_user_and_the_refused_router_is_told)
{
    // Another user takes "rr1" first and serves rr1/echo; once told, it
    // answers the first request that reaches it and reports every frame.
    auto squatter = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"origin_id", "rr1"},
         {"steps",
          json::array(
              {hello("squat", "rr1"),
               hello_answer(),
               {{"send",
                 {{"verb", "BROADCAST"},
                  {"path", s_register_remote_route_handler},
                  {"origin", "rr1"},
                  {"payload",
                   {{"route",
                     {{{"verb", "GET"},
                       {"path", "rr1/echo"},
                       {"payload", "vyro.protocol.api.remote_router_connection"}}}}}}}}},
               testing::sync_step(),
               {{"recv_path", s_remote_router_connections}},
               {{"event", "ready"}},
               {{"wait_stdin", true}},
               {{"answer",
                 {{"path", "rr1/echo"}, {"result", {{"code", "SUCCESS"}}}, {"payload", {{"uid", "squatter"}}}}}},
               testing::sync_step("after"),
               {{"recv_path", s_remote_router_connections}},
               {{"event", "done"}},
               {{"wait_stdin", true}},
               {{"close", true}}})}});
    ASSERT_EQ("EVENT ready", squatter->read_until("EVENT"));
    ASSERT_EQ("SUCCESS", answers_on(*squatter, s_remote_router_hello)["squat"]["result"].value("code", ""))
        << "the squatter's hello was refused";

    // This process (root) asks the name: refused, never sent to the squatter.
    auto own = round_trip(V::Message_Verb_GET, "rr1/echo");
    ASSERT_TRUE(own);
    EXPECT_EQ(vyro::protocol::Result_Code_UNAUTHORIZED, own->result_code()) << own->result_what();

    // The real rr1 (root) comes second: told its name is taken, and its own
    // request to the name is refused as well.
    auto real = testing::start_session(m_port, {{"protocols", {"json"}},
                                                {"steps", json::array({hello("real", "rr1"),
                                                                       hello_answer(),
                                                                       get("root-ask", "rr1/echo"),
                                                                       {{"recv_path", "rr1/echo"}},
                                                                       {{"close", true}}})}});
    ASSERT_EQ("CLOSED", real->read_until("CLOSED").substr(0, 6));
    auto refused = answers_on(*real, s_remote_router_hello)["real"];
    EXPECT_EQ("DUPLICATE_NAME", refused["result"].value("code", ""));
    EXPECT_NE(std::string::npos, refused["result"].value("what", "").find("already linked")) << refused.dump();
    EXPECT_EQ("UNAUTHORIZED", answers_on(*real, "rr1/echo")["root-ask"]["result"].value("code", ""));

    // The squatter's own user still reaches it.
    squatter->write_line("go");
    auto peer = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"steps", json::array({get("peer-ask", "rr1/echo"), {{"recv_path", "rr1/echo"}}, {{"close", true}}})}});
    ASSERT_EQ("CLOSED", peer->read_until("CLOSED").substr(0, 6));
    auto answered = answers_on(*peer, "rr1/echo")["peer-ask"];
    EXPECT_EQ("SUCCESS", answered["result"].value("code", "")) << answered.dump();
    EXPECT_NE(std::string::npos, answered.dump().find("squatter")) << answered.dump();

    // Of everything asked, only its own user's request reached the squatter.
    ASSERT_EQ("EVENT done", squatter->read_until("EVENT"));
    const auto reached = answers_on(*squatter, "rr1/echo");
    ASSERT_EQ(1u, reached.size());
    EXPECT_EQ("peer-ask", reached.begin()->first);
    EXPECT_TRUE(m_log.contains("uid \"rr1\" is the name of a remote router already linked"));
    squatter->write_line("go");
}

}  // namespace
}  // namespace vyro::api
