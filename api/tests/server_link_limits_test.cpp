// Another user's requests (a client process of a uid picked at run time) to
// a remote router that root linked: this project's remote router, in a
// process of its own, which takes messages up to the websocket library's
// default limit and echoes GET /echo (its answer carries the request back).
// A request whose frame the link could not carry there and back is answered
// at once and never sent, so the link stays up; and another user's large
// requests in flight leave root's own requests to the router answered
// within a second.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::results_of;
using V = vyro::protocol::Message_Verb;
using vyro::protocol::api::remote_router_connection;
using vyro::router::request;

const char* const port_variable = "VYRO_API_LINK_LIMITS_PORT";
const std::string router_name = "rr1";
const std::string echo_route = router_name + "/echo";
constexpr int client_timeout = 300;
constexpr seconds patience{120 * testing::slowdown};
// The remote router's own limit: the websocket library's default, which it
// keeps.
constexpr std::size_t library_message_limit = 32000000;
// How much slower than a plain build the sanitizer builds run these round
// trips of megabytes (copies, parsing, both processes): a bound in plain
// seconds is multiplied by it, and by the ThreadSanitizer's own
// `testing::slowdown`.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYRO_LINK_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VYRO_LINK_TEST_SANITIZED)
constexpr int sanitizer_factor = 3;
#else
constexpr int sanitizer_factor = 1;
#endif

// --- the remote router's process ----------------------------------------------

void run_echo_router()
{
    auto& the_router =
        testing::create_remote_router(router_name, static_cast<std::uint16_t>(std::atoi(std::getenv(port_variable))));
    std::atomic<bool> quit{false};
    auto endpoint = std::make_shared<testing::test_endpoint>("echo");
    endpoint->routes = [&](testing::test_endpoint& e) {
        // Completed without a payload of its own: the answer is the request
        // with its result.
        e.register_get_handler(
            "/echo", [](std::shared_ptr<request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
        e.register_get_handler(
            "/quit",
            [&](std::shared_ptr<request> r) {
                const auto status = r->complete_with_success();
                quit = true;
                return status;
            },
            nullptr);
    };
    the_router.register_endpoint(endpoint);
    the_router.perform_startup();
    ASSERT_TRUE(vyro::testing::eventually([&] { return quit.load(); }, std::chrono::seconds(1200)));
    the_router.perform_shutdown();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
}

TEST(link_limits_child, DISABLED_serve)
{
    if (!std::getenv(port_variable))
        GTEST_SKIP() << "run by link_limits_test only";
    run_echo_router();
}

// --- the main process -----------------------------------------------------------

class link_limits_test : public testing::other_users_fixture {
protected:
    void TearDown() override
    {
        if (m_router) {
            auto quit = round_trip(V::Message_Verb_GET, router_name + "/quit");
            EXPECT_TRUE(quit && quit->is_success());
            EXPECT_EQ(0, m_router->wait(std::chrono::seconds(120)));
            m_router.reset();
        }
        server_fixture::TearDown();
    }

    void routes(testing::test_endpoint& e) override
    {
        e.register_subscription(s_remote_router_connection, [this](std::shared_ptr<request> r) {
            remote_router_connection payload;
            if (r->unpack_payload(&payload) && payload.uid() == router_name)
                ++(payload.connected() ? m_links : m_unlinks);
            return r->complete_with_success();
        });
    }

    // Root's remote router, linked with its route announced.
    void link_roots_router()
    {
        m_router = std::make_unique<vyro::testing::child>(vyro::testing::test_program_child(
            "link_limits_child.DISABLED_serve", {std::string(port_variable) + "=" + std::to_string(m_port)}));
        ASSERT_GT(m_router->pid(), 0);
        ASSERT_TRUE(vyro::testing::eventually([&] { return routes_with_prefix(V::Message_Verb_GET, echo_route) == 1; },
                                              patience))
            << testing::last_warnings(m_log);
    }

    // Root's GET of the echo route with a payload of `size` letters, sent
    // now; `done` collects its completion.
    void ask_root(testing::collector& done, std::size_t size = 8)
    {
        remote_router_connection payload;
        payload.set_uid(std::string(size, 'r'));
        the_router().send_message(vyro::router::make_envelope(V::Message_Verb_GET, echo_route, &payload),
                                  done.callback());
    }

    std::unique_ptr<vyro::testing::child> m_router;
    // Root's router linked, and unlinked, as the server's broadcasts say.
    std::atomic<int> m_links{0};
    std::atomic<int> m_unlinks{0};

    // The link is still the first one and still answers.
    void expect_link_kept()
    {
        auto after = round_trip(V::Message_Verb_GET, echo_route);
        ASSERT_TRUE(after);
        EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, after->result_code()) << after->result_what();
        EXPECT_EQ(1, m_links.load()) << testing::last_warnings(m_log);
        EXPECT_EQ(0, m_unlinks.load()) << testing::last_warnings(m_log);
    }
};

json echo_get() { return {{"verb", "GET"}, {"path", echo_route}}; }

TEST_F(link_limits_test, requests_at_the_message_limit_are_answered_at_once_and_the_link_stays)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));

    // One at a time, each answered before the next: were any of them sent,
    // the router would close the link (or the server, for its answer).
    const std::vector<std::size_t> sizes = {31999900, 31999950, 31999988, 31999999, 32000000};
    json steps = json::array();
    for (const auto size : sizes) {
        steps.push_back({{"send_sized", {{"message", echo_get()}, {"frame_bytes", size}}}});
        steps.push_back({{"count_results", 1}});
    }
    auto other = testing::start_session_as(testing::attacker_uid, m_port,
                                           {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", steps}});

    // Root's own requests, in flight meanwhile.
    testing::collector roots;
    constexpr std::size_t root_asks = 20;
    for (std::size_t i = 0; i < root_asks; ++i)
        ask_root(roots);
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(json({{"INVALID_ARG", 1}}), results_of(*other)) << testing::last_lines(*other);
    }
    ASSERT_TRUE(roots.wait_for_count(root_asks, patience));
    for (const auto& done : roots.requests())
        EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done->result_code()) << done->result_what();

    // The refusal names the limit; root's own request is held to it too.
    testing::collector too_large;
    ask_root(too_large, library_message_limit);
    ASSERT_TRUE(too_large.wait_for_count(1, patience));
    const auto refused = too_large.requests().front();
    EXPECT_EQ(vyro::protocol::Result_Code_INVALID_ARG, refused->result_code());
    const std::string limit = std::to_string(library_message_limit - 64 * 1024);
    EXPECT_NE(std::string::npos, refused->result_what().find("carries at most " + limit)) << refused->result_what();

    // A request well within the limit goes there and back, answer and all.
    auto within = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          {{{"send_sized", {{"message", echo_get()}, {"frame_bytes", library_message_limit - 200 * 1024}}}},
           {{"count_results", 1}}}}});
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*within)) << testing::last_warnings(m_log);

    expect_link_kept();
    EXPECT_TRUE(m_log.contains("passes the link's limit"));
    EXPECT_FALSE(m_log.contains("closing a connection"));
}

