// A host shut down while the server's I/O thread is busy: the router gives
// up on the endpoint "api" after its bound, the host destroys the server at
// once, and the endpoint's stop job, still waiting for the worker on the
// background queue, must neither touch the freed server nor the singleton.
#include "vyro/api/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::api {
namespace {

constexpr std::size_t message_bytes = 8u * 1024u * 1024u;

// Runs of the driver; VYRO_TEST_SHUTDOWN_RUNS sets another count (200 by
// hand, under each sanitizer).
int runs()
{
    if (const char* text = std::getenv("VYRO_TEST_SHUTDOWN_RUNS"))
        return std::max(1, std::atoi(text));
    return 8;
}

// A websocket client on a raw socket that sends one JSON request of 8 MiB
// after another, reads nothing, and ends when the socket fails (the
// server gone, or shut down by the test).
class heavy_client {
public:
    explicit heavy_client(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json\r\n\r\n";
        if (!send_all(request))
            return;
        // The answer's head, byte by byte: the greeting frame that follows
        // stays unread.
        std::string head;
        char byte = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(m_fd, &byte, 1, 0) == 1)
            head.push_back(byte);
        if (head.rfind("HTTP/1.1 101", 0) != 0)
            return;
        m_open = true;
        m_thread = std::thread([this] { flood(); });
    }
    ~heavy_client()
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open() const { return m_open; }
    std::size_t messages_sent() const { return m_sent.load(); }

private:
    bool send_all(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto wrote = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0)
                return false;
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }
    void flood()
    {
        // A GET the router does not route, padded with a member the codec
        // skips; masked with a zero key, so the payload goes as it is.
        const std::string head_json = R"({"verb":"GET","path":"/nowhere","msgId":"1","padding":")";
        std::string text = head_json + std::string(message_bytes - head_json.size() - 2, 'p') + "\"}";
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(text.size()) >> shift) & 0xff));
        frame.append(4, '\0');
        frame += text;
        while (send_all(frame))
            ++m_sent;
    }

    int m_fd = -1;
    bool m_open = false;
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

TEST(shutdown_test, a_stop_that_outlasts_the_routers_bound_never_outlives_the_server)
{
    vyro::testing::log_capture log{vyro::kit::log_info};
    const int count = runs();
    std::size_t late = 0;
    for (int run = 0; run < count; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        log.clear();
        auto configuration = testing::test_router_config();
        configuration.endpoint_stop_timeout = std::chrono::milliseconds(1);
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"), configuration);
        vyro::util::dp_initialize();
        server_parameters parameters;
        parameters.protocols = {"json"};
        server::create_singleton(&parameters);
        auto& the_router = *vyro::util::singleton<vyro::router::router>::instance();
        the_router.register_endpoint(create_endpoint());
        the_router.perform_startup();
        const auto port = server::instance()->get_impl().listening_port();
        ASSERT_NE(0, port);
        {
            heavy_client client(port);
            ASSERT_TRUE(client.open()) << "the client was not let in";
            // A message gone past the socket's buffers: the I/O thread is
            // reading it, or the next one.
            ASSERT_TRUE(vyro::testing::eventually([&] { return client.messages_sent() >= 1; }, testing::generous));

            the_router.perform_shutdown();
            server::destroy_singleton();
        }
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
        vyro::util::dp_shutdown();
        if (log.contains("api did not transition to STOPPED in due time"))
            ++late;
    }
    // Otherwise the runs never met the case they are here for.
    EXPECT_GT(late, 0u) << "no run stopped the endpoint late";
}

}  // namespace
}  // namespace vyro::api
