// The server's time and memory under messages whose cost their sender
// controls: large JSON or protobuf requests, empty frames, a message in
// many frames, deep pipelines. The senders are client processes of other
// uids; root's and another user's fresh connections, opened once a second
// meanwhile, must be greeted and answered within a second (times the
// sanitizers' slowdown), nobody is closed for the server's own delay, and
// what the process grows by is what its users are charged for.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "memory_sampler.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::memory_sampler;
using testing::memory_slack;
using testing::results_of;

constexpr int client_timeout = 300;
constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

// A keep_in_flight client's first word: "EVENT flying" once its first
// requests are sent, or how its session ended before that (CLOSED, TIMEOUT,
// DONE; "" when it printed nothing in time). It keeps waiting for its word
// on stdin either way.
std::string first_word(testing::child& client)
{
    const auto deadline = std::chrono::steady_clock::now() + seconds(client_timeout);
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        const std::string line = client.read_line(left);
        if (line.empty() || line.rfind("EVENT", 0) == 0 || line.rfind("CLOSED", 0) == 0 ||
            line.rfind("TIMEOUT", 0) == 0 || line.rfind("DONE", 0) == 0)
            return line;
    }
}

class fair_codec_base : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        testing::register_sized_get(e, "/sized");
        testing::register_size_echo(e, "/big");
    }

    long long probe_every_second(const std::vector<unsigned>& uids, int count)
    {
        return testing::probe_every_second(m_port, uids, count);
    }
};

// --- large messages ------------------------------------------------------------

struct large_case {
    const char* name;
    const char* protocol;
    // Each request's payload, in CI and at full size.
    std::size_t size;
    std::size_t full_size;
};

std::string name_of(const ::testing::TestParamInfo<large_case>& info) { return info.param.name; }
// The test's listed name shows the case's, not its bytes.
void PrintTo(const large_case& c, std::ostream* out) { *out << c.name; }

class fair_codec_large_test : public fair_codec_base, public ::testing::WithParamInterface<large_case> {};

// One user's connections each keep a large request in flight, another sent
// as soon as one is answered: its reading (parsing, a DOM, the protobuf,
// its copies) is that user's work, in that user's turns, so root's and a
// third user's fresh connections are greeted and answered meanwhile, the
// sender is never closed for the time the server spends on others, and
// the copies are charged to it.
TEST_P(fair_codec_large_test, large_requests_of_one_user_leave_others_greeted_and_answered_within_a_second)
{
    const auto& c = GetParam();
    const bool full = testing::full_scale();
    const int connections = 8;
    const std::size_t size = full ? c.full_size : c.size;
    const int probes = full ? 60 : 10;

    memory_sampler memory(impl());
    const bool binary = std::string(c.protocol) == "protobuf";
    std::vector<std::unique_ptr<testing::child>> senders;
    for (int i = 0; i < connections; ++i)
        senders.push_back(testing::start_session_as(
            testing::attacker_uid, m_port,
            {{"protocols", {c.protocol}},
             {"timeout", client_timeout},
             {"steps",
              json::array(
                  {{{"recv", 1}},
                   {{"keep_in_flight",
                     {{"message", testing::sized_get("large")}, {"size", size}, {"count", 1}, {"protobuf", binary}}}},
                   {{"close", true}}})}}));
    // A sender closed before it is under way is the server's fault too
    // ("message too slow" while it read others): noted, and the probes run.
    for (auto& sender : senders)
        EXPECT_EQ("EVENT flying", first_word(*sender)) << testing::last_lines(*sender);

    const long long slowest = probe_every_second({0, testing::second_uid()}, probes);
    RecordProperty("slowest_ms", static_cast<int>(slowest));

    std::size_t answered = 0;
    for (auto& sender : senders)
        sender->write_line("stop");
    for (auto& sender : senders) {
        // SUCCESS; or NOT_READY for a request that waited room_timeout for
        // its user's room (eight of them in flight come near the share, or
        // past it at full size).
        const json codes = results_of(*sender);
        for (const auto& [code, count] : codes.items())
            EXPECT_TRUE(code == "SUCCESS" || code == "NOT_READY") << codes.dump() << "\n"
                                                                  << testing::last_lines(*sender);
        answered += codes.value("SUCCESS", 0);
        sender->read_until("DONE", seconds(client_timeout));
        EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*sender))
            << testing::last_lines(*sender);
    }
    // The requests went on all along: as many answered as there are
    // connections at least.
    EXPECT_GE(answered, static_cast<std::size_t>(connections));
    RecordProperty("answered", static_cast<int>(answered));
    EXPECT_FALSE(m_log.contains("still arriving")) << testing::last_warnings(m_log);

    memory.stop();
    EXPECT_LE(memory.growth_peak(), memory.held_peak() + memory_slack) << memory.describe();
    RecordProperty("growth_peak_mib", static_cast<int>(memory.growth_peak() / mib));
    RecordProperty("held_peak_mib", static_cast<int>(memory.held_peak() / mib));
}

