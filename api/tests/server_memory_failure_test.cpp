// The JSON codec under an address-space cap: another user's connections send
// valid GETs whose payloads are converted on the codec workers (1 MB each on
// many connections, beside 30 MB ones), so that allocations fail inside the
// conversions and the answers' printing. Each failure closes its own
// connection (1011); every connection is answered or closed, within the
// message time-out; the process stays up with all its threads; and after
// the attacks root's room is still there: on a connection of root's a
// 1 MB GET is answered once a second for 30 s, and a fresh one is answered
// within a second.
#include "vyro/api/server.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/remote_routes.hpp"

namespace vyro::api {
namespace {

using std::chrono::seconds;

constexpr std::size_t mib = 1024 * 1024;
constexpr int client_timeout = 300;
// The server's message time-out in this test; a client reports what it
// misses after this and some more of silence.
constexpr int message_timeout_seconds = 20;
constexpr int quiet_seconds = message_timeout_seconds + 15;
// Set in the environment of the process that runs the capped server.
const char* const capped_host_variable = "VYRO_API_CAPPED_CODEC_HOST";
// What the capped server's address space may grow by in each round, above
// what it uses when the round starts: at 32 MiB allocations fail mostly in a
// 30 MB message's frame and parsing; at 64 and 96 MiB also in the route's
// handler, the router's queue and completion, the codec workers' turns and
// their hand-back to the I/O thread, the answers' hand-over, log lines and
// the threads' own work.
constexpr std::size_t capped_rooms_mib[] = {32, 64, 96};

// Full size: 64 connections of 1 MB GETs beside 8 of 30 MB, 5 rounds per
// room. Scaled for a loaded two-core machine: 16 beside 2, 2 rounds per room.
struct attack_size {
    int small_connections;
    int large_connections;
    int rounds_per_room;
};

attack_size attack_size_now() { return testing::full_scale() ? attack_size{64, 8, 5} : attack_size{16, 2, 2}; }

// What root asks after each attack, on one connection: once a second for
// this long, a GET of this many bytes.
constexpr int root_probe_seconds = 30;
constexpr std::size_t root_probe_bytes = 1000 * 1000;

std::size_t thread_count()
{
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(tasks);
    }
    return count;
}

// The allocator's arenas (glibc's malloc_info counts them); 0 when it
// cannot tell.
std::size_t arena_count()
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* info = ::open_memstream(&text, &size);
    if (!info)
        return 0;
    const bool told = ::malloc_info(0, info) == 0;
    std::fclose(info);
    std::size_t arenas = 0;
    for (const char* at = text; told && at && (at = std::strstr(at, "<heap nr=")); ++at)
        ++arenas;
    std::free(text);
    return arenas;
}

// The server of the test: a GET route answering with the payload it was
// sent (an answer as large as the request, so that printing it needs as much
// again); "PORT <n>" and "THREADS <n>" printed once it is warm. Each line
// "cap <MiB>" on its standard input caps its address space at what it uses
// then plus that room ("CAPPED" once set); "sizes" prints "SIZES" with its
// address space, its resident set (MiB) and the allocator's arenas; "stop"
// prints "THREADS <n>" again, still capped, then lifts the cap.
class capped_codec_host : public testing::server_fixture {
protected:
    void SetUp() override
    {
        if (!std::getenv(capped_host_variable))
            GTEST_SKIP() << "run by json_codec_under_a_cap only";
        server_fixture::SetUp();
        m_serving = true;
    }
    void TearDown() override
    {
        if (m_serving)
            server_fixture::TearDown();
    }
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.message_timeout = seconds(message_timeout_seconds);
        // Dozens of python clients starting beside other tests send their
        // upgrade seconds after their connect.
        p.handshake_timeout = std::chrono::minutes(5);
        p.max_connections_per_user = 128;
        // The cap, not a share, is what the attack meets.
        p.max_bytes_per_user = 1024 * mib;
        return p;
    }
    void routes(testing::test_endpoint& e) override { testing::register_echo(e, "/echo"); }

private:
    bool m_serving = false;
};

TEST_F(capped_codec_host, serve_under_an_address_space_cap)
{
    rlimit uncapped{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_AS, &uncapped));
    std::printf("THREADS %zu\n", thread_count());
    std::printf("PORT %u\n", static_cast<unsigned>(m_port));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "sizes") {
            std::printf("SIZES %zu %zu %zu\n", testing::address_space_bytes() / mib, testing::resident_bytes() / mib,
                        arena_count());
            std::fflush(stdout);
            continue;
        }
        if (line.rfind("cap ", 0) != 0)
            break;
        // Lifted first: what it uses is read while nothing fails.
        ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &uncapped));
        rlimit capped = uncapped;
        capped.rlim_cur = testing::address_space_bytes() + std::stoul(line.substr(4)) * mib;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &capped));
        std::printf("CAPPED\n");
        std::fflush(stdout);
    }
    std::printf("THREADS %zu\n", thread_count());
    std::fflush(stdout);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &uncapped));
}

