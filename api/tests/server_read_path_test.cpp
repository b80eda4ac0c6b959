// When the server reads a connection, and what a message costs while it
// arrives: time the server holds a connection back is never the client's
// slowness, and a message of any framing up to max_message_bytes is read,
// its frames charged as they come, its connection paused (never closed)
// while its user has no room.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using testing::results_of;
using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using std::chrono::seconds;

constexpr int client_timeout = 300;
constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

class read_path_test : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        testing::register_size_echo(e, "/big");
        e.register_get_handler("/echo",
                               [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
    }

    // A client that sends one SET of `size` letters in `frames` frames
    // (python websockets' send of an iterable) and prints its answer.
    std::unique_ptr<testing::child> framed_set(unsigned uid, std::size_t size, int frames)
    {
        const json script = {
            {"protocols", {"json"}},
            {"timeout", client_timeout},
            {"steps", json::array({{{"recv", 1}},
                                   {{"send_sized",
                                     {{"message", {{"msgId", "framed"}, {"verb", "SET"}, {"path", "/big"}}},
                                      {"size", size},
                                      {"frames", frames}}}},
                                   {{"count_results", 1}},
                                   {{"close", true}}})}};
        return uid == 0 ? testing::start_session(m_port, script) : testing::start_session_as(uid, m_port, script);
    }
};

// Pipelining clients: a read of 16 KiB ends inside a frame almost every
// time, and the connection then waits for its turn (or for its user's
// room) with a message begun. That wait is the server's: with a message
// time-out of 2 s, none of them is closed and every GET is answered.
class read_gate_time_test : public read_path_test {
protected:
    server_parameters parameters() override
    {
        auto p = read_path_test::parameters();
        p.message_timeout = seconds(2);
        return p;
    }
};

TEST_F(read_gate_time_test, pipelining_clients_waiting_for_their_turn_are_not_timed_out)
{
    const int clients = 16;
    const int gets = testing::full_scale() ? 3000 : 1500;
    std::vector<std::unique_ptr<testing::child>> all;
    for (int i = 0; i < clients; ++i)
        all.push_back(testing::start_session(
            m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps",
              json::array(
                  {{{"recv", 1}},
                   {{"flood", {{"message", {{"verb", "GET"}, {"path", "/echo"}}}, {"count", gets}, {"key", "msgId"}}}},
                   {{"count_results", gets}},
                   {{"close", true}}})}}));
    for (auto& client : all) {
        EXPECT_EQ(json({{"SUCCESS", gets}}), results_of(*client)) << testing::last_lines(*client) << "\n"
                                                                  << testing::last_warnings(m_log);
        EXPECT_EQ("CLOSED 1000 ", client->read_until("CLOSED", seconds(client_timeout)).substr(0, 12))
            << testing::last_lines(*client);
    }
    EXPECT_FALSE(m_log.contains("still arriving")) << testing::last_warnings(m_log);
}

// A message's age is the client's time: one sender of a first frame and
// then empty continuation frames flat out, whose bytes always wait for the
// I/O thread a moment, is cut 1008 all the same, within twice the message
// time-out of its first frame (it kept a message open for good while the
// wait of any unread byte set the message's clock back).
class message_age_test : public read_path_test {
protected:
    static constexpr std::chrono::milliseconds timeout{3000 * testing::slowdown};
    server_parameters parameters() override
    {
        auto p = read_path_test::parameters();
        p.message_timeout = timeout;
        return p;
    }
};

TEST_F(message_age_test, a_message_of_empty_continuations_sent_flat_out_is_cut_within_twice_its_time_out)
{
    auto attacker = testing::start_client_as(
        testing::attacker_uid, {"continuations", std::to_string(m_port), "1", "100", "empty",
                                std::to_string(std::uint64_t{1} << 40), std::to_string(4 * timeout.count() / 1000)});
    // Its first frame follows the OPEN line: the message is older than
    // what is measured from here.
    ASSERT_EQ("OPEN 1", attacker->read_until("OPEN", seconds(client_timeout))) << testing::last_lines(*attacker);
    const auto opened = std::chrono::steady_clock::now();
    const std::string done = attacker->read_until("DONE", seconds(client_timeout));
    const auto age = std::chrono::steady_clock::now() - opened;
    EXPECT_EQ("DONE {\"1008\": 1}", done) << testing::last_lines(*attacker) << "\n" << testing::last_warnings(m_log);
    EXPECT_LT(age, 2 * timeout) << std::chrono::duration_cast<std::chrono::milliseconds>(age).count() << " ms";
    EXPECT_TRUE(m_log.contains("message is still arriving")) << testing::last_warnings(m_log);
    attacker->write_line("go");
    attacker->wait();
}

