// The server's loopback content server: started beside the websocket loop
// when its range is given, stopped with it, and fed through the facade.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_test_support.hpp"
#include "http_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/http_server.hpp"
#include "vyro/testing/ports.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {
namespace {

// Each test gets a fresh router and server singleton and drives the content server only through
// the server's facade. Content is added first, then the server is started and waited for, its URLs
// and port are checked, and it is stopped and waited for again. The web port given to make()
// decides whether a content server runs at all.
class server_content_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"),
                                                                      testing::test_router_config());
    }
    void TearDown() override
    {
        // The server goes before the router, the reverse of the order they were made in.
        server::destroy_singleton();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
    }
    server& make(std::uint16_t web_port)
    {
        server_parameters p;
        p.first_port = p.last_port = 0;
        p.protocols = {"json"};
        // A range of one port, so a test knows exactly which port to expect; 0 gives no content
        // server.
        p.first_web_server_port = web_port;
        p.last_web_server_port = web_port;
        server::create_singleton(&p);
        return *server::instance();
    }
};

TEST_F(server_content_test, content_is_served_while_the_server_runs_and_stops_with_it)
{
    // The content server cannot be given port 0 (that turns it off): it
    // binds a port the test holds.
    vyro::testing::held_port held;
    const auto web_port = held.port();
    auto& api = make(web_port);
    const auto path = api.add_content_at("hello", "hello, world", "text/plain", true);
    api.start();
    api.wait_until_started();

    const auto url = api.get_proper_url(path);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(web_port) + path, url);
    const auto reply = testing::exchange(web_port, "GET " + path + " HTTP/1.0\r\n\r\n");
    // Searching backwards from position 0 can match only at the start, so 0 means the reply begins
    // with this status line.
    EXPECT_EQ(0u, reply.rfind("HTTP/1.0 200 OK\r\n", 0)) << reply;
    EXPECT_NE(std::string::npos, reply.find("Cache-Control: no-cache\r\n")) << reply;
    // The body starts after the four characters of the blank line; were that missing, npos + 4
    // would wrap to 3.
    EXPECT_EQ("hello, world", reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(web_port, api.content_server().port());

    api.stop();
    // Port and URL are read only after this wait, so the checks do not race the shutdown.
    api.wait_until_stopped();
    EXPECT_EQ(0, api.content_server().port()) << "the content server stops with the websocket loop";
    EXPECT_EQ("", api.get_proper_url(path));
}

TEST_F(server_content_test, no_web_range_runs_no_content_server)
{
    auto& api = make(0);
    // Added all the same, so that the empty URL below is for content the server was given.
    const auto path = api.add_content("<p>x</p>", "text/html");
    api.start();
    api.wait_until_started();
    EXPECT_EQ(0, api.content_server().port());
    EXPECT_EQ("", api.get_proper_url(path));
    api.stop();
    api.wait_until_stopped();
}

}  // namespace
}  // namespace vyro::api