TEST_F(link_limits_test, another_users_large_requests_in_flight_leave_roots_answered_within_a_second)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));

    const bool full = testing::full_scale();
    const std::size_t size = full ? 30000000 : 4000000;
    const int probes = full ? 60 : 10;
    // A second of a plain build; on a loaded machine, four times what one
    // request of that size takes there and back alone now (root's request
    // waits behind at most one of the others' large requests and its
    // answer, and the I/O thread also reads the next one the other user
    // sends in their place). With the others' 8 requests all in flight
    // ahead of it, root's request waited for eight of them.
    milliseconds lone{0};
    for (int i = 0; i < 3; ++i) {
        const auto began = std::chrono::steady_clock::now();
        testing::collector done;
        ask_root(done, size);
        ASSERT_TRUE(done.wait_for_count(1, patience));
        lone = std::max(lone, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began));
    }
    const milliseconds bound = std::max(milliseconds{1000 * sanitizer_factor * testing::slowdown}, 4 * lone);
    // In protobuf's form, as a program would send them: the server's reading
    // and answering them costs their copying, so what root waits for is the
    // link's turns.
    json steps = json::array(
        {{{"keep_in_flight", {{"message", echo_get()}, {"size", size}, {"count", 8}, {"protobuf", true}}}}});
    auto other = testing::start_session_as(
        testing::attacker_uid, m_port, {{"protocols", {"protobuf"}}, {"timeout", client_timeout}, {"steps", steps}});
    ASSERT_EQ("EVENT flying", other->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*other);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().pending_request_count() >= 8; }, patience))
        << "at the link: " << impl().pending_request_count();

    std::vector<long long> took;
    for (int i = 0; i < probes; ++i) {
        const auto began = std::chrono::steady_clock::now();
        testing::collector done;
        ask_root(done);
        ASSERT_TRUE(done.wait_for_count(1, patience));
        const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done.requests().front()->result_code());
        took.push_back(spent.count());
        // Once a second, as a user would.
        const auto next = began + seconds(1);
        while (std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_until(next);
    }
    std::string all;
    for (const auto ms : took)
        all += std::to_string(ms) + " ";
    for (const auto ms : took)
        EXPECT_LE(ms, bound.count()) << "root's answers took (ms): " << all << "; one alone " << lone.count();

    other->write_line("stop");
    const json results = results_of(*other);
    EXPECT_EQ(1u, results.size()) << results.dump();
    EXPECT_GE(results.value("SUCCESS", 0), 8) << results.dump();
    expect_link_kept();
}