INSTANTIATE_TEST_SUITE_P(large_messages, fair_codec_large_test,
                         ::testing::Values(large_case{"json", "json", 16000000, 30000000},
                                           large_case{"protobuf", "protobuf", 16000000, 30000000}),
                         name_of);

// --- short texts, by the time they take --------------------------------------------

// A window that never ends, a share of a nanosecond and no hand-off cost:
// the first short frame is decoded inline, and once it has taken the share
// (any decode takes longer) every later one, whoever's, on the workers.
class fair_codec_measured_test : public fair_codec_base {
protected:
    void SetUp() override
    {
        m_rules = server::impl::inline_decode_rules();
        server::impl::inline_decode_rules() = {std::chrono::hours(1), std::chrono::nanoseconds(1),
                                               std::chrono::nanoseconds(0)};
        fair_codec_base::SetUp();
    }
    void TearDown() override
    {
        fair_codec_base::TearDown();
        server::impl::inline_decode_rules() = m_rules;
    }

private:
    detail::inline_decode_clock::rules m_rules;
};

// A text of 1,300 numbers in a member nobody reads is 4 KiB within every
// shape bound (2 deep, one array), and took 547 us of the I/O thread a
// frame: once the window's inline decodes took its share, the flooding
// user's next texts are decoded on the workers, and so is another user's
// plain GET, answered all the same: the window's total holds for everyone.
TEST_F(fair_codec_measured_test, a_user_whose_inline_decodes_took_its_slice_is_decoded_on_the_workers)
{
    constexpr int texts = 200;
    json message = testing::sized_get("");
    message["n"] = json(std::vector<int>(1300, 0));
    // As the client writes it: a space after each comma and colon.
    ASSERT_LT(message.dump().size() + 1300 + 64, 4 * kib) << "the text must be short";
    const auto before = impl().decodes();
    auto flooder = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps", json::array({{{"recv", 1}},
                                {{"flood", {{"message", message}, {"count", texts}, {"key", "msgId"}}}},
                                {{"count_results", texts}},
                                {{"close", true}}})}});
    EXPECT_EQ(json({{"SUCCESS", texts}}), results_of(*flooder)) << testing::last_lines(*flooder);
    flooder->read_until("DONE", seconds(client_timeout));
    const auto flooded = impl().decodes();
    EXPECT_EQ(before.inline_decodes + 1, flooded.inline_decodes);
    EXPECT_EQ(before.worker_decodes + texts - 1, flooded.worker_decodes);

    auto other = testing::start_session_as(
        testing::second_uid(), m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          json::array(
              {{{"recv", 1}}, {{"send", testing::sized_get("plain")}}, {{"count_results", 1}}, {{"close", true}}})}});
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*other)) << testing::last_lines(*other);
    other->read_until("DONE", seconds(client_timeout));
    const auto after = impl().decodes();
    EXPECT_EQ(flooded.inline_decodes, after.inline_decodes);
    EXPECT_EQ(flooded.worker_decodes + 1, after.worker_decodes);
}

