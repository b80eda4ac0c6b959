// Another user's requests (a client process of a uid picked at run time) to
// a remote router that root linked: this project's remote router, in a
// process of its own, which takes messages up to the websocket library's
// default limit and echoes GET /echo (its answer carries the request back).
// A request whose frame the link could not carry there and back is answered
// at once and never sent, so the link stays up, whoever asks (a client, or
// this project's remote router, whose own limit is the library's); a request whose frame cannot be made is answered and the link
// goes on; and another user's large requests in flight leave root's own
// requests to the router answered within a second.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/future_result.hpp"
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
const char* const role_variable = "VYRO_API_LINK_LIMITS_ROLE";
const std::string router_name = "rr1";
const std::string echo_route = router_name + "/echo";
const std::string held_echo_route = router_name + "/held_echo";
// A second remote router, which asks the first through the server; and the
// routes of the main process it uses: GETs held until told, and its
// reports.
const std::string requester_name = "rq";
const std::string hold_route = "/hold";
const std::string report_route = "/report";
const std::string swept_report = "swept";
constexpr int requests_held = 4;
constexpr int client_timeout = 300;
constexpr seconds patience{120 * testing::slowdown};
// The remote router's own limit: the websocket library's default, which it
// keeps.
constexpr std::size_t library_message_limit = 32000000;
// --- the remote router's process ----------------------------------------------

