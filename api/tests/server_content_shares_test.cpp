// The content server's slots shared among local users: one user's slow
// heads or stalled readers (uid 65534, a process of their own) cannot keep
// a second user's request (an unused uid) from being served.
#include "vyro/api/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "api_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::api {
namespace {

using namespace std::chrono_literals;

// Far below what a full house of slow clients cost the second user (30 to
// 35 s a round), far above one GET on a loaded machine. The client times
// its own request, from its connect to its last byte: the start of a
// process of another user is no part of what the server makes it wait.
constexpr std::chrono::milliseconds served_bound{5000 * testing::slowdown};

struct get_result {
    std::string status;
    std::size_t bytes = 0;
    std::chrono::milliseconds took{0};
};

class content_shares_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing::can_run_as_nobody())
            GTEST_SKIP() << "share tests run their clients as nobody and an unused uid: they need root and setpriv";
        vyro::testing::write_file(m_folder.path() / "big.bin", std::string(32 * 1024 * 1024, 'b'));
        ASSERT_NO_FATAL_FAILURE(start_server(http_limits{}));
    }

    // A content server with `limits`, in place of the one before, serving
    // "a.json" and the 32 MiB "big.bin".
    void start_server(const http_limits& limits)
    {
        m_server.reset();
        m_server = std::make_unique<http_server>(0, 0, limits);
        m_server->add_content_at("a.json", "{}", "text/json", false);
        m_server->add_local_content("big.bin", (m_folder.path() / "big.bin").string());
        m_server->start();
        ASSERT_NE(0, m_server->port());
    }

    // A GET of the second user, as its client saw it.
    get_result second_user_get(const std::string& path)
    {
        auto client =
            testing::start_client_as(testing::second_uid(), {"http_get", std::to_string(m_server->port()), path});
        std::istringstream words(client->read_until("STATUS", 60s));
        get_result result;
        std::string word;
        long long took = -1;
        words >> word >> result.status >> result.bytes >> took;
        result.took = std::chrono::milliseconds(took);
        EXPECT_LE(0, took) << "the client did not time its request";
        return result;
    }

    vyro::testing::scratch_folder m_folder{"content-shares"};
    std::unique_ptr<http_server> m_server;
};

TEST_F(content_shares_test, slow_heads_of_one_user_leave_slots_to_another)
{
    for (const char* count : {"64", "100"}) {
        SCOPED_TRACE(std::string(count) + " slow heads");
        auto loris =
            testing::start_client_as(testing::attacker_uid, {"http_loris", std::to_string(m_server->port()), count});
        ASSERT_EQ("OPEN " + std::string(count), loris->read_until("OPEN"));
        for (int i = 0; i < 4; ++i) {
            const auto got = second_user_get("/a.json");
            EXPECT_EQ("200", got.status);
            EXPECT_LT(got.took, served_bound);
        }
        // They are cut by the minimum rate of a head, well before the
        // head's own time-out.
        ASSERT_NE("", loris->read_until("DONE", 60s));
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_server->open_connections() == 0; }));
    }
}

// A user's 64 readers that take nothing hold its whole share of slots, and
// a second user's 32 MiB GET is served meanwhile, all of it. Readers that
// take nothing fall under the answer's minimum rate, a cut that comes at a
// fixed time, and 32 MiB under the sanitizers on a loaded machine can take
// longer: so the GET is made of a server that cuts no reader for
// slowness, where only the shares can have let it through, and the cut is
// shown on its own, at the server's own limits.
TEST_F(content_shares_test, stalled_readers_of_one_user_leave_slots_to_another_and_are_cut)
{
    const auto share = http_limits{}.max_connections_per_user;
    const auto stall = [&] {
        auto stalled = testing::start_client_as(testing::attacker_uid,
                                                {"http_stall", std::to_string(m_server->port()), "64", "/big.bin"});
        EXPECT_EQ("OPEN 64", stalled->read_until("OPEN"));
        // The stalled user holds its whole share before the second user
        // asks.
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_server->open_connections() == share; }))
            << m_server->open_connections() << " connections open";
        return stalled;
    };
    {
        SCOPED_TRACE("no reader cut for slowness");
        http_limits patient;
        patient.min_answer_rate = 0;
        patient.write_timeout = std::chrono::hours(1);
        ASSERT_NO_FATAL_FAILURE(start_server(patient));
        auto stalled = stall();
        const auto got = second_user_get("/big.bin");
        EXPECT_EQ("200", got.status);
        EXPECT_EQ(32u * 1024 * 1024, got.bytes);
        // The stalled readers held their share all along: the second user's
        // connection goes, none of theirs.
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_server->open_connections() == share; }))
            << m_server->open_connections() << " connections open";
        stalled->write_line("done");
        EXPECT_EQ("DONE", stalled->read_until("DONE"));
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_server->open_connections() == 0; }));
    }
    {
        SCOPED_TRACE("the server's limits");
        ASSERT_NO_FATAL_FAILURE(start_server(http_limits{}));
        auto stalled = stall();
        // Readers that take nothing fall under the answer's minimum rate.
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_server->open_connections() == 0; }, 120s))
            << m_server->open_connections() << " connections open";
        stalled->write_line("done");
    }
}

}  // namespace
}  // namespace vyro::api