// --- empty frames ----------------------------------------------------------------

class fair_codec_empty_frames_test : public fair_codec_base {};

// Empty binary frames (6 bytes on the wire, a valid empty envelope each),
// sent flat out by many users' connections that never read: what the
// server keeps of them is charged to their users, so it grows by no more
// than it counts, gives it all back when they leave, and root is answered
// meanwhile.
TEST_F(fair_codec_empty_frames_test, empty_frames_of_many_users_are_charged_and_leave_root_answered)
{
    const bool full = testing::full_scale();
    const std::size_t users = full ? 10 : 4;
    const int per_user = full ? 19 : 8;
    const int probes = full ? 30 : 6;
    const std::size_t held_before = impl().held_bytes();

    memory_sampler memory(impl());
    std::vector<std::unique_ptr<testing::child>> senders;
    for (const unsigned uid : vyro::testing::unused_uids(users))
        senders.push_back(testing::start_client_as(uid, {"empties", std::to_string(m_port), std::to_string(per_user)}));
    for (auto& sender : senders)
        ASSERT_EQ(static_cast<std::size_t>(per_user),
                  testing::number_after(sender->read_until("OPEN", seconds(client_timeout)), "OPEN "))
            << testing::last_lines(*sender);

    // What waits of them is counted while they run.
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() > held_before; }, seconds(client_timeout)))
        << "held " << impl().held_bytes() << " bytes, " << held_before << " before";
    const long long slowest = probe_every_second({0}, probes);
    RecordProperty("slowest_ms", static_cast<int>(slowest));

    std::size_t sent = 0;
    for (auto& sender : senders)
        sender->write_line("stop");
    for (auto& sender : senders)
        sent += testing::number_after(sender->read_until("SENT", seconds(client_timeout)), "SENT ");
    // Far more frames than connections: the flood ran.
    EXPECT_GT(sent, 100 * users * static_cast<std::size_t>(per_user));
    RecordProperty("frames_sent", static_cast<int>(std::min<std::size_t>(sent, 1u << 30)));
    memory.stop();
    EXPECT_LE(memory.growth_peak(), memory.held_peak() + memory_slack) << memory.describe();
    RecordProperty("growth_peak_mib", static_cast<int>(memory.growth_peak() / mib));
    RecordProperty("held_peak_kib", static_cast<int>(memory.held_peak() / kib));

    // Once they are gone nothing of theirs stays charged.
    senders.clear();
    EXPECT_TRUE(
        vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }, seconds(client_timeout)));
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= held_before; }, seconds(client_timeout)))
        << impl().held_bytes() << " bytes held, " << held_before << " before";
}

// --- messages in many frames beside a flood ------------------------------------------

class fair_codec_fragments_test : public fair_codec_base {
protected:
    server_parameters parameters() override
    {
        auto p = fair_codec_base::parameters();
        // The senders' messages together are twice the share, as 64 of 4 MB
        // are twice the default.
        if (!testing::full_scale())
            p.max_bytes_per_user = 16 * mib;
        return p;
    }
};

