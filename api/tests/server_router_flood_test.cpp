// Other users (processes of their own, as uids other than root) flood a
// remote router that root linked with GETs. What waits for that router's
// answers is its senders' users': a flooder's requests past its share of
// waiting requests wait in its connection, which is not read meanwhile, and
// past what the link keeps for root they are turned away NOT_READY; and
// the users with requests waiting take turns at the link, so root's own
// requests wait behind a few of the others', however long their backlogs.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::number_after;
using testing::results_of;
using testing::sync_step;

constexpr std::size_t flooder_share = 64;
// Root's router answers this many requests a second: the flood's 20,000
// requests, were they all let in, would hold root's behind them for 20 s.
constexpr int answers_per_second = 1000;
constexpr int flood = 20000;
// Root's requests take their turns beside the flooder's: a few hundredths of
// a second at that pace; refusing what the flooder sent past its share takes
// the I/O thread's time on a loaded machine. The bound is well below the
// 20 s root would wait behind the whole flood.
constexpr milliseconds answer_bound{15000 * testing::slowdown};
constexpr int client_timeout = 300;
const std::string route = "R/q";

class router_flood_test : public testing::other_users_fixture {
protected:
    void TearDown() override
    {
        // Root's clients go before the server does.
        m_root.reset();
        m_router.reset();
        server_fixture::TearDown();
    }

    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.max_pending_per_user = flooder_share;
        return p;
    }

    // Warnings and errors the server wrote.
    std::size_t warnings() const
    {
        std::size_t n = 0;
        for (const auto& entry : m_log.entries())
            n += entry.level <= vyro::kit::log_warning ? 1 : 0;
        return n;
    }

    // A session that sends `count` GETs of `route`, with msgIds `prefix`0..,
    // without waiting for their answers, then counts the answers by result.
    static json asking(const std::string& prefix, int count)
    {
        return json::array({{{"flood",
                              {{"message", {{"verb", "GET"}, {"path", route}}},
                               {"count", count},
                               {"key", "msgId"},
                               {"prefix", prefix}}}},
                            {{"count_results", count}}});
    }

    // Root's remote router "R", serving R/q at its pace (`when_told`: once
    // a line comes to its input), and root's asker of `asks` GETs, greeted
    // before any flood so that it only asks when told, `rounds` times.
    void start_roots_router_and_asker(int asks, bool when_told = false, int rounds = 1)
    {
        json router_steps = json::array({testing::hello_step("R"),
                                         {{"recv_path", s_remote_router_hello}},
                                         {{"send",
                                           {{"verb", "BROADCAST"},
                                            {"path", s_register_remote_route_handler},
                                            {"origin", "R"},
                                            {"payload", {{"route", {{{"verb", "GET"}, {"path", route}}}}}}}}},
                                         sync_step(),
                                         {{"recv_path", s_remote_router_connections}},
                                         {{"event", "ready"}}});
        if (when_told)
            router_steps.push_back({{"wait_stdin", true}});
        router_steps.push_back({{"serve", {{"rate", answers_per_second}}}});
        m_router = testing::start_session(
            m_port,
            {{"protocols", {"json"}}, {"origin_id", "R"}, {"timeout", client_timeout}, {"steps", router_steps}});
        ASSERT_EQ("EVENT ready", m_router->read_until("EVENT", seconds(client_timeout)));
        json root_steps =
            json::array({sync_step(), {{"recv_path", s_remote_router_connections}}, {{"event", "ready"}}});
        // Each round timed by the client's own clock, from its first
        // request to its last answer: neither the client's waking to the
        // test's line nor the test's reading of its answer is the server's.
        for (int round = 0; round < rounds; ++round) {
            root_steps.push_back({{"wait_stdin", true}});
            root_steps.push_back({{"elapsed", "asking"}});
            for (const auto& step : asking("root" + std::to_string(round) + "-", asks))
                root_steps.push_back(step);
            root_steps.push_back({{"elapsed", "answered"}});
        }
        m_root = testing::start_session(m_port,
                                        {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", root_steps}});
        ASSERT_EQ("EVENT ready", m_root->read_until("EVENT", seconds(client_timeout)));
        m_root_asks = asks;
    }

    // Root asks now (its next round): every one of its requests is
    // answered SUCCESS. How long root waited for them, by its own clock; a
    // round that never ended fails the test and counts as the client's
    // whole time-out.
    milliseconds roots_wait(const std::string& label = "root_ms")
    {
        m_root->write_line("ask");
        const auto asking =
            number_after(m_root->read_until("ELAPSED asking", seconds(client_timeout)), "ELAPSED asking ");
        const auto roots = results_of(*m_root);
        EXPECT_EQ(json({{"SUCCESS", m_root_asks}}), roots) << "root's requests: " << roots.dump();
        const std::string answered_line = m_root->read_until("ELAPSED answered", seconds(client_timeout));
        const milliseconds took = answered_line.empty()
                                      ? milliseconds(seconds(client_timeout))
                                      : milliseconds(number_after(answered_line, "ELAPSED answered ") - asking);
        EXPECT_FALSE(answered_line.empty()) << testing::last_lines(*m_root);
        RecordProperty(label, static_cast<int>(took.count()));
        return took;
    }

    std::unique_ptr<testing::child> m_router;
    std::unique_ptr<testing::child> m_root;
    int m_root_asks = 0;
};

TEST_F(router_flood_test, another_users_flood_leaves_roots_requests_to_its_own_router_answered)
{
    ASSERT_NO_FATAL_FAILURE(start_roots_router_and_asker(20));

    const auto flooding = std::chrono::steady_clock::now();
    auto flooder = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", asking("flood", flood)}});
    // The flooder holds its whole share of waiting requests.
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().pending_request_count() >= flooder_share; },
                                          seconds(client_timeout)))
        << "waiting: " << impl().pending_request_count();

    EXPECT_LT(roots_wait(), answer_bound);

    // The flooder's requests past its share waited in its connection, not
    // read further meanwhile, and every one of them was answered.
    const auto floods = results_of(*flooder);
    EXPECT_EQ(json({{"SUCCESS", flood}}), floods) << testing::last_lines(*flooder) << "\n"
                                                  << testing::last_warnings(m_log);
    EXPECT_TRUE(m_log.contains("more waiting requests than its user may have"));

    // Refusals are logged a few lines a second, not a line each.
    const auto elapsed = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - flooding).count() + 1;
    const std::size_t warned = warnings();
    EXPECT_LE(warned, static_cast<std::size_t>(8 * elapsed)) << warned << " lines in " << elapsed << " s";
    RecordProperty("warnings", static_cast<int>(warned));
}

