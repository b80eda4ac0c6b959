// The content server end to end over loopback: Debian's curl for what real
// clients do, a raw client for heads and pacing no real client produces.

#include "vyro/api/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/ports.hpp"

namespace vyro::api {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using testing::body_of;
using testing::exchange;
using testing::raw_client;
using testing::status_line;
using vyro::testing::eventually;

// Runs a real http_server on loopback and checks what clients receive, how limits cut or delay
// connections, and how starting, stopping and choosing a port behave. Most tests call serve() with
// optional limits, register content on the running server, then talk to it through curl, a
// one-shot exchange or a raw client that controls its own pacing. Tests about the server's life
// cycle build a local http_server instead and leave m_server empty. Captured log lines serve as a
// second result beside the replies.
class http_server_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path replaces each percent sign with a random hex digit, so parallel runs do not
        // share a directory. It only makes a name; the directory exists after the next call.
        m_root = fs::temp_directory_path() / fs::unique_path("api-http-server-%%%%-%%%%");
        fs::create_directories(m_root);
    }
    void TearDown() override
    {
        // Null in tests that build their own server. The stop comes before the removal so that no
        // connection is still reading a file from m_root.
        if (m_server)
            m_server->stop();
        boost::system::error_code ignored;
        // The error_code overload does not throw, so a failed clean-up cannot fail a test that
        // passed.
        fs::remove_all(m_root, ignored);
    }

    // A running server on a port the system picks.
    http_server& serve(const http_limits& limits = http_limits())
    {
        // A second call in one test would destroy the first server and leave the earlier returned
        // reference dangling.
        m_server = std::make_unique<http_server>(0, 0, limits);
        m_server->start();
        // ASSERT_NE cannot be used here, because it returns without a value and this function
        // returns a reference.
        EXPECT_NE(0, m_server->port());
        return *m_server;
    }

    // Needs serve() first, and content already registered under the path, as get_proper_url gives
    // an empty string otherwise.
    std::string url(const std::string& path) { return m_server->get_proper_url(path); }

    fs::path m_root;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
    // Declared after m_log and so destroyed before it, which keeps the capture alive for as long
    // as the server exists.
    std::unique_ptr<http_server> m_server;
};

TEST_F(http_server_test, curl_gets_in_memory_content_with_its_headers)
{
    auto& server = serve();
    const std::string json = "{\"greeting\":\"hello\"}";
    const std::string path = server.add_content(json, "text/json");
    server.add_content_at("page.html", "<h1>hi</h1>", "text/html", true);

    const auto plain = testing::curl(url(path), m_root);
    ASSERT_EQ(0, plain.exit_code);
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(plain.head));
    // Compares the complete list, so an added, missing or reordered header fails. The JSON text is
    // 20 bytes long.
    EXPECT_EQ(
        (std::vector<std::string>{"Content-Length: 20", "Content-Type: text/json", "Access-Control-Allow-Origin: *"}),
        testing::header_lines(plain.head));
    EXPECT_EQ(json, vyro::testing::read_file(plain.body));

    // The query is appended to the finished URL because get_proper_url looks up the exact path and
    // would return nothing for "/page.html?v=2". The server drops the query when it looks up the
    // request.
    const auto no_cache = testing::curl(url("/page.html") + "?v=2", m_root);
    ASSERT_EQ(0, no_cache.exit_code);
    // The last argument of add_content_at was true for this page, which adds the Cache-Control
    // line that the JSON reply above lacks.
    EXPECT_EQ((std::vector<std::string>{"Content-Length: 11", "Content-Type: text/html",
                                        "Access-Control-Allow-Origin: *", "Cache-Control: no-cache"}),
              testing::header_lines(no_cache.head));
    EXPECT_EQ("<h1>hi</h1>", vyro::testing::read_file(no_cache.body));
}