// Requests just under the message limit, past what the link carries: each
// refusal leaves the request's payload out (carried back whole, with its
// result, it passed the requester's own limit, and a remote router as
// requester lost its link), and the requester's connection stays.
TEST_F(link_limits_test, refusals_of_requests_past_the_links_limit_fit_the_requesters_limit)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));

    // The refusal with the request carried back passed 32,000,000 bytes
    // from about 31,999,810 on.
    const std::vector<std::size_t> sizes = {31999600, 31999900, 32000000};
    json steps = json::array({{{"recv", 1}}});
    for (const auto size : sizes) {
        steps.push_back({{"send_sized", {{"message", echo_get()}, {"frame_bytes", size}}}});
        steps.push_back({{"recv", 1}});
    }
    steps.push_back({{"close", true}});
    auto other = testing::start_session_as(testing::attacker_uid, m_port,
                                           {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", steps}});
    // Each frame of 32 MB is made, sent and parsed in a few seconds alone,
    // a minute and more on a loaded machine under the sanitizers.
    ASSERT_FALSE(other->read_until("DONE", seconds(client_timeout * static_cast<int>(sizes.size()))).empty())
        << testing::last_lines(*other);
    const auto frames = testing::frames_of(*other);
    ASSERT_EQ(1 + sizes.size(), frames.size()) << testing::last_lines(*other);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        // Printed whole: 64 KiB or less.
        const json& refusal = frames[i + 1];
        ASSERT_FALSE(refusal.contains("size")) << refusal.dump();
        EXPECT_EQ("INVALID_ARG", refusal["result"].value("code", ""));
        EXPECT_NE(std::string::npos, refusal["result"].value("what", "").find("leaves the request's payload out"))
            << refusal.dump();
        EXPECT_FALSE(refusal.contains("payload") && !refusal["payload"].empty()) << refusal.dump();
    }
    for (const auto& line : other->lines())
        if (line.rfind("CLOSED", 0) == 0)
            EXPECT_EQ("CLOSED 1000 ", line);
    expect_link_kept();
}

// One user's large requests to root's remote router, sent at once: their
// frames are made and their requests charged; handing each to the library
// may take the user past its share (decoding the others holds it a while),
// never past the total, so every one goes there and back.
class link_hand_over_test : public link_limits_test {
protected:
    static std::size_t request_bytes() { return testing::full_scale() ? 30000000 : 4000000; }
    server_parameters parameters() override
    {
        auto p = link_limits_test::parameters();
        // Scaled with the requests: 128 MiB to 30 MB.
        p.max_bytes_per_user =
            static_cast<std::size_t>(static_cast<double>(request_bytes()) * (128.0 * 1024 * 1024) / 30000000.0);
        return p;
    }
};

TEST_F(link_hand_over_test, one_users_large_requests_at_once_are_all_answered)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));
    auto other = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps", json::array({{{"send_sized", {{"message", echo_get()}, {"size", request_bytes()}, {"count", 4}}}},
                                {{"count_results", 4}}})}});
    EXPECT_EQ(json({{"SUCCESS", 4}}), results_of(*other)) << testing::last_lines(*other) << "\n"
                                                          << testing::last_warnings(m_log);
    expect_link_kept();
}

}  // namespace
}  // namespace vyro::api
