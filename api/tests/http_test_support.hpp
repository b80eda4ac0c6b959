#pragma once
// Clients for the content server's tests: a raw TCP client with deadlines
// (for heads no real client sends) and Debian's curl run as a child process.
// They share their namespace with api_test_support.hpp; a test may include
// both.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vyro/kit/child_process.hpp"
#include "vyro/testing/files.hpp"

namespace vyro::api::testing {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// A blocking loopback client; every wait has a deadline.
class raw_client {
public:
    // `receive_buffer` > 0 shrinks the socket's receive buffer (a client
    // that takes data slowly fills it soon).
    explicit raw_client(std::uint16_t port, int receive_buffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~raw_client() { close(); }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return m_connected; }

    // False when the peer has closed (EPIPE, ECONNRESET).
    bool send(const std::string& data)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Whether the server closed its side (end of stream or reset) within
    // `wait`; the bytes that came before the end are appended to m_received.
    bool closed_within(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            m_received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Everything until the server closes, waiting at most `wait`.
    std::string read_all(std::chrono::milliseconds wait = 20s)
    {
        EXPECT_TRUE(closed_within(wait)) << "the server did not close the connection";
        return m_received;
    }

    const std::string& received() const { return m_received; }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_received;
};

// One exchange: the request sent whole, the reply read to the end.
inline std::string exchange(std::uint16_t port, const std::string& request)
{
    raw_client client(port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_all();
}

inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

inline std::string body_of(const std::string& reply)
{
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Runs a program with its arguments; its exit code.
inline int run(const std::string& program, const std::vector<std::string>& arguments)
{
    vyro::kit::child_process child(program);
    for (const auto& argument : arguments)
        child.add_argument(argument);
    return vyro::kit::child_process::wait_for_exit(child.spawn());
}

// curl's answer to one URL: exit code, response head and body files.
struct curl_result {
    int exit_code = -1;
    std::string head;
    fs::path body;
};

inline curl_result curl(const std::string& url, const fs::path& scratch, const std::vector<std::string>& extra = {})
{
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    curl_result result;
    result.body = scratch / ("curl-body-" + tag);
    const fs::path head = scratch / ("curl-head-" + tag);
    std::vector<std::string> arguments = {"--silent", "--show-error",       "--max-time",    "60",
                                          "--output", result.body.string(), "--dump-header", head.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    result.exit_code = run("/usr/bin/curl", arguments);
    result.head = vyro::testing::read_file(head);
    return result;
}

// The header lines of a head, without the status line and the empty line.
inline std::vector<std::string> header_lines(const std::string& head)
{
    std::vector<std::string> out;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const auto end = head.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        out.push_back(head.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace vyro::api::testing
