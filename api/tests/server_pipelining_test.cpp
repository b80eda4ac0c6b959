// Ordinary pipelining by two users at once (root, this process's user, and
// a second user whose client is a process of its own uid): each user's 16
// connections send 1,000 GETs of 8 KB as fast as the server reads them and
// read the answers meanwhile. Each user holds its whole share in requests
// and answers for most of the run, so that its connections wait for room,
// for its count of waiting requests and for their turns again and again;
// every request is answered all the same, and no connection is closed.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using std::chrono::seconds;

constexpr int connections = 16;
constexpr int requests = 1000;
constexpr int request_bytes = 8 * 1024;
// How long a client waits with nothing read or sent before it reports what
// it misses: past the server's message time-out (30 s), so that a
// connection the server stopped reading is closed before, and the close
// reported.
constexpr int quiet_seconds = 45 * testing::slowdown;
// How long a client may take to open its connections: it gives up on a
// handshake after its own 15 s to connect and 15 s for the answer, and
// then reports how many it opened, so the test waits as long as the client
// may (the time counted from the client's start).
const std::chrono::milliseconds open_patience = std::chrono::seconds(2 * 15 * connections) * testing::slowdown;

class pipelining_test : public testing::other_users_fixture {
protected:
    // Answers with what it was sent: an answer as large as its request.
    void routes(testing::test_endpoint& e) override { testing::register_echo(e, "/echo"); }

    std::unique_ptr<testing::child> pipeliner(unsigned uid, const std::string& path = "/echo",
                                              int quiet = quiet_seconds)
    {
        const std::vector<std::string> arguments = {"pipeline",
                                                    std::to_string(m_port),
                                                    std::to_string(connections),
                                                    std::to_string(requests),
                                                    std::to_string(request_bytes),
                                                    path,
                                                    std::to_string(quiet)};
        return uid == 0 ? testing::start_client(arguments, false) : testing::start_client_as(uid, arguments);
    }
};

TEST_F(pipelining_test, two_users_pipelining_thousands_of_gets_on_sixteen_connections_each_get_every_answer)
{
    const unsigned users[] = {0, testing::second_uid()};
    std::vector<std::unique_ptr<testing::child>> clients;
    for (const unsigned uid : users)
        clients.push_back(pipeliner(uid));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("user " + std::to_string(users[i]));
        auto& client = *clients[i];
        ASSERT_EQ("OPEN " + std::to_string(connections), client.read_until("OPEN", open_patience))
            << testing::last_lines(client);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("user " + std::to_string(users[i]));
        auto& client = *clients[i];
        // Every answer, or the client's report of what it misses once
        // nothing came for its quiet time.
        const std::string answers = client.read_until("ANSWERS", seconds(600));
        EXPECT_EQ(std::size_t(connections) * requests, testing::number_after(answers, "ANSWERS "))
            << testing::last_lines(client, 12) << testing::last_warnings(m_log);
        EXPECT_EQ(0, client.wait());
        for (const auto& line : client.lines())
            EXPECT_TRUE(line.rfind("CLOSED", 0) != 0 && line.rfind("LOST", 0) != 0) << line;
        const std::string results = "RESULTS {\"SUCCESS\": " + std::to_string(connections * requests) + "}";
        EXPECT_NE(client.lines().end(), std::find(client.lines().begin(), client.lines().end(), results))
            << testing::last_lines(client, 12);
    }
    // Their clients gone, nothing either user made the server hold is left:
    // no request still waiting for room, no charge of one lost on the way.
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() == 0; }, testing::generous))
        << impl().held_bytes() << " bytes still held\n"
        << testing::last_warnings(m_log);
}

// A client that leaves while its connections wait for room (its user's
// share is held by requests nobody answers) is seen leaving, though the
// server does not read those connections: they close at once, not once
// room comes back.
class departed_client_test : public pipelining_test {
protected:
    server_parameters parameters() override
    {
        auto p = pipelining_test::parameters();
        p.max_bytes_per_user = 1024 * 1024;
        // No wait for room ends by itself while the test looks.
        p.room_timeout = std::chrono::minutes(10);
        return p;
    }

    void routes(testing::test_endpoint& e) override
    {
        // Kept unanswered until the test ends.
        e.register_get_handler(
            "/held",
            [held = m_held](std::shared_ptr<vyro::router::request> r) {
                std::lock_guard<std::mutex> lock(held->mutex);
                held->requests.push_back(std::move(r));
                return vyro::router::request::status::later_process_next;
            },
            std::make_shared<vyro::protocol::api::remote_router_connection>());
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_held->mutex);
            for (const auto& r : m_held->requests)
                r->complete_with_error(vyro::protocol::Result_Code_CANCELLED, "");
            m_held->requests.clear();
        }
        pipelining_test::TearDown();
    }

    struct held_requests {
        std::mutex mutex;
        std::vector<std::shared_ptr<vyro::router::request>> requests;
    };
    std::shared_ptr<held_requests> m_held = std::make_shared<held_requests>();
};

TEST_F(departed_client_test, connections_waiting_for_room_close_once_their_client_leaves)
{
    const auto account = impl().shares().account(testing::second_uid());
    // Its client gives up once the server has read nothing of it for ten
    // seconds (nothing is answered), and leaves.
    auto client = pipeliner(testing::second_uid(), "/held", 10 * testing::slowdown);
    ASSERT_EQ("OPEN " + std::to_string(connections), client->read_until("OPEN", open_patience))
        << testing::last_lines(*client);
    // Its share is full: the server reads none of its connections.
    ASSERT_TRUE(vyro::testing::eventually([&] { return account->full(); }, testing::generous)) << account->bytes();
    ASSERT_EQ("ANSWERS 0", client->read_until("ANSWERS", seconds(120))) << testing::last_lines(*client);
    EXPECT_EQ(0, client->wait());
    EXPECT_TRUE(vyro::testing::eventually([&] { return account->connections() == 0; }, testing::generous))
        << account->connections() << " of its connections still open\n"
        << testing::last_warnings(m_log);
}

}  // namespace
}  // namespace vyro::api
