// What decoding a client's frame, or writing its answer, holds is charged as
// it grows. Three users' GETs of many empty sub-messages (three bytes of
// JSON, two of wire, a few hundred in memory each) grow the process by no
// more than they are charged, and the charges stay within the server's
// total: the decodes that fit take turns and are answered, one that no room
// can ever hold is closed 1013 once it has asked for more than the total
// gives. So do their answers when the route echoes the payload back (a JSON
// answer unpacks it to write it). The clients are processes of other uids
// picked at run time.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "api_test_support.hpp"
#include "memory_sampler.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;
namespace integrations = vyro::protocol::integrations;

constexpr int client_timeout = 300;
constexpr std::size_t mib = 1024 * 1024;

// The sizes: a text that fits the others' room with room to spare (a JSON
// one decoded is some 300 times its size: a third of the others' room, 192
// MiB here, 768 MiB under the server's own limits), and one that no room the
// server has can hold once decoded.
std::size_t fitting_bytes() { return testing::full_scale() ? 600000 : 200000; }
std::size_t too_large_bytes() { return testing::full_scale() ? 30000000 : 3000000; }
// An echoed text: its answer, some 130 times its size in JSON, within what
// a connection's send queue may hold (48 MiB by default).
constexpr std::size_t echoed_bytes = 200000;

// A GET whose payload holds an array of one value repeated: the route's
// template (Integrations, whose "integrations" it is, or ListValue, which
// is the array itself).
struct text_shape {
    std::string path;
    std::string open;
    std::string part;
    std::string close;
};
text_shape empty_integrations(const std::string& path = "/many") { return {path, R"({"integrations":[)", "{}", "]}"}; }
text_shape listed(const std::string& part) { return {"/list", "[", part, "]"}; }

json json_session(std::size_t bytes, const text_shape& shape = empty_integrations())
{
    return {{"protocols", {"json"}},
            {"timeout", client_timeout},
            {"steps",
             json::array(
                 {{{"recv", 1}},
                  {{"send_repeated",
                    {{"head", R"({"msgId":"m","verb":"GET","path":")" + shape.path + R"(","payload":)" + shape.open},
                     {"part", shape.part},
                     {"tail", shape.close + "}"},
                     {"bytes", bytes}}}},
                  {{"count_results", 1}},
                  {{"close", true}}})}};
}

// The same request in the binary form, written to a file the client reads.
std::string binary_request(const vyro::testing::scratch_folder& folder, std::size_t bytes)
{
    integrations::Integrations many;
    for (std::size_t i = 0; i < bytes / 2; ++i)
        many.add_integrations();
    vyro::protocol::Message envelope;
    envelope.set_msg_id("m");
    envelope.set_verb(vyro::protocol::Message_Verb_GET);
    envelope.set_path("/many");
    envelope.mutable_payload()->PackFrom(many);
    const std::string path = (folder / ("request-" + std::to_string(bytes))).string();
    std::ofstream(path, std::ios::binary) << envelope.SerializeAsString();
    return path;
}

json binary_session(const std::string& path)
{
    return {{"protocols", {"protobuf"}},
            {"timeout", client_timeout},
            {"steps", json::array({{{"recv", 1}},
                                   {{"send_file", {{"path", path}, {"binary", true}}}},
                                   {{"count_results", 1}},
                                   {{"close", true}}})}};
}

