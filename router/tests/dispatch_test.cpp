#include "router_impl.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::router {
namespace {

using testing::collector;
using vyro::protocol::Message;
using R = vyro::protocol::Result_Code;
using V = vyro::protocol::Message_Verb;

vyro::protocol::Routes routes_with(const std::string& path)
{
    vyro::protocol::Routes routes;
    routes.add_route()->set_path(path);
    return routes;
}

std::string first_path(const request& answer)
{
    vyro::protocol::Routes routes;
    if (!answer.unpack_payload(&routes) || routes.route_size() == 0)
        return "<none>";
    return routes.route(0).path();
}

// A service endpoint: GET/SET "/svc/value" keep a value, OPTIONS "/svc/value"
// answers, "/svc/event" is subscribed by three listeners.
class dispatch_test : public testing::router_test {
protected:
    void SetUp() override
    {
        router_test::SetUp();
        m_service = add_endpoint("svc", [this](testing::test_endpoint& endpoint) {
            endpoint.register_io_handler("/svc/value", [this](std::shared_ptr<request> request) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_origins.push_back(request->message().origin());
                if (request->is_set()) {
                    request->unpack_payload_or_throw(&m_value);
                    return request->complete_with_success();
                }
                return request->complete_with_payload(m_value);
            });
            endpoint.register_handler_for(V::Message_Verb_OPTIONS, "/svc/value", testing::succeed(), nullptr);
        });
        for (int i = 0; i < 3; ++i)
            add_endpoint("listener" + std::to_string(i), [this, i](testing::test_endpoint& endpoint) {
                endpoint.register_subscription("/svc/event", [this, i](std::shared_ptr<request> request) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_heard.push_back(i);
                    return request->complete_with_success();
                });
            });
    }

    std::shared_ptr<testing::test_endpoint> m_service;
    std::mutex m_mutex;
    vyro::protocol::Routes m_value;
    std::vector<std::string> m_origins;
    std::vector<int> m_heard;
};

TEST_F(dispatch_test, get_and_set_round_trip_through_the_service)
{
    start_router();
    collector set_done;
    const auto value = routes_with("/stored");
    send_set("/svc/value", &value, set_done.callback());
    ASSERT_TRUE(set_done.wait_for_count(1));
    EXPECT_TRUE(set_done.requests().front()->is_success());

    collector get_done;
    send_get("/svc/value", get_done.callback());
    ASSERT_TRUE(get_done.wait_for_count(1));
    EXPECT_EQ("/stored", first_path(*get_done.requests().front()));

    auto future = post_get("/svc/value");
    ASSERT_TRUE(future->wait_for(testing::generous));
    EXPECT_EQ("/stored", first_path(*future->result()));
}

TEST_F(dispatch_test, broadcast_reaches_every_subscriber_once)
{
    start_router();
    collector done;
    the_router().send_message(make_envelope(V::Message_Verb_BROADCAST, "/svc/event", nullptr), done.callback());
    ASSERT_TRUE(done.wait_for_count(3));
    std::vector<registration_token_t> tokens;
    for (const auto& answer : done.requests())
        tokens.push_back(answer->endpoint_token());
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens.end(), std::unique(tokens.begin(), tokens.end()));

    // Without a callback the subscribers still hear it, as they do for the
    // global form.
    send_broadcast("/svc/event", nullptr);
    send_global_broadcast("/svc/event", nullptr);
    ASSERT_TRUE(vyro::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard.size() == 9;
    }));
}

struct refusal_case {
    const char* name;
    V verb;
    const char* path;
    R code;
    const char* what;
};

