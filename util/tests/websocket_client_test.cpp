/*
 * Runs the websocket client against a real Python server in a child process and checks which
 * events reach the client's owner. The server reports through two files in a scratch folder, its
 * port and its log, while a recorder collects the client's callbacks with their times. Tests poll
 * both sides until they agree, since the server and the client's callbacks run on their own
 * schedules. They cover the port cycle and reconnect delay, repeated start and stop, and a server
 * run by another user. In each test the recorder is declared before the client whose callbacks
 * point into it.
 */
#include "vyro/util/websocket_client.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using vyro::testing::eventually;
using vyro::util::websocket_client;

std::string read_file(const fs::path& path) { return vyro::testing::read_file(path.string()); }

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    // rfind with position 0 can match only at the start of the line, so a prefix found further
    // along does not count.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// The python3-websockets server of tests/data, in a process of its own; as
// uid 65534 when `other_user` is set (started by vyro_as_user, which drops
// every group of ours: never a fork of this process, whose other threads may
// hold a lock a fork keeps).
class python_peer {
public:
    explicit python_peer(bool other_user = false)
    {
        // The server is handed paths for its log and port inside this folder, which our user owns,
        // so under another uid it needs the folder opened up before it starts.
        if (other_user)
            fs::permissions(m_dir, fs::perms::all);
        const std::vector<std::string> argv{"/usr/bin/python3", std::string(VYRO_TEST_DATA_DIR) + "/websocket_peer.py",
                                            (m_dir / "log").string(), (m_dir / "port").string()};
        m_process = other_user ? vyro::testing::child(argv, vyro::testing::other_uid, vyro::testing::other_gid)
                               : vyro::testing::child(argv);
        if (m_process.pid() <= 0)
            throw std::runtime_error("cannot start " + argv[1]);
    }

    // The listening port; 0 when the server did not come up.
    std::uint16_t port()
    {
        // The port file doubles as the ready signal: its appearance ends the wait, which lasts at
        // most 20 seconds.
        if (!eventually([&] { return fs::exists(m_dir / "port"); }, std::chrono::seconds(20)))
            return 0;
        return static_cast<std::uint16_t>(std::stoi(read_file(m_dir / "port")));
    }
    std::string log() { return read_file(m_dir / "log"); }

private:
    const vyro::testing::scratch_folder m_scratch{"websocket-peer"};
    // Initialised from m_scratch, so it has to stay declared after it.
    const fs::path m_dir = m_scratch.string();
    // Killed and reaped before the folder goes.
    vyro::testing::child m_process;
};

// Counts the callbacks and when they happened.
struct recorder {
    // Guards events and messages, which callbacks append to while a test reads them. The counters
    // are atomic instead, so a test can poll them without the lock.
    std::mutex mutex;
    std::vector<std::pair<char, clock_type::time_point>> events;  // o, c, f
    std::vector<std::string> messages;
    std::atomic<int> opens{0}, closes{0}, fails{0};
    std::atomic<bool> close_on_stopping_thread{false};
    // Set by a test just before it calls stop(). Until then it is the default id, which matches no
    // running thread, so an earlier close cannot set the flag.
    std::thread::id stopping_thread;