class decode_room_test : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        // The answer is short (not the request echoed): what a request costs
        // is its decoding.
        e.register_get_handler(
            "/many",
            [](std::shared_ptr<vyro::router::request> r) {
                return r->complete_with_payload(integrations::IntegrationID());
            },
            std::make_shared<integrations::Integrations>());
        // The same for a payload of JSON values.
        e.register_get_handler(
            "/list",
            [](std::shared_ptr<vyro::router::request> r) {
                return r->complete_with_payload(integrations::IntegrationID());
            },
            std::make_shared<google::protobuf::ListValue>());
        // The request's payload back, as it came (its binary form, a few
        // bytes an entry): the answer's writing unpacks it.
        e.register_get_handler(
            "/echo",
            [](std::shared_ptr<vyro::router::request> r) {
                vyro::protocol::Message answer;
                answer.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
                *answer.mutable_payload() = r->payload();
                return r->complete_with_message(answer);
            },
            std::make_shared<integrations::Integrations>());
    }

    server_parameters parameters() override
    {
        auto p = other_users_fixture::parameters();
        p.idle_timeout = seconds(client_timeout);
        if (testing::full_scale())
            return p;
        // The others may hold 192 MiB together: a fitting decode (some 60
        // MiB) or two at once, never the too large one (some 300).
        p.max_total_bytes = 256 * mib;
        p.max_bytes_per_user = 64 * mib;
        return p;
    }

    // Once the clients have ended: what the process grew by beyond its
    // charges is the codec's own few objects, never a message decoded or
    // unpacked to be written; the charges kept within the total, and were
    // large enough to show it (a fitting text held far more than its size);
    // everything is given back.
    void expect_within_charges(testing::memory_sampler& sampler, std::size_t held_before)
    {
        sampler.stop();
        EXPECT_LE(sampler.uncharged_peak(), testing::memory_slack) << sampler.describe();
        EXPECT_LE(sampler.held_peak(), parameters().max_total_bytes) << sampler.describe();
        EXPECT_GE(sampler.held_peak() - held_before, 20 * fitting_bytes()) << sampler.describe();
        EXPECT_TRUE(
            vyro::testing::eventually([&] { return impl().held_bytes() <= held_before; }, seconds(client_timeout)))
            << impl().held_bytes() << " bytes held, " << held_before << " before";
    }

    // Every session's outcome, checked as its client ends: answered and
    // closed by the client, or closed 1013 by the server (from
    // `refused_from` on; from `either_from` on, whichever came).
    void expect_outcomes(std::vector<std::unique_ptr<testing::child>>& clients, std::size_t refused_from,
                         std::size_t either_from = SIZE_MAX)
    {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& client = *clients[i];
            SCOPED_TRACE("client " + std::to_string(i));
            const json results = testing::results_of(client);
            client.read_until("DONE", seconds(client_timeout));
            const auto closes = testing::closes_of(client);
            ASSERT_EQ(1u, closes.size()) << testing::last_lines(client);
            const bool answered = results == json({{"SUCCESS", 1}}) && closes.front() == "CLOSED 1000 ";
            const bool refused = closes.front().rfind("CLOSED 1013", 0) == 0;
            if (i >= either_from)
                EXPECT_TRUE(answered || refused) << results << " " << closes.front();
            else if (i >= refused_from)
                EXPECT_TRUE(refused) << closes.front();
            else
                EXPECT_TRUE(answered) << results << " " << closes.front() << "\n"
                                      << testing::last_lines(client) << "\n"
                                      << testing::last_warnings(m_log);
        }
    }
};

TEST_F(decode_room_test, decodes_of_many_small_values_hold_no_more_than_they_are_charged)
{
    vyro::testing::scratch_folder folder;
    const std::string fitting_binary = binary_request(folder, fitting_bytes());
    const std::string too_large_binary = binary_request(folder, too_large_bytes());
    const std::size_t held_before = impl().held_bytes();
    const auto uids = vyro::testing::unused_uids(3);
    testing::memory_sampler sampler(impl());
    std::vector<std::unique_ptr<testing::child>> clients;
    // Each user's fitting decodes, one of each form, then its too large
    // ones.
    for (const unsigned uid : uids) {
        clients.push_back(testing::start_session_as(uid, m_port, json_session(fitting_bytes())));
        clients.push_back(testing::start_session_as(uid, m_port, binary_session(fitting_binary)));
    }
    const std::size_t refused_from = clients.size();
    for (const unsigned uid : uids) {
        clients.push_back(testing::start_session_as(uid, m_port, json_session(too_large_bytes())));
        clients.push_back(testing::start_session_as(uid, m_port, binary_session(too_large_binary)));
    }
    expect_outcomes(clients, refused_from);
    clients.clear();
    expect_within_charges(sampler, held_before);
}

TEST_F(decode_room_test, answers_written_of_many_small_values_hold_no_more_than_they_are_charged)
{
    const std::size_t held_before = impl().held_bytes();
    const auto uids = vyro::testing::unused_uids(3);
    testing::memory_sampler sampler(impl());
    std::vector<std::unique_ptr<testing::child>> clients;
    for (const unsigned uid : uids)
        clients.push_back(
            testing::start_session_as(uid, m_port, json_session(echoed_bytes, empty_integrations("/echo"))));
    expect_outcomes(clients, clients.size());
    clients.clear();
    expect_within_charges(sampler, held_before);
}

// Texts of every shape the reader holds most for, read into JSON values:
// those that fit are answered; the large ones are answered or closed 1013,
// as the room goes; either way the process grows by no more than it charged.
TEST_F(decode_room_test, decodes_of_texts_of_every_shape_hold_no_more_than_they_are_charged)
{
    // Empty lists, empty objects, numbers, strings, deep arrays.
    const std::vector<text_shape> shapes = {listed("[]"), listed("{}"), listed("0"), listed(R"("")"),
                                            listed("[[[[[[[[[[1,2],3],4],5],6],7],8],9],0],1]")};
    const std::size_t held_before = impl().held_bytes();
    const auto uids = vyro::testing::unused_uids(3);
    testing::memory_sampler sampler(impl());
    std::vector<std::unique_ptr<testing::child>> clients;
    for (const unsigned uid : uids)
        for (const auto& shape : shapes)
            clients.push_back(testing::start_session_as(uid, m_port, json_session(fitting_bytes(), shape)));
    const std::size_t either_from = clients.size();
    for (std::size_t i = 0; i < shapes.size(); ++i)
        clients.push_back(
            testing::start_session_as(uids[i % uids.size()], m_port, json_session(too_large_bytes(), shapes[i])));
    expect_outcomes(clients, either_from, either_from);
    clients.clear();
    expect_within_charges(sampler, held_before);
}

}  // namespace
}  // namespace vyro::api