// A message in many frames is read up to max_message_bytes whatever its
// framing (root's share here is far below the largest: its frames past
// the share are its user's one message let grow past it).
class framing_test : public read_path_test {
protected:
    server_parameters parameters() override
    {
        auto p = read_path_test::parameters();
        p.max_bytes_per_user = 8 * mib;
        p.max_connections_per_user = 16;
        return p;
    }
};

TEST_F(framing_test, a_message_of_any_framing_up_to_the_message_limit_is_answered)
{
    const std::size_t limit = impl().limits().max_message_bytes;
    struct framing_case {
        const char* name;
        std::size_t size;  // letters added to the message
        std::size_t frame;
        std::string last;  // the client's line before DONE
    };
    const framing_case cases[] = {
        {"1.5 MB in 3 frames", 1500000, 512 * kib, R"(RESULTS {"SUCCESS": 1})"},
        {"3 MB in 64 KiB frames", 3000000, 64 * kib, R"(RESULTS {"SUCCESS": 1})"},
        {"30 MB in 128 KiB frames (9 MB scaled)", testing::full_scale() ? std::size_t{30000000} : std::size_t{9000000},
         128 * kib, R"(RESULTS {"SUCCESS": 1})"},
        {"past the message limit", limit + 64 * kib, 1 * mib, "CLOSED 1009"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = impl().held_bytes();
        auto client = framed_set(0, c.size, static_cast<int>((c.size + c.frame - 1) / c.frame));
        const std::string line = client->read_until(c.last.substr(0, 7), seconds(client_timeout));
        EXPECT_EQ(c.last, line.substr(0, c.last.size())) << testing::last_lines(*client) << "\n"
                                                         << testing::last_warnings(m_log);
        client->read_until("DONE", seconds(client_timeout));
        EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= before + 64 * kib; }))
            << impl().held_bytes() - before << " bytes still held after the message";
    }
}

// Another user's connections each send a 4 MB message in 64 KiB frames at
// once: twice its 8 MiB share together. Each waits, paused, for the room
// the others give back; none is closed, every one is answered, and the user
// never holds more than its share and one message.
TEST_F(framing_test, messages_in_frames_past_their_users_share_wait_for_room_and_are_answered)
{
    const int connections = 4;
    const std::size_t size = 4000000;
    const std::size_t before = impl().held_bytes();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            const std::size_t held = impl().held_bytes();
            if (held > most.load())
                most.store(held);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::unique_ptr<testing::child>> all;
    for (int i = 0; i < connections; ++i)
        all.push_back(framed_set(testing::attacker_uid, size, static_cast<int>(size / (64 * kib)) + 1));
    for (auto& client : all) {
        EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*client)) << testing::last_lines(*client) << "\n"
                                                               << testing::last_warnings(m_log);
        EXPECT_EQ("CLOSED 1000 ", client->read_until("CLOSED", seconds(client_timeout)).substr(0, 12))
            << testing::last_lines(*client);
    }
    sampling.store(false);
    sampler.join();
    // Its share, one message past it, and per connection what one read
    // brought in beside a frame it waits to charge, and its next message's
    // first frame (up to 64 KiB, let in past the share); what decoding one
    // message holds while it runs (the user's decodings run one at a time);
    // and a mebibyte for what a decoded request and its answer hold beside
    // it on their way. (Without the bound on messages past the share, each
    // message decoded late let another grow past it: 36 MB here.)
    const std::size_t bound =
        before + 8 * mib + size + 64 * kib + connections * 3 * 64 * kib + mib +
        testing::sized_decode_hold({{"msgId", "framed"}, {"verb", "SET"}, {"path", "/big"}}, size);
    EXPECT_LE(most.load(), bound) << "held " << (most.load() - before) / kib << " KiB";
    // Twice the share was sent: what waited was paused, not refused.
    EXPECT_FALSE(m_log.contains("over this user's share")) << testing::last_warnings(m_log);
}

}  // namespace
}  // namespace vyro::api