TEST_F(http_server_test, large_local_file_is_streamed_byte_for_byte)
{
    auto& server = serve();
    const fs::path file = m_root / "big.bin";
    {
        // The odd 123 bytes keep the size, 9437307, from being a multiple of a round block size,
        // so a short last block is covered too.
        std::string data(9 * 1024 * 1024 + 123, '\0');
        // A fixed seed gives the same bytes on each run, and random content exposes lost, repeated
        // or swapped blocks that uniform data would hide.
        std::mt19937 random(7);
        for (auto& c : data)
            c = static_cast<char>(random());
        vyro::testing::write_file(file, data);
    }
    // The registered name is independent of the file's place on disk: the file lies directly in
    // m_root, while clients ask for it under depot.
    const std::string path = server.add_local_content("depot/big.bin", file.string());
    // Several clients at once, one of them reading slowly, all complete.
    const auto slow = testing::curl(url(path), m_root, {"--limit-rate", "4M"});
    const auto fast = testing::curl(url(path), m_root);
    for (const auto* result : {&slow, &fast}) {
        ASSERT_EQ(0, result->exit_code);
        EXPECT_EQ("HTTP/1.0 200 OK", status_line(result->head));
        EXPECT_EQ("Content-Length: " + std::to_string(fs::file_size(file)), testing::header_lines(result->head).at(0));
        EXPECT_EQ("Content-Type: application/octet-stream", testing::header_lines(result->head).at(1));
        // cmp exits with 0 only for identical files, so a mismatch does not print megabytes of
        // binary data into the test output.
        EXPECT_EQ(0, testing::run("/usr/bin/cmp", {"--silent", file.string(), result->body.string()}));
    }
}

