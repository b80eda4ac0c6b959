// Out of descriptors: the accept loops of the websocket server and of the
// content server back off instead of spinning (and logging) at full speed,
// and both serve again once descriptors free up.
#include "vyro/api/server.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "http_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/ports.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/testing/files.hpp"

namespace vyro::api {
namespace {

double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes every free descriptor of this process (below a lowered limit) and
// gives them back, with the limit, when it goes.
class descriptor_drain {
public:
    descriptor_drain()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        rlimit lower = m_limit;
        // Enough for what is open now; what is left is taken below.
        lower.rlim_cur = std::min<rlim_t>(m_limit.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (;;) {
            const int fd = ::dup(0);
            if (fd < 0) {
                m_exhausted = errno == EMFILE;
                break;
            }
            m_taken.push_back(fd);
        }
    }
    ~descriptor_drain() { release(); }
    void release()
    {
        for (int fd : m_taken)
            ::close(fd);
        m_taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }
    bool exhausted() const { return m_exhausted; }

private:
    rlimit m_limit{};
    std::vector<int> m_taken;
    bool m_exhausted = false;
};

class descriptor_test : public testing::server_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        m_web_port = m_web_hold.port();
        p.first_web_server_port = p.last_web_server_port = m_web_port;
        return p;
    }
    // The content server binds a port the test holds (0 would turn it off).
    vyro::testing::held_port m_web_hold;
    std::uint16_t m_web_port = 0;
};

TEST_F(descriptor_test, DISABLED_out_of_descriptors_in_a_process_of_its_own)
{
    const std::string path = server::instance()->add_content_at("a.txt", "hello", "text/plain", false);
    ASSERT_EQ("HTTP/1.0 200 OK",
              testing::status_line(testing::exchange(m_web_port, "GET " + path + " HTTP/1.0\r\n\r\n")));

    // Clients from other processes, which have descriptors of their own:
    // they connect once this process has none left, and wait in the
    // backlogs. Fresh processes (this one has the server's threads), held
    // until they are let go at the end.
    std::vector<std::unique_ptr<testing::child>> knockers;
    for (const auto port : {m_port, m_web_port})
        knockers.push_back(testing::start_client({"tcp", std::to_string(port), "4", "wait"}, false));

    // The sanitizers check a virtual call on a type the first time they meet
    // it, through a pipe, which cannot be made without descriptors: the
    // types the accept loops meet then (a connection object let go, error
    // codes) are met here first.
    {
        // Each failed accept lets go of a connection object that was never
        // started, with its request and response; the connection of a
        // session that ended may be let go only later, so one is made and
        // let go here.
        boost::asio::io_context io;
        server::impl::server_t endpoint;
        endpoint.clear_access_channels(websocketpp::log::alevel::all);
        endpoint.clear_error_channels(websocketpp::log::elevel::all);
        endpoint.init_asio(&io);
        ASSERT_TRUE(endpoint.get_connection());
    }
    {
        auto warm = testing::start_session(
            m_port, {{"protocols", {"json"}}, {"steps", nlohmann::json::array({{{"recv", 1}}, {{"close", true}}})}});
        ASSERT_NE("", warm->read_until("DONE"));
        ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 0; }));
        const boost::system::error_code asio_error(EMFILE, boost::system::system_category());
        const websocketpp::lib::error_code converted = asio_error;
        EXPECT_FALSE(converted == websocketpp::error::operation_canceled);
        EXPECT_FALSE(asio_error == boost::asio::error::operation_aborted);
        EXPECT_FALSE(asio_error == websocketpp::lib::asio::errc::operation_canceled);
        EXPECT_FALSE(converted.message().empty());
        EXPECT_FALSE(asio_error.message().empty());
        std::stringstream text;
        text << "asio handle_accept error: " << asio_error.message() << converted;
        EXPECT_FALSE(text.str().empty());
    }
    descriptor_drain drain;
    ASSERT_TRUE(drain.exhausted());
    for (auto& knocker : knockers)
        knocker->write_line("go");
    // Connected (they wait in the backlogs) however long a loaded machine
    // takes to run them: then both accept loops meet the limit.
    std::vector<std::string> opened;
    for (auto& knocker : knockers)
        opened.push_back(knocker->read_until("OPEN"));
    const std::size_t lines_before = m_log.size();
    const double cpu_before = cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    // The window over which the loops' cost is measured (spinning, they took
    // about three quarters of a core and logged 98,000 lines in 2 s).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = cpu_seconds() - cpu_before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::size_t lines = m_log.size() - lines_before;
    drain.release();

    EXPECT_LT(cpu, 0.25 * seconds) << cpu << " s of CPU in " << seconds << " s";
    EXPECT_LT(lines, 40u) << lines << " log lines in " << seconds << " s";
    EXPECT_TRUE(m_log.contains("accepting a connection failed"));
    EXPECT_TRUE(m_log.contains("Webserver: accepting failed"));
    std::printf("MEASURED cpu_ms=%d log_lines=%zu window_ms=%d\n", static_cast<int>(cpu * 1000), lines,
                static_cast<int>(seconds * 1000));

    // Descriptors are free again: both serve.
    EXPECT_TRUE(vyro::testing::eventually([&] {
        return testing::status_line(testing::exchange(m_web_port, "GET " + path + " HTTP/1.0\r\n\r\n")) ==
               "HTTP/1.0 200 OK";
    }));
    auto client =
        testing::start_session(m_port, {{"protocols", {"json"}}, {"steps", nlohmann::json::array({{{"recv", 1}}})}});
    EXPECT_EQ("/", testing::frame_of(client->read_until("FRAME"))["path"]);

    for (std::size_t i = 0; i < knockers.size(); ++i) {
        auto& knocker = knockers[i];
        EXPECT_EQ("OPEN 4", opened[i]) << testing::last_lines(*knocker);
        knocker->write_line("done");
        EXPECT_NE("", knocker->read_until("DONE")) << testing::last_lines(*knocker);
        EXPECT_EQ(0, knocker->wait());
    }
}

