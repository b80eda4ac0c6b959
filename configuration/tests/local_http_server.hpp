/*
 * Answers HTTP requests from a background thread so that client code can be tested against real
 * sockets. The constructor binds, listens and starts the thread, which takes one connection at a
 * time, reads up to the blank line after the headers, asks the responder for bytes and sends them.
 * Connections without an answer are kept aside until destruction. An atomic stop flag, polled
 * during every wait for input, lets the destructor end the thread before it closes the
 * descriptors.
 */
#pragma once
// A tiny HTTP/1.1 server for tests, on 127.0.0.1 and an ephemeral port.
//
// Each connection's request head is handed to the responder, which returns the
// raw bytes to send (status line, headers and body) or nothing to keep the
// connection open without an answer until the server is destroyed. One
// request per connection; the connection is closed after the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyro::testing {

class local_http_server {
public:
    using responder_t = std::function<std::optional<std::string>(const std::string& request_head)>;

    // The responder runs on the server's thread, so whatever it captures by reference must outlive
    // the server.
    explicit local_http_server(responder_t responder) : m_responder(std::move(responder))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_listener);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        m_port = ntohs(address.sin_port);
        // Started last, when the socket already listens and the port is known. A client that
        // connects before the first accept waits in the listen queue.
        m_thread = std::thread([this] { run(); });
    }

    ~local_http_server()
    {
        // The order matters: raise the flag, join, then close. A waiting poll sees the flag after
        // at most about 20 ms, and only after the join may this thread touch m_held and the
        // listener.
        m_stop = true;
        m_thread.join();
        for (int held : m_held)
            ::close(held);
        ::close(m_listener);
    }

    // The thread holds this and the object owns descriptors, so a copy would close them twice.
    local_http_server(const local_http_server&) = delete;
    local_http_server& operator=(const local_http_server&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int requests() const { return m_requests.load(); }

    // A full answer with the given status line text ("200 OK") and body.
    static std::string answer(const std::string& status, const std::string& body, const std::string& extra_headers = "")
    {
        // extra_headers must end each header with "\r\n", because the blank line that ends the
        // head follows it directly.
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

    // A port on 127.0.0.1 on which nothing listens (it was bound and released).
    static std::uint16_t closed_port()
    {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(s);
        return ntohs(address.sin_port);
    }

private:
    // True means that a read will not block, which includes a peer that has hung up; recv then
    // reports that. False means only that the server is stopping.
    bool wait_readable(int fd)
    {
        while (!m_stop) {
            pollfd entry{fd, POLLIN, 0};
            int ready = ::poll(&entry, 1, 20);
            if (ready > 0)
                return true;
        }
        return false;
    }

    void run()
    {
        while (wait_readable(m_listener)) {
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string head;
            char buffer[4096];
            // The whole head is searched each time, since the four closing bytes can be split
            // between two reads.
            while (head.find("\r\n\r\n") == std::string::npos && wait_readable(connection)) {
                ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            // Counted before the responder runs, so requests() also includes those that never get
            // an answer.
            ++m_requests;
            std::optional<std::string> response = m_responder(head);
            if (!response) {
                m_held.push_back(connection);
                continue;
            }
            std::size_t sent = 0;
            while (sent < response->size()) {
                // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
                // that has gone away into an error return; otherwise SIGPIPE would end the test
                // process.
                ssize_t n = ::send(connection, response->data() + sent, response->size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(connection);
        }
    }

    responder_t m_responder;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    // Needs no lock: the server's thread alone adds to it, and the destructor reads it after the
    // join.
    std::vector<int> m_held;
    std::thread m_thread;
};

}  // namespace vyro::testing