TEST_F(dispatch_test, unroutable_messages_are_answered_on_send_and_post)
{
    start_router();
    const refusal_case cases[] = {
        {"no_path", V::Message_Verb_GET, "/nowhere", R::Result_Code_NO_SUCH_PATH, "message path '/nowhere' not found."},
        {"no_verb", V::Message_Verb_REMOVE, "/svc/value", R::Result_Code_INVALID_ARG,
         "no handler for 'REMOVE /svc/value'."},
        {"invalid_verb", V::Message_Verb_INVALID, "/svc/value", R::Result_Code_INVALID_ARG,
         "no handler for 'INVALID /svc/value'."},
        {"invalid_verb_no_path", V::Message_Verb_INVALID, "/nowhere", R::Result_Code_NO_SUCH_PATH,
         "message path '/nowhere' not found."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        collector done;
        the_router().send_message(make_envelope(row.verb, row.path, nullptr), done.callback());
        ASSERT_TRUE(done.wait_for_count(1));
        EXPECT_EQ(row.code, done.requests().front()->result_code());
        EXPECT_EQ(row.what, done.requests().front()->result_what());

        auto future = the_router().post_message(make_envelope(row.verb, row.path, nullptr));
        ASSERT_TRUE(future->has_result());
        EXPECT_EQ(row.code, future->result()->result_code());
        EXPECT_EQ(row.what, future->result()->result_what());
    }
}

// How many refusals a line of the refusal log stands for: itself and the
// ones it says were left out before it.
std::size_t refusals_counted_by(const std::string& line)
{
    const std::string more = " more with this code left out)";
    const std::size_t end = line.rfind(more);
    const std::size_t open = end == std::string::npos ? std::string::npos : line.rfind('(', end);
    if (open == std::string::npos)
        return 0;
    return 1 + std::stoul(line.substr(open + 1, end - open - 1));
}

// A client can have requests refused by the thousand: each cause writes a
// few lines a second, and a later line counts what was left out. Each
// cause's budget is the process's, which earlier tests of the program may
// have spent: each cause is first brought to a window of this test's own,
// begun by a line whose refusal it then left out.
TEST_F(dispatch_test, refused_requests_write_a_few_lines_a_second_per_cause)
{
    start_router();
    constexpr std::size_t count = 3000;
    constexpr std::size_t lines_a_second = 5;
    struct cause {
        const char* text;
        V verb;
        const char* path;
        // Its lines up to the one that began its window, when that began
        // at the latest, and the refusals since.
        std::size_t lines_before = 0;
        std::chrono::steady_clock::time_point window_began{};
        std::size_t refused = 0;
    };
    cause causes[] = {{"failed with fffffffd", V::Message_Verb_GET, "/nowhere"},
                      {"failed with ffffffff", V::Message_Verb_REMOVE, "/svc/value"}};
    // One refusal, answered: its line, if it has one, is written by then.
    const auto refuse = [&](cause& c) {
        collector one;
        the_router().send_message(make_envelope(c.verb, c.path, nullptr), one.callback());
        EXPECT_TRUE(one.wait_for_count(1));
        ++c.refused;
    };
    for (auto& c : causes) {
        SCOPED_TRACE(c.text);
        // Refused until one is left out (the window's budget is spent), then
        // until one is written again: that line begins a window, and has
        // counted every refusal left out before it.
        ASSERT_TRUE(vyro::testing::eventually([&] {
            const std::size_t lines = m_log.count(c.text);
            refuse(c);
            return m_log.count(c.text) == lines;
        }));
        ASSERT_TRUE(vyro::testing::eventually([&] {
            const std::size_t lines = m_log.count(c.text);
            c.window_began = std::chrono::steady_clock::now();
            refuse(c);
            return m_log.count(c.text) > lines;
        }));
        c.lines_before = m_log.count(c.text);
        c.refused = 0;
    }
    collector done;
    for (std::size_t i = 0; i < count; ++i)
        for (auto& c : causes) {
            the_router().send_message(make_envelope(c.verb, c.path, nullptr), done.callback());
            ++c.refused;
        }
    ASSERT_TRUE(done.wait_for_count(2 * count));
    const auto ended = std::chrono::steady_clock::now();
    for (auto& c : causes) {
        SCOPED_TRACE(c.text);
        // Its windows, a second or more apart, the first holding the line
        // that began it: the burst had that one's four lines left, and a
        // window's five each second after.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ended - c.window_began);
        const std::size_t lines = m_log.count(c.text) - c.lines_before;
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, lines_a_second * static_cast<std::size_t>(seconds.count() + 1) - 1);
        // Once the period has passed, the next line says how many it left
        // out, so that every refusal is written or counted.
        ASSERT_TRUE(vyro::testing::eventually([&] {
            const std::size_t before = m_log.count(c.text);
            refuse(c);
            return m_log.count(c.text) > before && m_log.lines_with(c.text).back().find("(0 more") == std::string::npos;
        }));
        const auto all = m_log.lines_with(c.text);
        std::size_t counted = 0;
        for (std::size_t i = c.lines_before; i < all.size(); ++i)
            counted += refusals_counted_by(all[i]);
        EXPECT_EQ(c.refused, counted) << all.back();
    }
}