void run_echo_router()
{
    auto& the_router =
        testing::create_remote_router(router_name, static_cast<std::uint16_t>(std::atoi(std::getenv(port_variable))));
    std::atomic<bool> quit{false};
    // GET /held_echo is held until GET /release comes, and answered at once
    // as /echo is from then on.
    std::mutex held_mutex;
    std::vector<std::shared_ptr<request>> held;
    bool released = false;
    auto endpoint = std::make_shared<testing::test_endpoint>("echo");
    endpoint->routes = [&](testing::test_endpoint& e) {
        // Completed without a payload of its own: the answer is the request
        // with its result.
        e.register_get_handler(
            "/echo", [](std::shared_ptr<request> r) { return r->complete_with_success(); },
            std::make_shared<remote_router_connection>());
        e.register_get_handler(
            "/held_echo",
            [&](std::shared_ptr<request> r) {
                {
                    std::lock_guard<std::mutex> lock(held_mutex);
                    if (!released) {
                        held.push_back(r);
                        return r->complete_later_process_next();
                    }
                }
                return r->complete_with_success();
            },
            std::make_shared<remote_router_connection>());
        e.register_get_handler(
            "/release",
            [&](std::shared_ptr<request> r) {
                std::vector<std::shared_ptr<request>> taken;
                {
                    std::lock_guard<std::mutex> lock(held_mutex);
                    released = true;
                    taken.swap(held);
                }
                for (const auto& waiting : taken)
                    waiting->complete_with_success();
                return r->complete_with_success();
            },
            nullptr);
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

// A GET of root's echo route from the requester whose frame is exactly
// `frame_bytes` (protobuf, as its link sends it): its payload's letters fill
// it.
vyro::protocol::Message sized_request(std::size_t frame_bytes)
{
    remote_router_connection payload;
    auto message = vyro::router::make_envelope(V::Message_Verb_GET, echo_route, &payload);
    message.set_msg_id("sized-" + std::to_string(frame_bytes));
    message.set_origin(requester_name);
    // The letters' length field grows with them: settled in a step or two.
    std::size_t letters = 0;
    for (int i = 0; i < 4 && message.ByteSizeLong() != frame_bytes; ++i) {
        letters = letters + frame_bytes - message.ByteSizeLong();
        payload.set_uid(std::string(letters, 'q'));
        message.mutable_payload()->PackFrom(payload);
    }
    return message;
}

// The requester's sizes: every `step` bytes from 400 below the limit to the
// limit, and the limit less one.
std::vector<std::size_t> swept_sizes()
{
    const std::size_t step = testing::full_scale() ? 10 : 100;
    std::vector<std::size_t> sizes;
    for (std::size_t size = library_message_limit - 400; size <= library_message_limit; size += step)
        sizes.push_back(size);
    sizes.insert(sizes.end() - 1, library_message_limit - 1);
    return sizes;
}

// For the record, from the requester's "ANSWER <size> <code> <bytes> ..."
// lines: how many answers came by code, and the largest refusal (its
// request's size and its own).
std::string answer_summary(const std::string& said)
{
    std::istringstream lines(said);
    std::string line;
    std::map<std::string, int> codes;
    std::size_t largest = 0;
    std::size_t largest_request = 0;
    while (std::getline(lines, line)) {
        std::size_t size = 0;
        std::size_t bytes = 0;
        char code[64] = {};
        if (std::sscanf(line.c_str(), "ANSWER %zu %63s %zu", &size, code, &bytes) != 3)
            continue;
        ++codes[code];
        if (std::string(code) != "SUCCESS" && bytes > largest) {
            largest = bytes;
            largest_request = size;
        }
    }
    std::string summary;
    for (const auto& [code, count] : codes)
        summary += code + std::string(" ") + std::to_string(count) + ", ";
    return summary + "largest refusal " + std::to_string(largest) + " bytes (request " +
           std::to_string(largest_request) + ")";
}

std::shared_ptr<request> asked(const std::shared_ptr<vyro::router::future_result>& answer)
{
    return answer->wait_for(patience) ? answer->result() : nullptr;
}

// This project's remote router, in a process of its own, asks the echoing
// one through the server: requests from 400 bytes below its own
// message limit (the library's default) up to it, one at a time, while GETs
// of its own wait at the main process. Every answer reaches it (a refusal
// past its limit would close its link instead, failing the waiting GETs),
// and its link serves it on. Lines on standard output say what came back.
void run_requester()
{
    auto& the_router = testing::create_remote_router(requester_name,
                                                     static_cast<std::uint16_t>(std::atoi(std::getenv(port_variable))));
    the_router.perform_startup();
    ASSERT_TRUE(vyro::testing::eventually([&] { return the_router.is_connected(); }, patience));
    std::vector<std::shared_ptr<vyro::router::future_result>> waiting;
    for (int i = 0; i < requests_held; ++i)
        waiting.push_back(vyro::router::post_get(hold_route));

    // Each refusal also says how the server's forwarded frame relates to
    // the requester's, and what the link carries.
    std::size_t forwarded_more = 0;
    std::size_t link_limit = 0;
    const auto ask = [&](std::size_t size) {
        const auto message = sized_request(size);
        EXPECT_EQ(size, message.ByteSizeLong());
        const auto done = asked(the_router.post_message(message));
        if (!done) {
            ADD_FAILURE() << "no answer to a request of " << size << " bytes";
            return std::shared_ptr<request>();
        }
        const std::size_t answer_bytes = done->message().ByteSizeLong();
        std::printf("ANSWER %zu %s %zu %s\n", size, vyro::protocol::Result_Code_Name(done->result_code()).c_str(),
                    answer_bytes, done->result_what().c_str());
        std::fflush(stdout);
        EXPECT_LE(answer_bytes, library_message_limit) << size;
        std::size_t forwarded = 0;
        if (std::sscanf(done->result_what().c_str(),
                        "the request is %zu bytes as forwarded; a link to a remote "
                        "router carries at most %zu",
                        &forwarded, &link_limit) == 2)
            forwarded_more = forwarded - size;
        return done;
    };
    for (const auto size : swept_sizes()) {
        SCOPED_TRACE(size);
        const auto done = ask(size);
        if (!done)
            return;
        EXPECT_EQ(vyro::protocol::Result_Code_INVALID_ARG, done->result_code()) << done->result_what();
        EXPECT_NE(std::string::npos, done->result_what().find("leaves the request's payload out"))
            << done->result_what();
    }
    // The link's own edge: the largest request it carries goes there and
    // back, the request carried back in its answer; one byte more is
    // refused.
    ASSERT_GT(link_limit, forwarded_more) << "the refusals named no limit";
    const std::size_t largest = link_limit - forwarded_more;
    const auto carried = ask(largest);
    ASSERT_TRUE(carried);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, carried->result_code()) << carried->result_what();
    const auto past = ask(largest + 1);
    ASSERT_TRUE(past);
    EXPECT_EQ(vyro::protocol::Result_Code_INVALID_ARG, past->result_code()) << past->result_what();

    // Nothing else waiting on the link was lost, and it serves on.
    remote_router_connection swept;
    swept.set_uid(swept_report);
    const auto reported = asked(vyro::router::post_set(report_route, &swept));
    ASSERT_TRUE(reported && reported->is_success());
    for (const auto& held : waiting) {
        const auto done = asked(held);
        ASSERT_TRUE(done);
        EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done->result_code()) << done->result_what();
    }
    const auto later = asked(vyro::router::post_get(echo_route));
    ASSERT_TRUE(later);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, later->result_code()) << later->result_what();
    std::printf("LINKED %d\n", the_router.is_connected() ? 1 : 0);
    std::fflush(stdout);

    the_router.perform_shutdown();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
}