// One user's connections each send a 4 MB message in 64 KiB frames while
// another user floods GETs: every message is answered (SUCCESS, or
// NOT_READY when it waited room_timeout for its user's room), none is
// closed, the user holds at most its share and one message, and the
// reading of one message, and root is answered within a second.
TEST_F(fair_codec_fragments_test, fragmented_messages_beside_a_flood_stay_within_their_share_and_leave_root_answered)
{
    const bool full = testing::full_scale();
    const int connections = full ? 64 : 8;
    const std::size_t size = 4000000;
    const int probes = full ? 20 : 6;
    const std::size_t share = impl().limits().max_bytes_per_user;

    memory_sampler memory(impl());
    auto flood = testing::start_session_as(
        testing::second_uid(), m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          json::array({{{"recv", 1}},
                       {{"keep_in_flight", {{"message", testing::sized_get("flood")}, {"size", 8}, {"count", 64}}}},
                       {{"close", true}}})}});
    ASSERT_EQ("EVENT flying", first_word(*flood)) << testing::last_lines(*flood);
    std::vector<std::unique_ptr<testing::child>> senders;
    for (int i = 0; i < connections; ++i)
        senders.push_back(testing::start_session_as(
            testing::attacker_uid, m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps", json::array({{{"recv", 1}},
                                    {{"send_sized",
                                      {{"message", {{"msgId", "framed"}, {"verb", "SET"}, {"path", "/big"}}},
                                       {"size", size},
                                       {"frames", static_cast<int>(size / (64 * kib)) + 1}}}},
                                    {{"count_results", 1}},
                                    {{"close", true}}})}}));

    const long long slowest = probe_every_second({0}, probes);
    RecordProperty("slowest_ms", static_cast<int>(slowest));

    for (auto& sender : senders) {
        const json codes = results_of(*sender);
        EXPECT_TRUE(codes == json({{"SUCCESS", 1}}) || codes == json({{"NOT_READY", 1}}))
            << codes.dump() << "\n"
            << testing::last_lines(*sender) << "\n"
            << testing::last_warnings(m_log);
        sender->read_until("DONE", seconds(client_timeout));
        EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*sender))
            << testing::last_lines(*sender);
    }
    flood->write_line("stop");
    const json flooded = results_of(*flood);
    EXPECT_EQ(1u, flooded.size()) << flooded.dump();
    EXPECT_LT(64, flooded.value("SUCCESS", 0)) << flooded.dump();
    memory.stop();

    // The sender's share, one message past it, per connection what one read
    // brought in beside a frame it waits to charge, what decoding one
    // message holds while it runs (the user's decodings run one at a time);
    // and the flood's 64 small requests with their answers.
    const std::size_t bound_held =
        memory.held_before() + share + size + 64 * kib + connections * 2 * 64 * kib +
        testing::sized_decode_hold({{"msgId", "framed"}, {"verb", "SET"}, {"path", "/big"}}, size) + 64 * 2 * kib;
    EXPECT_LE(memory.held_peak(), bound_held)
        << "held " << memory.held_peak() / kib << " KiB, share " << share / kib << " KiB";
    RecordProperty("held_peak_mib", static_cast<int>(memory.held_peak() / mib));
    EXPECT_FALSE(m_log.contains("over this user's share")) << testing::last_warnings(m_log);
}

// --- pipelining at the defaults ---------------------------------------------------

class fair_codec_pipelining_test : public fair_codec_base {};

// Clients of one user each pipeline GETs of 8 KB, at the server's default
// parameters: the server's turns and its users' room pace them, and every
// GET is answered SUCCESS with no connection closed.
TEST_F(fair_codec_pipelining_test, clients_pipelining_gets_of_eight_kilobytes_get_every_answer_success)
{
    const bool full = testing::full_scale();
    const int clients = full ? 64 : 32;
    const int gets = full ? 1000 : 200;
    json message = testing::sized_get("");
    message["payload"] = {{"uid", std::string(8000, 'u')}};
    std::vector<std::unique_ptr<testing::child>> all;
    for (int i = 0; i < clients; ++i)
        all.push_back(testing::start_session_as(
            testing::attacker_uid, m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps", json::array({{{"recv", 1}},
                                    {{"flood", {{"message", message}, {"count", gets}, {"key", "msgId"}}}},
                                    {{"count_results", gets}},
                                    {{"close", true}}})}}));
    for (auto& client : all) {
        EXPECT_EQ(json({{"SUCCESS", gets}}), results_of(*client)) << testing::last_lines(*client) << "\n"
                                                                  << testing::last_warnings(m_log);
        client->read_until("DONE", seconds(client_timeout));
        EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*client))
            << testing::last_lines(*client);
    }
    EXPECT_FALSE(m_log.contains("closing a connection")) << testing::last_warnings(m_log);
}

}  // namespace
}  // namespace vyro::api
