// A user's one message past its share (clients are processes of another
// uid): a message that grew past the share stays the user's one such
// message for as long as the bytes it took are held, as the request it
// became too, until that request is answered; the user's next message
// waits for room meanwhile instead of growing past the share a second time.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int client_timeout = 300;
constexpr std::size_t share = 1024 * 1024;
// Two fit the share together with neither's request (some 1 KiB besides
// its text), one does not fit beside another's.
constexpr std::size_t letters = 700 * 1000;
const std::string held_path = "/held";

class past_share_test : public testing::other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = other_users_fixture::parameters();
        p.max_bytes_per_user = share;
        // Nothing here waits long enough for a wait's time-out to decide.
        p.room_timeout = std::chrono::minutes(10);
        return p;
    }

    void TearDown() override
    {
        // Each request holds the endpoint whose handler holds this list.
        {
            std::lock_guard<std::mutex> lock(m_held->mutex);
            m_held->requests.clear();
        }
        other_users_fixture::TearDown();
    }

    void routes(testing::test_endpoint& e) override
    {
        // Kept unanswered until the test answers them.
        e.register_get_handler(
            held_path,
            [held = m_held](std::shared_ptr<vyro::router::request> r) {
                std::lock_guard<std::mutex> lock(held->mutex);
                held->requests.push_back(std::move(r));
                held->arrived.notify_all();
                return vyro::router::request::status::later_process_next;
            },
            std::make_shared<vyro::protocol::api::remote_router_connection>());
    }

    std::size_t requests_held() const
    {
        std::lock_guard<std::mutex> lock(m_held->mutex);
        return m_held->requests.size();
    }
    std::shared_ptr<vyro::router::request> held_request(std::size_t index) const
    {
        std::lock_guard<std::mutex> lock(m_held->mutex);
        return m_held->requests.at(index);
    }
    static void answer(const std::shared_ptr<vyro::router::request>& request)
    {
        request->complete_with_payload(vyro::protocol::api::remote_router_connection());
    }

    // A client of the attacker's uid that sends its message, in `frames`
    // frames, once told.
    std::unique_ptr<testing::child> sender(const std::string& id, int frames)
    {
        return testing::start_session_as(
            testing::attacker_uid, m_port,
            testing::sized_on_word({{"msgId", id}, {"verb", "GET"}, {"path", held_path}}, letters, frames));
    }

    struct held_requests {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::shared_ptr<vyro::router::request>> requests;
    };
    std::shared_ptr<held_requests> m_held = std::make_shared<held_requests>();
};

TEST_F(past_share_test, a_request_grown_past_the_share_keeps_its_users_one_place_past_it_until_answered)
{
    const auto account = impl().shares().account(testing::attacker_uid);
    std::vector<std::unique_ptr<testing::child>> senders;
    // The third's first frame is short enough to be let in past the share
    // (flow control, not closing, answers a busy user); its others are not.
    const std::pair<const char*, int> messages[] = {{"within", 1}, {"past", 1}, {"next", 12}};
    for (const auto& [id, frames] : messages) {
        senders.push_back(sender(id, frames));
        ASSERT_EQ("EVENT greeted", senders.back()->read_until("EVENT", seconds(client_timeout)))
            << testing::last_lines(*senders.back());
    }
    const auto held_reaches = [&](std::size_t count) {
        return vyro::testing::eventually([&] { return requests_held() >= count; }, seconds(client_timeout));
    };
    // The first fits the share; the second grows past it, as its user's one
    // message past it, and waits for its answer holding those bytes.
    senders[0]->write_line("go");
    ASSERT_TRUE(held_reaches(1)) << testing::last_warnings(m_log);
    senders[1]->write_line("go");
    ASSERT_TRUE(held_reaches(2)) << testing::last_warnings(m_log);
    const std::size_t holding = account->bytes();
    EXPECT_GT(holding, share);

    // The rest of the third waits for room: its user is past its share by
    // one message already. Its request reaching the handler is the fault.
    auto& shares = impl().shares();
    ASSERT_EQ(0u, shares.staying_bytes());
    senders[2]->write_line("go");
    ASSERT_TRUE(vyro::testing::eventually([&] { return requests_held() >= 3 || shares.staying_bytes() > 0; },
                                          seconds(client_timeout)));
    EXPECT_EQ(2u, requests_held()) << "a second message grew past the share: the user holds " << account->bytes()
                                   << " bytes of a share of " << share;
    EXPECT_LE(account->bytes(), share + letters + 64 * 1024);

    // Once the request past the share is answered, the third goes on.
    answer(held_request(1));
    ASSERT_TRUE(held_reaches(3)) << testing::last_warnings(m_log);
    answer(held_request(0));
    answer(held_request(2));
    for (auto& client : senders)
        EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*client)) << testing::last_lines(*client);
}

}  // namespace
}  // namespace vyro::api
