// Small frames built to be slow, from client processes of other users: GETs
// of 4 KiB whose member nobody reads holds arrays 60 deep cost the server
// some twenty times what a plain GET of their size does to decode. Their
// senders' connections pipeline them flat out; the server's time spent on
// them is theirs, not root's: root's large GET arriving meanwhile is read
// and answered (never closed as too slow for the time the server spent on
// others), and root's fresh connections are greeted and answered within a
// second.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "memory_sampler.hpp"
#include "server_impl.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int client_timeout = 300;
constexpr int connections_per_user = 19;
// The slow frame: a JSON text of this many bytes, its unknown member's
// arrays this deep (the envelope and the member's own array make it 62,
// within the codec's bound of 64).
constexpr int frame_bytes = 4067;
constexpr int frame_depth = 60;

class slow_frames_test : public testing::other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = other_users_fixture::parameters();
        p.max_connections_per_user = connections_per_user + 8;
        // Scaled, root's message is smaller than the full-size 30 MB: the
        // time-out shrinks with it, so that time the server spends on others
        // and counts as root's would still close it.
        if (!testing::full_scale())
            p.message_timeout = std::chrono::milliseconds(4000 * testing::slowdown);
        return p;
    }
    void routes(testing::test_endpoint& e) override { testing::register_sized_get(e, "/sized"); }
};

// One user's 19 connections (and at full size, ten users' 19 each) pipeline
// the slow frames, reading their answers: root's large JSON GET, sent
// meanwhile, is answered SUCCESS and its connection closed by root alone;
// root's fresh connections are greeted and answered within a second; and
// none of the attackers' connections is closed either (their frames wait
// in the kernel while the server works: that is not their slowness).
TEST_F(slow_frames_test, costly_small_frames_of_others_leave_roots_large_get_answered_and_root_greeted)
{
    const bool full = testing::full_scale();
    const std::size_t size = full ? 30000000 : 8000000;
    const int probes = full ? 30 : 6;
    std::vector<std::size_t> user_counts{1};
    if (full)
        user_counts.push_back(10);

    for (const std::size_t users : user_counts) {
        SCOPED_TRACE(std::to_string(users) + " users of " + std::to_string(connections_per_user) + " connections");
        auto root = testing::start_session(
            m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps", json::array({{{"recv", 1}},
                                    {{"event", "ready"}},
                                    {{"wait_stdin", true}},
                                    {{"send_sized", {{"message", testing::sized_get("large")}, {"size", size}}}},
                                    {{"count_results", 1}},
                                    {{"close", true}}})}});
        ASSERT_EQ("EVENT ready", root->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*root);

        std::vector<std::unique_ptr<testing::child>> attackers;
        for (const auto uid :
             users == 1 ? std::vector<uid_t>{testing::attacker_uid} : vyro::testing::unused_uids(users))
            attackers.push_back(testing::start_client_as(
                uid, {"slow_frames", std::to_string(m_port), std::to_string(connections_per_user),
                      std::to_string(frame_bytes), std::to_string(frame_depth)}));
        for (auto& attacker : attackers)
            ASSERT_EQ(static_cast<std::size_t>(connections_per_user),
                      testing::number_after(attacker->read_until("OPEN", seconds(client_timeout)), "OPEN "))
                << testing::last_lines(*attacker);

        root->write_line("go");
        const long long slowest = testing::probe_every_second(m_port, {0}, probes, std::to_string(users) + " users");
        ::testing::Test::RecordProperty("slowest_ms " + std::to_string(users), static_cast<int>(slowest));

        const json results = testing::results_of(*root);
        EXPECT_EQ(json({{"SUCCESS", 1}}), results) << testing::last_lines(*root) << "\n"
                                                   << testing::last_warnings(m_log);
        const std::string closed = root->read_until("CLOSED", seconds(client_timeout));
        EXPECT_EQ("CLOSED 1000 ", closed) << testing::last_lines(*root);
        ::testing::Test::RecordProperty("roots_get " + std::to_string(users), results.dump() + " " + closed);

        for (auto& attacker : attackers)
            attacker->write_line("stop");
        for (auto& attacker : attackers) {
            const std::size_t read =
                testing::number_after(attacker->read_until("READ", seconds(client_timeout)), "READ ");
            // Answered all along: some hundred bytes an answer, more answers
            // than connections.
            EXPECT_LT(static_cast<std::size_t>(connections_per_user) * 100, read) << testing::last_lines(*attacker);
            EXPECT_EQ("GONE 0", attacker->read_until("GONE", seconds(client_timeout)))
                << testing::last_lines(*attacker);
        }
    }
    EXPECT_FALSE(m_log.contains("still arriving")) << testing::last_warnings(m_log);
}

}  // namespace
}  // namespace vyro::api