// What a pipelining client's lines say: connections opened, closed (by
// code), and the ones that were neither answered nor closed.
struct client_outcome {
    std::size_t opened = 0;
    std::map<int, int> closes;
    std::vector<std::string> neither;
};

client_outcome outcome_of(testing::child& client)
{
    client_outcome outcome;
    client.read_until("ANSWERS", seconds(client_timeout + quiet_seconds * 4));
    std::map<std::string, bool> closed;
    for (const auto& line : client.lines()) {
        if (line.rfind("OPEN ", 0) == 0)
            outcome.opened = testing::number_after(line, "OPEN ");
        if (line.rfind("CLOSED ", 0) == 0) {
            const auto index = line.substr(7, line.find(' ', 7) - 7);
            closed[index] = true;
            ++outcome.closes[std::stoi(line.substr(line.rfind(' ') + 1))];
        }
    }
    for (const auto& line : client.lines())
        if (line.rfind("LOST ", 0) == 0 && !closed[line.substr(5, line.find(' ', 5) - 5)])
            outcome.neither.push_back(line);
    return outcome;
}

std::string describe(const client_outcome& outcome)
{
    std::string text = "opened " + std::to_string(outcome.opened) + ", closed";
    for (const auto& [code, count] : outcome.closes)
        text += " " + std::to_string(count) + " x " + std::to_string(code);
    return text + ", neither answered nor closed " + std::to_string(outcome.neither.size());
}

// The capped server's sizes as it tells them ("SIZES <address space MiB>
// <resident MiB> <arenas>"), for the test's record.
std::string sizes_of(testing::child& host)
{
    host.write_line("sizes");
    const std::string line = host.read_until("SIZES ", seconds(client_timeout));
    return line.empty() ? "?" : line.substr(6);
}