TEST_F(http_server_test, answers_each_kind_of_request_with_its_status)
{
    auto& server = serve();
    server.add_content_at("a.json", "{}", "text/json", false);
    vyro::testing::write_file(m_root / "file.html", "<p>file</p>");
    server.add_local_content("file.html", (m_root / "file.html").string());
    fs::create_directories(m_root / "folder");
    // A directory exists but cannot be read as a file whichever user runs the test, so this gives
    // the 500 case without relying on permission bits.
    server.add_local_content("unreadable", (m_root / "folder").string());
    // Registered although the file is never created, so the failure shows when it is requested, as
    // a 404.
    server.add_local_content("gone", (m_root / "gone").string());
    // Lies in m_root but is never registered, so "/../secret" has a real file nearby that must not
    // be served.
    vyro::testing::write_file(m_root / "secret", "secret");

    // Expected bodies are complete, so the HEAD row also fixes that the content is sent, and an
    // HTTP/1.1 request still gets an HTTP/1.0 status line. The oversized row relies on the default
    // limits refusing a head of just over 20,000 bytes; a higher default would need a longer row.
    struct {
        const char* what;
        std::string request;
        const char* status;
        std::string body;
    } cases[] = {
        {"GET", "GET /a.json HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "{}"},
        {"HEAD is answered like GET", "HEAD /a.json HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK", "{}"},
        {"POST body ignored", "POST /a.json HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.0 200 OK", "{}"},
        {"query stripped", "GET /a.json?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "{}"},
        {"local file", "GET /file.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<p>file</p>"},
        {"percent escape not decoded", "GET /a%2Ejson HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
         stock_replies::s_not_found},
        {"unregistered", "GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", stock_replies::s_not_found},
        {"traversal in the target", "GET /../secret HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
         stock_replies::s_not_found},
        {"vanished file", "GET /gone HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", stock_replies::s_not_found},
        {"unreadable file", "GET /unreadable HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal Server Error",
         stock_replies::s_internal_server_error},
        {"bad head", "GET / http/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", stock_replies::s_bad_request},
        {"tab in a header value", "GET /a.json HTTP/1.0\r\nA: b\tc\r\n\r\n", "HTTP/1.0 400 Bad Request",
         stock_replies::s_bad_request},
        {"head past its size limit", "GET /a.json HTTP/1.0\r\nX: " + std::string(20000, 'x') + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", stock_replies::s_bad_request},
        {"second request after the head is ignored", "GET /a.json HTTP/1.0\r\n\r\nGET /file.html HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = exchange(server.port(), c.request);
        EXPECT_EQ(c.status, status_line(reply));
        EXPECT_EQ(c.body, body_of(reply));
    }
    // Only the directory row may log this. The vanished file and the unknown paths answer 404
    // without it, so a second line means that one of them took the error path.
    EXPECT_EQ(1u, m_log.count("Cannot serve"));
}

TEST_F(http_server_test, head_split_in_single_bytes_is_answered_once_complete)
{
    auto& server = serve();
    server.add_content_at("a.json", "{}", "text/json", false);
    const std::string head = "GET /a.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    raw_client client(server.port());
    ASSERT_TRUE(client.connected());
    // Stops one byte short: the head has 41 bytes, 40 go out here, and the final LF is sent after
    // the loop.
    for (std::size_t i = 0; i + 1 < head.size(); ++i) {
        ASSERT_TRUE(client.send(head.substr(i, 1)));
        // Nothing comes back before the head is complete.
        EXPECT_TRUE(client.received().empty());
    }
    ASSERT_TRUE(client.send(head.substr(head.size() - 1)));
    const std::string reply = client.read_all();
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(reply));
    EXPECT_EQ("{}", body_of(reply));
}

TEST_F(http_server_test, slow_head_is_cut_by_the_time_out_and_the_server_serves_on)
{
    http_limits limits;
    limits.head_timeout = 1500ms;
    auto& server = serve(limits);
    server.add_content_at("a.json", "{}", "text/json", false);

    // Slowloris: a byte at a time, never finishing the head. The client
    // waits for the server's close between bytes instead of sleeping.
    raw_client slow(server.port());
    ASSERT_TRUE(slow.connected());
    const auto started = std::chrono::steady_clock::now();
    // At 1030 bytes and up to 250 ms per byte, the drip would last over four minutes, so it cannot
    // run out before the 60 second guard below.
    const std::string drip = "GET /a.json HTTP/1.0\r\nX-Slow: " + std::string(1000, 'z');
    bool cut = false;
    for (char c : drip) {
        // A failed send and an observed close both count as the cut, since either may be noticed
        // first. The gaps of 250 ms are far shorter than the 1500 ms limit, so a timer restarted
        // by each byte would never fire. The limit has to cover the head as a whole, which puts
        // the cut at around the sixth byte.
        if (!slow.send(std::string(1, c)) || slow.closed_within(250ms)) {
            cut = true;
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << "never cut";
    }
    ASSERT_TRUE(cut) << "the slow client sent its whole drip";
    // A refused head is answered with a 400, so silence shows that the time-out ended the
    // connection and not the parser or the size limit.
    EXPECT_TRUE(slow.received().empty()) << "an incomplete head got a reply";
    // Polled because the client may see the close before the server has updated its count.
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));

    const std::string reply = exchange(server.port(), "GET /a.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(reply));
}

TEST_F(http_server_test, reader_that_stops_taking_data_is_cut_by_the_write_time_out)
{
    http_limits limits;
    limits.write_timeout = 500ms;
    auto& server = serve(limits);
    const fs::path file = m_root / "big.bin";
    // 32 MiB is well beyond what socket buffers normally hold, so the server's write has to stall
    // once the client stops reading. A small file could be sent off completely and no time-out
    // would occur.
    vyro::testing::write_file(file, std::string(32 * 1024 * 1024, 'b'));
    server.add_local_content("big.bin", file.string());

    raw_client stalled(server.port(), 4096);
    ASSERT_TRUE(stalled.send("GET /big.bin HTTP/1.0\r\n\r\n"));
    // The client reads nothing; the server gives up on it.
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }));
    // Zero is only meaningful after the wait for one above: before the connection is accepted the
    // count is also zero, and this check would pass too early.
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }, 30s));
    EXPECT_TRUE(stalled.closed_within(30s));
    EXPECT_LT(stalled.received().size(), 32u * 1024 * 1024) << "the whole file arrived: nothing was cut";
    server.add_content_at("a.json", "{}", "text/json", false);
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(exchange(server.port(), "GET /a.json HTTP/1.0\r\n\r\n")));
}