// Four users flood root's router, each with twice what it may have waiting:
// together they would fill the link's slots (65,536 at full size) were
// nothing kept for root.
class router_turns_test : public router_flood_test {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.max_pending_per_user = share();
        p.max_pending_per_connection = 4 * share();
        return p;
    }
    static std::size_t share() { return testing::full_scale() ? 16384 : 1000; }
};

// Local users besides root: the attacker (nobody) and uids that no account
// nor process has, picked now.
std::vector<unsigned> other_users(std::size_t count)
{
    std::vector<unsigned> uids{testing::attacker_uid};
    for (const auto uid : vyro::testing::unused_uids(count - 1))
        uids.push_back(uid);
    return uids;
}

// Root's router starts to serve once the flooders' backlog waits for it:
// however fast the server reads them, the others' requests are there before
// root's. Root's answer then needs its request read beside the flooders',
// forwarded, written, answered and its answer read while the server is busy
// with their reads and the answers their requests get: each of those steps
// waited behind every flooder's whole read (some 250 requests) when one read
// was handled at once. "Within a second" is a second of a plain build, or
// four times what root's requests take alone on the machine as loaded now
// (measured once the flood is over, the slowest of three rounds).
TEST_F(router_turns_test, four_users_flooding_roots_router_leave_root_answered_by_it_within_a_second)
{
    constexpr int lone_rounds = 3;
    ASSERT_NO_FATAL_FAILURE(start_roots_router_and_asker(5, true, 1 + lone_rounds));

    const auto users = other_users(4);
    ASSERT_EQ(4u, users.size());
    const int each = static_cast<int>(2 * share());
    std::vector<std::unique_ptr<testing::child>> flooders;
    for (const unsigned uid : users)
        flooders.push_back(testing::start_session_as(uid, m_port,
                                                     {{"protocols", {"json"}},
                                                      {"timeout", client_timeout},
                                                      {"steps", asking("flood" + std::to_string(uid) + "-", each)}}));
    // Two users' shares wait at root's router: seconds of work at its pace.
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().pending_request_count() >= 2 * share(); },
                                          seconds(client_timeout)))
        << "waiting: " << impl().pending_request_count();
    m_router->write_line("serve");

    const milliseconds flooded = roots_wait();

    // Every flooder's request was answered: by the router, or NOT_READY
    // past its share or past what the link lets other users have.
    for (auto& flooder : flooders) {
        const auto floods = results_of(*flooder);
        EXPECT_EQ(each, floods.value("NOT_READY", 0) + floods.value("SUCCESS", 0)) << floods.dump();
    }
    flooders.clear();

    milliseconds lone{0};
    for (int round = 0; round < lone_rounds; ++round)
        lone = std::max(lone, roots_wait("lone_ms"));
    EXPECT_LT(flooded.count(), testing::answer_bound(lone).count())
        << "ms for root's requests beside the flood; alone they took " << lone.count() << " ms";
}

}  // namespace
}  // namespace vyro::api