    void add(char kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(kind, clock_type::now());
    }
    // The callbacks capture this recorder by pointer, so it must outlive the client it returns.
    std::unique_ptr<websocket_client> make()
    {
        return std::make_unique<websocket_client>(
            [this] {
                // The event is stored before the counter goes up, here and for closes and
                // failures: a test that has seen opens reach 2 will also find that open in
                // history().
                add('o');
                ++opens;
            },
            [this](const std::string& payload) {
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back(payload);
            },
            [this] {
                add('c');
                if (std::this_thread::get_id() == stopping_thread)
                    close_on_stopping_thread = true;
                ++closes;
            },
            [this] {
                add('f');
                ++fails;
            });
    }
    // Returns a copy made under the lock, so the caller can index it while further messages
    // arrive.
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    std::vector<std::pair<char, clock_type::time_point>> history()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

TEST(websocket_client, cycles_the_port_range_offers_protobuf_and_reconnects_after_a_second)
{
    python_peer peer;
    const std::uint16_t port = peer.port();
    ASSERT_NE(port, 0) << "python3-websockets server did not start";

    recorder calls;
    auto client = calls.make();
    // With the server on 40002, say, the range is 40000 to 40002: two refused attempts, then the
    // open, hence the two failures expected below.
    client->set_port_range(port - 2, port);
    client->set_subprotocol(websocket_client::sub_protocol::protobuf, websocketpp::frame::opcode::binary);
    EXPECT_FALSE(client->send(std::string("early"))) << "nothing is open yet";
    client->start();

    ASSERT_TRUE(eventually([&] { return calls.opens == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(calls.fails, 2) << "the two free ports below the server are tried first";
    EXPECT_EQ(client->port(), port);
    ASSERT_TRUE(eventually([&] { return !lines_starting(peer.log(), "OPEN protobuf").empty(); }));
    ASSERT_TRUE(eventually([&] { return !calls.received().empty(); }));
    EXPECT_EQ(calls.received()[0], "hello");

    // The length is given because the data starts with a NUL byte; built from the bare literal,
    // the string would be empty.
    const std::string binary("\x00\x01\xff", 3);
    ASSERT_TRUE(client->send(binary));
    ASSERT_TRUE(eventually([&] { return calls.received().size() == 2; }));
    EXPECT_EQ(calls.received()[1], binary);
    EXPECT_EQ(lines_starting(peer.log(), "BINARY"), std::vector<std::string>{"BINARY 0001ff"});

    // The server closes: one close, then attempts on the next ports, a
    // second apart, and back to the server.
    ASSERT_TRUE(client->send(std::string("close")));
    ASSERT_TRUE(eventually([&] { return calls.opens == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(calls.closes, 1);
    // The two failures before the first open plus two more: after the close the cycle starts again
    // at the bottom of the range and passes both free ports before it reaches the server.
    EXPECT_EQ(calls.fails, 4);
    const auto history = calls.history();
    ASSERT_EQ(history.size(), 7u);
    const std::string kinds{history[0].first, history[1].first, history[2].first, history[3].first,
                            history[4].first, history[5].first, history[6].first};
    EXPECT_EQ(kinds, "ffocffo");
    // Gaps that follow an open are skipped, as this test decides how long the link stays up. The
    // others must show the one-second delay, with 10 ms allowed for timing differences.
    for (std::size_t i = 1; i < history.size(); ++i)
        if (history[i - 1].first != 'o') {
            EXPECT_GE(history[i].second - history[i - 1].second, std::chrono::milliseconds(990))
                << "event " << i << " came early after a close or failure";
        }
    // The server logs its side of the open on its own schedule.
    EXPECT_TRUE(eventually([&] { return lines_starting(peer.log(), "OPEN protobuf").size() == 2u; })) << peer.log();

    // Must be set before stop(), whose close callback is expected to run on the calling thread and
    // compares its id with this one.
    calls.stopping_thread = std::this_thread::get_id();
    client->stop();
    EXPECT_EQ(calls.closes, 2) << "stop reports the open link closed, once";
    EXPECT_TRUE(calls.close_on_stopping_thread);
    EXPECT_FALSE(client->send(std::string("after")));
    // Destroying a client that is already stopped must not report the close a second time.
    client.reset();
    EXPECT_EQ(calls.closes, 2);
    EXPECT_EQ(calls.opens, 2);
}

TEST(websocket_client, stop_while_waiting_calls_nothing_and_start_stop_are_idempotent)
{
    auto sink = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(sink);
    {
        // The inner scope destroys a client that was never started; its destructor is expected to
        // go through the stop path and log the message checked next.
        recorder calls;
        auto never_started = calls.make();
    }
    EXPECT_TRUE(sink->contains("ignoring request to stop websocket client -> already stopped!\n"));

    python_peer peer;
    const std::uint16_t port = peer.port();
    ASSERT_NE(port, 0);
    recorder calls;
    auto client = calls.make();
    client->set_port(port - 1);  // free: every attempt is refused
    client->set_subprotocol(websocket_client::sub_protocol::protobuf, websocketpp::frame::opcode::binary);
    client->start();
    client->start();
    EXPECT_TRUE(sink->contains("ignoring request to start websocket client -> already started!\n"));
    ASSERT_TRUE(eventually([&] { return calls.fails >= 1; }));
    client->stop();
    // Taken once stop() has returned: a retry that was still pending would raise the count by the
    // time the client is destroyed.
    const int fails = calls.fails;
    EXPECT_EQ(calls.closes, 0);
    EXPECT_EQ(calls.opens, 0);
    client.reset();
    EXPECT_EQ(calls.fails, fails);
    // The logger manager is shared by the whole process, so a sink left in place would go on
    // collecting entries from later tests.
    vyro::kit::logger_manager::instance().remove_sink(sink);
}

TEST(websocket_client, a_server_of_another_user_is_never_reported_open)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    python_peer peer(true);
    const std::uint16_t port = peer.port();
    ASSERT_NE(port, 0);
    recorder calls;
    auto client = calls.make();
    client->set_port(port);
    client->set_subprotocol(websocket_client::sub_protocol::protobuf, websocketpp::frame::opcode::binary);
    client->start();
    // Waits for two rounds seen from both ends: the server logged the connections as closed, so
    // the client did reach it, yet the client reported failures. Two rounds also show that it
    // keeps retrying after such a refusal.
    ASSERT_TRUE(eventually([&] { return lines_starting(peer.log(), "CLOSED").size() >= 2 && calls.fails >= 2; },
                           std::chrono::seconds(30)))
        << peer.log();
    EXPECT_EQ(calls.opens, 0);
    EXPECT_TRUE(calls.received().empty()) << "nothing from that server reaches the owner";
    client->stop();
    // A close is reported only for a link that was reported open, and here none was.
    EXPECT_EQ(calls.closes, 0);
}

}  // namespace