TEST(link_limits_child, DISABLED_serve)
{
    if (!std::getenv(port_variable))
        GTEST_SKIP() << "run by link_limits_test only";
    const char* role = std::getenv(role_variable);
    if (role && std::string(role) == "requester")
        run_requester();
    else
        run_echo_router();
}

// --- the main process -----------------------------------------------------------

class link_limits_test : public testing::other_users_fixture {
protected:
    // A client that makes its next request of 32 MB, or a linked router
    // busy with one, on a loaded machine under the sanitizers may not answer
    // a ping for seconds (a pong waits for its process's loop); and a
    // message of 32 MB that the server reads there for more than 30 s is
    // closed as too slow, though its client waited for the server the
    // whole time (the server counts some of its own time in a message's
    // age). These tests hold the link's limits: a close for a late pong or
    // a slow message is not theirs (those time-outs have tests of their
    // own).
    server_parameters parameters() override
    {
        auto p = other_users_fixture::parameters();
        p.pong_timeout = std::chrono::milliseconds(60000 * testing::slowdown);
        p.message_timeout = std::chrono::milliseconds(600000 * testing::slowdown);
        return p;
    }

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
            if (payload.uid() == requester_name && payload.connected())
                ++m_requester_links;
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
    std::atomic<int> m_requester_links{0};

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

    expect_link_kept();
    EXPECT_TRUE(m_log.contains("passes the link's limit"));
    EXPECT_FALSE(m_log.contains("closing a connection")) << testing::last_warnings(m_log);
}

TEST_F(link_limits_test, a_request_just_within_the_links_limit_goes_there_and_back_and_the_link_stays)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));

    // Answer and all: some 32 MB of JSON made and read four times, by both
    // processes: 24 s in an ASan build alone, past 120 s at load 35 beside
    // a build, minutes under ThreadSanitizer. It is given the clients'
    // longest wait.
    const seconds echo_patience{client_timeout * testing::slowdown};
    auto within = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", echo_patience.count()},
         {"steps",
          {{{"send_sized", {{"message", echo_get()}, {"frame_bytes", library_message_limit - 200 * 1024}}}},
           {{"count_results", 1}}}}});
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*within, echo_patience))
        << testing::last_lines(*within) << testing::last_warnings(m_log);

    expect_link_kept();
    EXPECT_FALSE(m_log.contains("closing a connection")) << testing::last_warnings(m_log);
}

TEST_F(link_limits_test, another_users_large_requests_in_flight_leave_roots_answered_within_a_second)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));

    const bool full = testing::full_scale();
    const std::size_t size = full ? 30000000 : 4000000;
    const int probes = full ? 60 : 10;
    // A second of a plain build; on a loaded machine, four times what one
    // request of that size takes there and back alone (root's request
    // waits behind at most one of the others' large requests and its
    // answer, and the I/O thread also reads the next one the other user
    // sends in their place). With the others' 8 requests all in flight
    // ahead of it, root's request waited for eight of them. Alone it can
    // only be measured before the others come: its work, what it took over
    // how much slower than alone the machine ran work then, is bound as the
    // machine runs it at each probe's moment, and so is the second
    // (machine_slowdown beside each).
    double lone_work_ms = 0;
    for (int i = 0; i < 3; ++i) {
        testing::machine_slowdown machine;
        const auto began = std::chrono::steady_clock::now();
        testing::collector done;
        ask_root(done, size);
        ASSERT_TRUE(done.wait_for_count(1, patience));
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        lone_work_ms = std::max(lone_work_ms, static_cast<double>(took.count()) / machine.factor());
    }
    // In protobuf's form, as a program would send them: the server's reading
    // and answering them costs their copying, so what root waits for is the
    // link's turns. The router holds them until all 8 are at the link:
    // answered at once, they came back faster than the client sent them
    // again in a build without sanitizers, and the link held 1 or 2 of them
    // at a time.
    const json held_get = {{"verb", "GET"}, {"path", held_echo_route}};
    json steps =
        json::array({{{"keep_in_flight", {{"message", held_get}, {"size", size}, {"count", 8}, {"protobuf", true}}}}});
    auto other = testing::start_session_as(
        testing::attacker_uid, m_port, {{"protocols", {"protobuf"}}, {"timeout", client_timeout}, {"steps", steps}});
    ASSERT_EQ("EVENT flying", other->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*other);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().pending_request_count() >= 8; }, patience))
        << "at the link: " << impl().pending_request_count();
    const auto released = round_trip(V::Message_Verb_GET, router_name + "/release");
    ASSERT_TRUE(released && released->is_success());

    std::string all;
    for (int i = 0; i < probes; ++i) {
        testing::machine_slowdown machine;
        const auto began = std::chrono::steady_clock::now();
        testing::collector done;
        ask_root(done);
        ASSERT_TRUE(done.wait_for_count(1, patience));
        const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done.requests().front()->result_code());
        const double slowed = machine.factor();
        const auto bound = testing::answer_bound(milliseconds(static_cast<long long>(lone_work_ms * slowed)), slowed);
        all += std::to_string(spent.count()) + "/" + std::to_string(bound.count()) + " ";
        EXPECT_LE(spent.count(), bound.count()) << "root's answers took (ms, over their bounds): " << all
                                                << "; one alone took " << lone_work_ms << " ms of the machine's time";
        // Once a second, as a user would.
        const auto next = began + seconds(1);
        while (std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_until(next);
    }
    RecordProperty("roots_answers_ms", all);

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
    for (const auto& line : other->lines()) {
        if (line.rfind("CLOSED", 0) == 0) {
            EXPECT_EQ("CLOSED 1000 ", line);
        }
    }
    expect_link_kept();
}