// The scenario runs in a process of its own: it takes every descriptor of
// that process, so that nothing else in the test program meets the limit.
//
// Under the undefined-behaviour sanitizer, a type check the sanitizer has not
// cached probes the object's memory through a pipe of its own; with no
// descriptor left that probe fails and the sanitizer reports any such object
// as having an invalid type ("object has invalid vptr ... memory cannot be
// printed"). The child therefore runs without that one check; every other
// check stays on.
TEST(descriptor_exhaustion, the_accept_loops_back_off_and_serve_again_afterwards)
{
    vyro::testing::scratch_folder scratch;
    const std::string suppressions = (scratch.path() / "ubsan-suppressions.txt").string();
    // By place, not by type: the type is what the failed probe cannot read.
    vyro::testing::write_file(suppressions, "vptr:*\n");
    const char* inherited = std::getenv("UBSAN_OPTIONS");
    const std::string ubsan_options =
        std::string(inherited != nullptr ? inherited : "") + ":suppressions=" + suppressions;

    // A fresh process (this one may have threads), its output in a file.
    const std::string output_file = (scratch.path() / "child.out").string();
    auto child =
        vyro::testing::test_program_child("descriptor_test.DISABLED_out_of_descriptors_in_a_process_of_its_own",
                                          {"UBSAN_OPTIONS=" + ubsan_options}, output_file);
    ASSERT_GT(child.pid(), 0);
    const int code = child.wait_for_end(std::chrono::seconds(600));
    const std::string output = vyro::testing::read_file(output_file);
    EXPECT_EQ(0, code) << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
    const auto measured = output.find("MEASURED ");
    if (measured != std::string::npos)
        RecordProperty("measured", output.substr(measured + 9, output.find('\n', measured) - measured - 9));
}

}  // namespace
}  // namespace vyro::api