TEST_F(http_server_test, connections_past_the_cap_wait_for_a_free_slot)
{
    http_limits limits;
    limits.max_connections = 2;
    auto& server = serve(limits);
    server.add_content_at("a.json", "{}", "text/json", false);

    raw_client first(server.port());
    raw_client second(server.port());
    // Both slots must be taken before the third client connects. The two clients send nothing, so
    // they hold their slots while they wait.
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 2; }));
    // The third connects (the backlog takes it) but is not accepted.
    raw_client third(server.port());
    ASSERT_TRUE(third.connected());
    // The request waits in the socket's buffers until the connection is accepted, which is why the
    // third client need not send anything again later.
    ASSERT_TRUE(third.send("GET /a.json HTTP/1.0\r\n\r\n"));
    // The pause gives a server that ignored the cap time to answer, so the empty reply and the
    // count of 2 carry weight.
    EXPECT_FALSE(third.closed_within(300ms));
    EXPECT_TRUE(third.received().empty());
    EXPECT_EQ(2u, server.open_connections());

    // A finished connection frees its slot and the waiting client is served.
    first.send("GET /a.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(first.read_all()));
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(third.read_all()));
    // This client never sent a head, so without the close its slot would stay taken until the head
    // time-out.
    second.close();
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(http_server_test, hostile_heads_leave_the_server_up)
{
    http_limits limits;
    // Bounds the heads that neither finish nor break a rule, and stays well under the 20 seconds
    // allowed for the close below.
    limits.head_timeout = 2s;
    auto& server = serve(limits);
    server.add_content_at("a.json", "{}", "text/json", false);

    std::string noise(4096, '\0');
    std::mt19937 random(11);
    for (auto& c : noise)
        c = static_cast<char>(random());
    // Each entry strains a different rule. The run of spaces is a continuation before any header,
    // and the version is 2 to the power 32, which would wrap to 0 in 32 bits. The entry with a NUL
    // needs its explicit length, or the string would end at that byte. The 5000 header lines are
    // 30,000 bytes of valid syntax, so only a limit can refuse them. The last two entries must
    // stay last, because the loop recognises them by position.
    const std::vector<std::string> heads = {
        noise,
        std::string(100000, 'A'),
        "GET /" + std::string(100000, 'a') + " HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.0\r\n" + std::string(50000, ' ') + "\r\n\r\n",
        std::string("GET /\0 HTTP/1.0\r\n\r\n", 20),
        "GET / HTTP/4294967296.1\r\n\r\n",
        "GET / HTTP/1.0\r\n" +
            [] {
                std::string many;
                for (int i = 0; i < 5000; ++i)
                    many += "A: b\r\n";
                return many;
            }() +
            "\r\n",
        "GET /a.json HTTP/1.0\r\n",  // then the client hangs up
        "",                          // connect and hang up at once
    };
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE("hostile head " + std::to_string(i));
        raw_client client(server.port());
        ASSERT_TRUE(client.connected());
        // The result is not checked, because the server may refuse the head and close while a long
        // one is still being sent.
        client.send(heads[i]);
        if (i + 2 >= heads.size())
            continue;  // hangs up without waiting
        EXPECT_TRUE(client.closed_within(20s));
        const std::string& reply = client.received();
        // An empty reply is accepted: closing a socket that still has unread input can reset the
        // connection and discard the 400 on its way. Any reply that does arrive must be that 400.
        if (!reply.empty()) {
            EXPECT_EQ("HTTP/1.0 400 Bad Request", status_line(reply));
        }
    }
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(exchange(server.port(), "GET /a.json HTTP/1.0\r\n\r\n")));
    // Also covers the two clients that hung up early, whose connections must be released as well.
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(http_server_test, get_proper_url_only_for_registered_content_of_a_running_server)
{
    http_server server(0, 0);
    const std::string path = server.add_content("x", "image/gif");
    // Content can be registered before the start, but there is no port to build a URL from yet, so
    // the result is empty and a line is logged.
    EXPECT_EQ("", server.get_proper_url(path));
    EXPECT_EQ(1u, m_log.count("before the http_server is started"));

    server.start();
    // Read after the start, since the range (0, 0) lets the system choose the port.
    const std::string port = std::to_string(server.port());
    struct {
        std::string path;
        std::string url;
    } cases[] = {
        {path, "http://127.0.0.1:" + port + path},
        {"", ""},
        {"/missing", ""},
        {path + "?v=1", ""},
        {"http://127.0.0.1:1/anything", "http://127.0.0.1:1/anything"},
        {"http://example.com/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.url, server.get_proper_url(c.path)) << c.path;
    EXPECT_EQ(1u, m_log.count("Empty path given"));
    EXPECT_EQ(1u, m_log.count("Content for path (/missing) is missing."));

    server.stop();
    EXPECT_EQ(0, server.port());
    // The content is still registered; the URL is empty because the server no longer runs.
    EXPECT_EQ("", server.get_proper_url(path));
}

TEST_F(http_server_test, restarts_and_serves_what_was_registered_before)
{
    http_server server(0, 0);
    server.stop();  // never started: nothing happens
    EXPECT_EQ(0, server.port());
    // Registered once, before the first start, so each of the three runs shows that stopping keeps
    // the content.
    server.add_content_at("before.json", "[1]", "text/json", false);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        server.start();
        ASSERT_NE(0, server.port());
        // Sends nothing, so the server is still waiting for its head when stop() is called. The
        // stop has to close it, which the check after the stop confirms.
        raw_client held(server.port());  // an open connection does not block the stop
        // The port is read again in each run, as the system may pick a different one after a
        // restart.
        EXPECT_EQ("[1]", body_of(exchange(server.port(), "GET /before.json HTTP/1.0\r\n\r\n")));
        server.stop();
        EXPECT_EQ(0, server.port());
        EXPECT_TRUE(held.closed_within(10s));
    }
}

TEST_F(http_server_test, busy_ports_are_skipped_each_tried_once)
{
    // The range (busy, free): one warning, then the next port.
    {
        auto range = vyro::testing::held_consecutive_ports();
        // Listening makes the first port really busy. The second is left without a listener so
        // that the server can take it.
        ASSERT_TRUE(range.first.listen());
        const auto next = range.second.port();
        m_log.clear();
        http_server server(range.first.port(), next);
        server.start();
        ASSERT_EQ(next, server.port());
        // One warning for the busy port and no final error, because the start succeeded on the
        // next one.
        EXPECT_EQ(1u, m_log.count("Webserver start failed."));
        EXPECT_EQ(0u, m_log.count("could not be started"));
        server.add_content_at("x", "y", "text/html", false);
        EXPECT_EQ("y", body_of(exchange(next, "GET /x HTTP/1.0\r\n\r\n")));
        server.stop();
    }

    // Every port busy: one warning per port, one error, port 0.
    vyro::testing::held_port a, b;
    ASSERT_TRUE(a.listen());
    ASSERT_TRUE(b.listen());
    m_log.clear();
    // Both ends of the range are included, so equal ends mean one attempt: one warning, then one
    // error.
    http_server none(a.port(), a.port());
    none.start();
    EXPECT_EQ(0, none.port());
    EXPECT_EQ(1u, m_log.count("Webserver start failed."));
    EXPECT_EQ(1u, m_log.count("Webserver could not be started on any port."));

    // A range whose last port is below its first tries nothing.
    m_log.clear();
    // b is listening, so an attempt on it would fail and log a warning. The zero count below
    // therefore shows that no port was tried, not that an attempt went unnoticed.
    http_server backwards(b.port(), static_cast<std::uint16_t>(b.port() - 1));
    backwards.start();
    EXPECT_EQ(0, backwards.port());
    EXPECT_EQ(0u, m_log.count("Webserver start failed."));
    EXPECT_EQ(1u, m_log.count("Webserver could not be started on any port."));
}

}  // namespace
}  // namespace vyro::api