// A client's request routed on the I/O thread has its frame made on a codec
// worker; when that fails (an allocation), the request is answered FAULTED
// saying so, what its copy held is given back, and the link goes on with
// the requests after it (more than its sender may have in flight at once).
TEST_F(link_limits_test, a_request_whose_frame_cannot_be_made_is_answered_and_the_link_goes_on)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));
    // Made on the workers: more than 4 KiB (and under 64 KiB, so that the
    // client prints each answer whole). One at a time, each answered
    // before the next: the first whose frame is made there (the router
    // runs its route on the I/O thread when the route's queue is idle, as
    // it is here) meets the failure.
    const json sized = {{"message", echo_get()}, {"size", 8 * 1024}};
    constexpr std::size_t one_by_one = 4;
    constexpr int after = 12;
    json more = sized;
    more["count"] = after;
    json steps = json::array({{{"recv", 1}}, {{"event", "ready"}}, {{"wait_stdin", true}}});
    for (std::size_t i = 0; i < one_by_one; ++i) {
        steps.push_back({{"send_sized", sized}});
        steps.push_back({{"recv", 1}});
    }
    steps.push_back({{"send_sized", more}});
    steps.push_back({{"count_results", after}});
    steps.push_back({{"close", true}});
    auto other =
        testing::start_session_as(testing::attacker_uid, m_port,
                                  {{"protocols", {"json"}}, {"timeout", 120 * testing::slowdown}, {"steps", steps}});
    ASSERT_EQ("EVENT ready", other->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*other);
    const std::size_t before = impl().held_bytes();
    auto& failing = server::impl::failing_link_frames();
    failing.store(1);
    other->write_line("go");
    EXPECT_EQ(json({{"SUCCESS", after}}), results_of(*other)) << testing::last_lines(*other) << "\n"
                                                              << testing::last_warnings(m_log);
    EXPECT_EQ(0, failing.load()) << "the failure was injected";
    failing.store(0);
    const auto frames = testing::frames_of(*other);
    ASSERT_EQ(1 + one_by_one, frames.size()) << testing::last_lines(*other);
    std::size_t faulted = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const json& answer = frames[i];
        SCOPED_TRACE(answer.dump());
        const json result = answer.value("result", json::object());
        if (result.value("code", "") != "FAULTED") {
            EXPECT_EQ("SUCCESS", result.value("code", ""));
            continue;
        }
        ++faulted;
        EXPECT_NE(std::string::npos, result.value("what", "").find("failed (std::bad_alloc)"));
        EXPECT_FALSE(answer.contains("payload") && !answer["payload"].empty());
    }
    EXPECT_EQ(1u, faulted);
    ASSERT_FALSE(other->read_until("DONE", seconds(client_timeout)).empty()) << testing::last_lines(*other);
    EXPECT_TRUE(vyro::testing::eventually(
        [&] { return impl().held_bytes() <= before && impl().pending_request_count() == 0; }, patience))
        << impl().held_bytes() << " bytes held, " << before << " before; " << impl().pending_request_count()
        << " requests at the link";
    expect_link_kept();
}