// Root's connection after an attack: greeted, then at each line on its
// standard input a GET of the attack's own shape (1 MB of JSON to the echo
// route, answered as large), its result and its time from asking to answer
// by the client's clock.
std::unique_ptr<testing::child> start_root_connection(std::uint16_t port, int probes)
{
    auto steps = nlohmann::json::array({{{"recv", 1}}, {{"event", "ready"}}});
    for (int i = 0; i < probes; ++i) {
        steps.push_back({{"wait_stdin", true}});
        steps.push_back({{"elapsed", "asked"}});
        steps.push_back({{"send_sized",
                          {{"message", {{"msgId", "root " + std::to_string(i)}, {"verb", "GET"}, {"path", "/echo"}}},
                           {"frame_bytes", root_probe_bytes}}}});
        steps.push_back({{"count_results", 1}});
        steps.push_back({{"elapsed", "answered"}});
    }
    steps.push_back({{"close", true}});
    return testing::start_session(port, {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", steps}});
}

// Root asks on one connection once a second for root_probe_seconds: every
// GET answered SUCCESS on it, the connection never closed. The times (ms, by
// the client's clock) go to the test's record under `label`.
void probe_one_connection(std::uint16_t port, const std::string& label)
{
    auto root = start_root_connection(port, root_probe_seconds);
    ASSERT_EQ("EVENT ready", root->read_until("EVENT", seconds(client_timeout))) << "root was not greeted\n"
                                                                                 << testing::last_lines(*root);
    std::string times;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < root_probe_seconds; ++i) {
        std::this_thread::sleep_until(began + seconds(i));
        root->write_line("go");
        const std::string asked = root->read_until("ELAPSED asked", seconds(client_timeout));
        const std::string results = root->read_until("RESULTS", seconds(client_timeout));
        const std::string answered = root->read_until("ELAPSED answered", seconds(client_timeout));
        ASSERT_FALSE(asked.empty() || answered.empty())
            << "root's GET " << i << " on its one connection was not answered\n"
            << testing::last_lines(*root);
        ASSERT_EQ(nlohmann::json({{"SUCCESS", 1}}), nlohmann::json::parse(results.substr(8)))
            << "root's GET " << i << " on its one connection\n"
            << testing::last_lines(*root);
        times += std::to_string(std::stoll(answered.substr(answered.rfind(' ') + 1)) -
                                std::stoll(asked.substr(asked.rfind(' ') + 1))) +
                 " ";
    }
    EXPECT_FALSE(root->read_until("CLOSED", seconds(client_timeout)).empty());
    for (const auto& line : root->lines())
        EXPECT_TRUE(line.rfind("CLOSED", 0) != 0 || line.rfind("CLOSED 1000", 0) == 0) << "root's connection: " << line;
    EXPECT_EQ(0, root->wait());
    ::testing::Test::RecordProperty("root_one_connection_ms " + label, times);
}

// Another user's 1 MB GETs on many connections beside 30 MB ones, round
// after round, against a server capped below what converting them at once
// takes, at each room of the table: every connection answered or closed
// within the message time-out (a memory failure closes 1011 or, in a route's
// handler, is answered FAULTED as the server's own; never as the client's
// fault); after each round root's room is still there: on a connection of
// root's a 1 MB GET answered once a second for 30 s (after each room's last
// round in CI), then a fresh connection answered within a second (the
// allocator's arenas once took the room another user's burst left free,
// and root was closed 1011 for minutes: the server bounds them,
// server_impl.cpp); the process alive at the end with the threads it had.
TEST(json_codec_under_a_cap, allocation_failures_close_their_connections_and_the_server_goes_on)
{
    if (!testing::can_run_as_nobody())
        GTEST_SKIP() << "the attackers run as other users: this needs root and setpriv";
#if defined(VYRO_API_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtimes reserve terabytes of shadow memory, so no address-space cap can be set, "
                    "and AddressSanitizer's operator new ends the process when an allocation fails; this runs in a "
                    "build without sanitizers";
#endif
    const auto size = attack_size_now();
    testing::child host({"/proc/self/exe", "--gtest_filter=capped_codec_host.serve_under_an_address_space_cap"},
                        {std::string(capped_host_variable) + "=1"});
    const std::string threads_line = host.read_until("THREADS ", seconds(client_timeout));
    const std::string port_line = host.read_until("PORT ", seconds(client_timeout));
    ASSERT_FALSE(port_line.empty()) << testing::last_lines(host);
    const auto threads = testing::number_after(threads_line, "THREADS ");
    const auto port = static_cast<std::uint16_t>(testing::number_after(port_line, "PORT "));
    const uid_t attacker = vyro::testing::unused_uids(1).front();

    std::size_t failed = 0;
    std::size_t faulted = 0;
    const int rounds = size.rounds_per_room * static_cast<int>(std::size(capped_rooms_mib));
    for (int round = 0; round < rounds; ++round) {
        const std::size_t room = capped_rooms_mib[static_cast<std::size_t>(round / size.rounds_per_room)];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(room) + " MiB of room");
        host.write_line("cap " + std::to_string(room));
        ASSERT_FALSE(host.read_until("CAPPED", seconds(client_timeout)).empty()) << testing::last_lines(host, 30);
        const std::string label = std::to_string(room) + " MiB, round " + std::to_string(round);
        ::testing::Test::RecordProperty("sizes_before " + label, sizes_of(host));
        const auto pipeliner = [&](int connections, std::size_t bytes) {
            return testing::start_client_as(attacker,
                                            {"pipeline", std::to_string(port), std::to_string(connections), "1",
                                             std::to_string(bytes), "/echo", std::to_string(quiet_seconds)});
        };
        auto small = pipeliner(size.small_connections, 1 * 1000 * 1000);
        auto large = pipeliner(size.large_connections, 30 * 1000 * 1000);
        for (auto* client : {small.get(), large.get()}) {
            const auto outcome = outcome_of(*client);
            EXPECT_TRUE(outcome.neither.empty()) << describe(outcome) << "\n" << testing::last_lines(*client, 20);
            // Whatever was answered was served, or failed as the server's
            // own fault: a memory failure is never a refusal of the request.
            const auto results = testing::results_of(*client, seconds(1));
            for (const auto& result : results.items()) {
                EXPECT_TRUE(result.key() == "SUCCESS" || result.key() == "FAULTED") << results.dump();
                if (result.key() == "FAULTED")
                    faulted += result.value().get<std::size_t>();
            }
            for (const auto& [code, count] : outcome.closes) {
                // Memory failures (1011), or a message the cap let the
                // library refuse whole (1009); never a refusal as the
                // client's fault.
                EXPECT_TRUE(code == 1011 || code == 1009 || code == 1006) << describe(outcome);
                if (code == 1011)
                    failed += static_cast<std::size_t>(count);
            }
            client->wait();
        }
        ::testing::Test::RecordProperty("sizes_after " + label, sizes_of(host));
        // Root's one connection for 30 s after every round at full size; in
        // CI after each room's last round, so that the run stays within
        // what a loaded machine gives one test.
        if (testing::full_scale() || round % size.rounds_per_room == size.rounds_per_room - 1)
            probe_one_connection(port, label);
        testing::probe_every_second(port, {0}, 1, label);
        ::testing::Test::RecordProperty("sizes_probed " + label, sizes_of(host));
    }
    host.write_line("stop");
    const std::string after = host.read_until("THREADS ", seconds(client_timeout));
    ASSERT_FALSE(after.empty()) << "the capped server is gone:\n" << testing::last_lines(host, 30);
    EXPECT_EQ(threads, testing::number_after(after, "THREADS ")) << testing::last_lines(host, 30);
    ::testing::Test::RecordProperty("closed_1011", std::to_string(failed));
    ::testing::Test::RecordProperty("faulted", std::to_string(faulted));
    EXPECT_FALSE(host.read_until("[  PASSED  ] 1 test", seconds(client_timeout)).empty())
        << testing::last_lines(host, 30);
    EXPECT_EQ(0, host.wait());
}

}  // namespace
}  // namespace vyro::api