TEST_F(dispatch_test, invalid_envelopes_are_refused)
{
    start_router();
    Message subscribe = make_envelope(V::Message_Verb_SUBSCRIBE, "/svc/event", nullptr);
    Message unsubscribe = make_envelope(V::Message_Verb_UNSUBSCRIBE, "/svc/event", nullptr);
    Message answered = make_envelope(V::Message_Verb_GET, "/svc/value", nullptr);
    answered.mutable_result()->set_code(R::Result_Code_SUCCESS);
    for (const Message* message : {&subscribe, &unsubscribe, &answered}) {
        SCOPED_TRACE(message->DebugString());
        testing::log_capture log;
        auto future = the_router().post_message(*message);
        ASSERT_TRUE(future->has_result());
        EXPECT_EQ(R::Result_Code_INVALID_ARG, future->result()->result_code());
        EXPECT_EQ("message invalid!", future->result()->result_what());
        the_router().send_message(*message,
                                  [](std::shared_ptr<request>) { ADD_FAILURE() << "refused send called back"; });
        EXPECT_EQ(2u, log.count("Trying to send invalid message! - not sending it."));
    }
}

TEST_F(dispatch_test, options_reach_their_route)
{
    start_router();
    auto future = the_router().post_message(make_envelope(V::Message_Verb_OPTIONS, "/svc/value", nullptr));
    ASSERT_TRUE(future->wait_for(testing::generous));
    EXPECT_TRUE(future->result()->is_success());
}

TEST_F(dispatch_test, origin_is_filled_in_only_when_missing)
{
    start_router();
    collector done;
    Message foreign = make_envelope(V::Message_Verb_GET, "/svc/value", nullptr);
    foreign.set_origin("elsewhere");
    the_router().send_message(foreign, done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    send_get("/svc/value", done.callback());
    ASSERT_TRUE(done.wait_for_count(2));
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_EQ((std::vector<std::string>{"elsewhere", "tests"}), m_origins);
}

TEST_F(dispatch_test, send_without_callback_to_an_unknown_path_leaves_no_trace)
{
    start_router();
    send_get("/nowhere");
    EXPECT_FALSE(m_log.contains("/nowhere"));
}

TEST_F(dispatch_test, messages_before_start_up_wait_for_it_in_order)
{
    collector done;
    const auto first = routes_with("/first");
    const auto second = routes_with("/second");
    send_set("/svc/value", &first, done.callback());
    auto held_post = post_get("/svc/value");
    send_set("/svc/value", &second, done.callback());
    EXPECT_EQ(0u, done.size());
    EXPECT_FALSE(held_post->has_result());
    EXPECT_EQ(3u, m_log.count("is being held back until we're done with startup"));

    start_router();
    ASSERT_TRUE(done.wait_for_count(2));
    ASSERT_TRUE(held_post->wait_for(testing::generous));
    // Released oldest first: the post saw the first value, the last set won.
    EXPECT_EQ("/first", first_path(*held_post->result()));
    EXPECT_EQ(3u, m_log.count("Sending delayed message to >/svc/value<"));
    auto after = post_get("/svc/value");
    ASSERT_TRUE(after->wait_for(testing::generous));
    EXPECT_EQ("/second", first_path(*after->result()));
}

TEST_F(dispatch_test, messages_after_shutdown_are_cancelled)
{
    start_router();
    the_router().perform_shutdown();
    collector done;
    send_get("/svc/value", done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_EQ(R::Result_Code_CANCELLED, done.requests().front()->result_code());
    EXPECT_EQ("system is shutting down.", done.requests().front()->result_what());
    auto future = post_set("/svc/value");
    ASSERT_TRUE(future->has_result());
    EXPECT_EQ(R::Result_Code_CANCELLED, future->result()->result_code());
}

TEST_F(dispatch_test, forwarding_completes_with_the_other_routes_answer)
{
    add_endpoint("forwarder", [](testing::test_endpoint& endpoint) {
        endpoint.register_set_handler("/fwd", [](std::shared_ptr<request> request) {
            return request->complete_by_forwarding_to("/fwd/target", nullptr);
        });
        endpoint.register_set_handler("/fwd/target", [](std::shared_ptr<request> request) {
            vyro::protocol::Routes seen;
            request->unpack_payload_or_throw(&seen);
            seen.add_route()->set_path("/answered");
            request->complete_with_payload(seen);
            return request::status::completed;
        });
    });
    start_router();
    const auto sent = routes_with("/sent");
    collector done;
    send_set("/fwd", &sent, done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    vyro::protocol::Routes answer;
    ASSERT_TRUE(done.requests().front()->unpack_payload(&answer));
    ASSERT_EQ(2, answer.route_size());
    EXPECT_EQ("/sent", answer.route(0).path());
    EXPECT_EQ("/answered", answer.route(1).path());
}

}  // namespace
}  // namespace vyro::router