// This project's remote router, in a process of its own, sends the echoing
// one requests from 400 bytes below the message limit (its own, the
// library's default, and the server's) up to it: every answer fits that
// limit, so its link is kept, its other requests waiting meanwhile are
// answered, and it is served on (run_requester says what it checks). It
// runs as root: this project's websocket client links only to a server of
// its own user.
class link_refusal_test : public link_limits_test {
protected:
    void routes(testing::test_endpoint& e) override
    {
        link_limits_test::routes(e);
        e.register_get_handler(
            hold_route,
            [this](std::shared_ptr<request> r) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (!m_swept) {
                        m_held.push_back(r);
                        return r->complete_later_process_next();
                    }
                    ++m_released;
                }
                return r->complete_with_success();
            },
            nullptr);
        e.register_set_handler(
            report_route,
            [this](std::shared_ptr<request> r) {
                remote_router_connection payload;
                std::vector<std::shared_ptr<request>> held;
                if (r->unpack_payload(&payload) && payload.uid() == swept_report) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    held.swap(m_held);
                    m_released += held.size();
                    m_swept = true;
                }
                for (const auto& waiting : held)
                    waiting->complete_with_success();
                return r->complete_with_success();
            },
            std::make_shared<remote_router_connection>());
    }
    std::mutex m_mutex;
    // Held until the requester says it has swept its sizes; those that come
    // later are answered at once.
    std::vector<std::shared_ptr<request>> m_held;
    std::size_t m_released = 0;
    bool m_swept = false;
};

TEST_F(link_refusal_test, a_remote_routers_requests_at_its_limit_are_answered_within_it_and_its_link_kept)
{
    link_roots_router();
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_links.load() == 1; }, patience));
    testing::child requester(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=link_limits_child.DISABLED_serve"},
        {std::string(port_variable) + "=" + std::to_string(m_port), std::string(role_variable) + "=requester"});
    // One request at a time, each sent once the one before is answered:
    // each answer's wait counts from the one before (the first's from the
    // start, which includes the requester's linking). Each request of 32 MB
    // is made, sent, read and refused in a second or two alone, many times
    // that on a loaded machine under the sanitizers.
    const std::size_t answers = swept_sizes().size() + 2;
    for (std::size_t i = 0; i < answers; ++i)
        ASSERT_NE("", requester.read_until("ANSWER ", patience))
            << "answer " << i + 1 << " of " << answers << " did not come within " << patience.count() << " s; "
            << testing::last_lines(requester, 30) << "\n"
            << testing::last_warnings(m_log);
    EXPECT_EQ("LINKED 1", requester.read_until("LINKED", patience)) << testing::last_lines(requester, 30);
    const int status = requester.wait(patience);
    std::stringstream said;
    for (const auto& line : requester.lines())
        said << line << "\n";
    EXPECT_EQ(0, status) << said.str() << "\n" << testing::last_warnings(m_log);
    RecordProperty("answers", answer_summary(said.str()));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(static_cast<std::size_t>(requests_held), m_released);
    }
    // Linked once: a refusal past its limit would have closed the link, and
    // the router would have linked again.
    EXPECT_EQ(1, m_requester_links.load()) << testing::last_warnings(m_log);
    expect_link_kept();
}

// One user's large requests to root's remote router, sent at once: their
// frames are made and their requests charged; handing each to the library
// may take the user past its share (its other requests, and decoding them,
// hold it a while), by that one frame, never past the total, so every one
// goes there and back. At full size the share is the product's (128 MiB
// against 30 MB requests: decoding the others held it); scaled, it is a
// request and a half, so that a hand-over refused at the share (as it was)
// loses some of them every time.
class link_hand_over_test : public link_limits_test {
protected:
    static std::size_t request_bytes() { return testing::full_scale() ? 30000000 : 4000000; }
    server_parameters parameters() override
    {
        auto p = link_limits_test::parameters();
        if (!testing::full_scale())
            p.max_bytes_per_user = request_bytes() * 3 / 2;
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
    const json results = results_of(*other);
    EXPECT_EQ(json({{"SUCCESS", 4}}), results) << testing::last_lines(*other) << "\n" << testing::last_warnings(m_log);
    RecordProperty("results", results.dump());
    expect_link_kept();
}

}  // namespace
}  // namespace vyro::api
