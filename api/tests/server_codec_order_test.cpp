// Answers made on the I/O thread keep their order when the long ones are
// encoded on the codec workers: a quick endpoint answers on the I/O thread
// itself, so a short answer made after a long one would otherwise be written
// while the long one is still being encoded.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "vyro/protocol/api.pb.h"

namespace vyro::api {
namespace {

using json = nlohmann::json;
using vyro::protocol::api::remote_router_connection;

// Longer than what is encoded in place, shorter than what the client
// prints whole (64 KiB).
constexpr std::size_t long_answer = 40000;

class codec_order_test : public testing::server_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        // Quick and idle: its handler runs on the I/O thread that sends
        // the request.
        e.message_queue()->set_quick(true);
        e.register_get_handler(
            "/answer",
            [](std::shared_ptr<vyro::router::request> r) {
                remote_router_connection asked;
                r->unpack_payload_or_throw(&asked);
                remote_router_connection answer;
                answer.set_uid(asked.uid() == "long" ? std::string(long_answer, 'x') : "short");
                return r->complete_with_payload(answer);
            },
            std::make_shared<remote_router_connection>());
    }
};

TEST_F(codec_order_test, short_answers_after_a_long_one_come_after_it)
{
    const std::vector<std::string> order = {"long", "short", "short", "long", "short"};
    json steps = json::array({{{"recv", 1}}});
    for (std::size_t i = 0; i < order.size(); ++i)
        steps.push_back(
            {{"send",
              {{"msgId", std::to_string(i)},
               {"verb", "GET"},
               {"path", "/answer"},
               {"payload",
                {{"@type", "type.googleapis.com/vyro.protocol.api.remote_router_connection"}, {"uid", order[i]}}}}}});
    steps.push_back({{"recv", order.size()}});
    steps.push_back({{"close", true}});
    auto client = testing::start_session(m_port, {{"protocols", {"json"}}, {"steps", steps}});
    ASSERT_NE("", client->read_until("DONE")) << testing::last_lines(*client);
    const auto frames = testing::frames_of(*client);
    ASSERT_EQ(order.size() + 1, frames.size()) << testing::last_lines(*client, 12);
    std::vector<std::string> answered;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const std::string uid = frames[i].value("payload", json::object()).value("uid", std::string("?"));
        answered.push_back(uid == std::string(long_answer, 'x') ? "long" : uid);
    }
    EXPECT_EQ(order, answered) << testing::last_lines(*client, 6).substr(0, 3000);
}

}  // namespace
}  // namespace vyro::api
