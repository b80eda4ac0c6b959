/*
 * Runs a small HTTP server on a background thread from construction to destruction. That thread
 * reads each request completely, stores it under a mutex, wakes waiting tests and then answers;
 * test threads get copies of what was stored. A pipe carries the stop signal, and both places
 * where the thread blocks in poll watch it, so destruction does not have to wait for a slow
 * client.
 */
#pragma once
// A collector stand-in for tests: an HTTP server on 127.0.0.1 with an
// ephemeral port that keeps every request it gets and answers each with the
// status the test chose. One thread serves one connection at a time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyro::crashkit::testing {

struct received_request {
    std::string method;
    std::string target;
    std::string headers;  // the header block, lower-cased names kept as sent
    std::string body;
};

// The thread holds a pointer to this object, so the object must stay where it is; its mutex and
// atomic members rule out copying and moving.
class receiver {
public:
    receiver()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free one, which getsockname reads back below.
        address.sin_port = 0;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket, 16) != 0)
            throw std::runtime_error("receiver: cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("receiver: pipe");
        // Started last, because serve() uses the socket and the pipe at once.
        m_thread = std::thread([this] { serve(); });
    }

    ~receiver()
    {
        // The byte is never read, so the pipe stays readable and ends the poll in handle() as well
        // as the one in serve(). The join comes before the closes, so the thread does not work on
        // closed descriptors.
        const char byte = 0;
        (void)!::write(m_stop_pipe[1], &byte, 1);
        m_thread.join();
        ::close(m_socket);
        ::close(m_stop_pipe[0]);
        ::close(m_stop_pipe[1]);
    }

    unsigned port() const { return m_port; }
    // A DSN naming this receiver, project 42.
    std::string dsn(const std::string& key = "publickey") const
    {
        return "http://" + key + "@127.0.0.1:" + std::to_string(m_port) + "/42";
    }
    // Takes effect for answers built from now on, including that of a request still being read.
    void set_status(int status) { m_status = status; }

    // Waits until at least `count` requests arrived; false after `timeout`.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts all requests since construction, as none is ever removed: after two earlier ones,
        // waiting for the next takes a `count` of 3. Returns at once if enough have arrived.
        return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
    }
    std::vector<received_request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Tested before the listening socket, so a connection that is still waiting does not
            // delay the stop.
            if (fds[1].revents)
                return;
            const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client)
    {
        std::string data;
        char buffer[65536];
        std::size_t header_end = std::string::npos;
        std::size_t content_length = 0;
        for (;;) {
            // The 4 is the blank line "\r\n\r\n": with the header end at 100 and a body of 20, the
            // request is complete at 124 bytes. Without a Content-Length the body counts as empty.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length)
                break;
            pollfd fds[2] = {{client, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
            // Ten seconds without data, or the stop signal, abandon the request: it is neither
            // stored nor answered. The time starts afresh with each read.
            if (::poll(fds, 2, 10000) <= 0 || fds[1].revents)
                return;
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            data.append(buffer, static_cast<std::size_t>(got));
            // Searches all the data so far, so an end marker split over two reads is found. Once
            // it is found, this block does not run again.
            if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = data.substr(0, header_end);
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = lower.find("content-length:");
                // The name is searched in lower case because header names ignore case. 15 is the
                // length of "content-length:", and strtoul skips the space after it.
                if (at != std::string::npos)
                    content_length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            }
        }
        received_request request;
        const auto line_end = data.find("\r\n");
        const std::string line = data.substr(0, line_end);
        const auto space = line.find(' ');
        request.method = line.substr(0, space);
        // In "POST /api/42/envelope/ HTTP/1.1" the spaces are at 4 and 22, which leaves the 17
        // characters of the target.
        request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
        request.headers = data.substr(line_end + 2, header_end - line_end - 2);
        request.body = data.substr(header_end + 4, content_length);
        const std::string answer =
            "HTTP/1.1 " + std::to_string(m_status.load()) + " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // Counted before it is answered: a client that has its answer finds
        // its request counted.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(request));
            m_changed.notify_all();
        }
        (void)!::write(client, answer.data(), answer.size());
    }

    int m_socket = -1;
    int m_stop_pipe[2] = {-1, -1};
    unsigned m_port = 0;
    // Atomic because a test may set it while the server thread builds an answer.
    std::atomic<int> m_status{200};
    // Guards m_requests; mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<received_request> m_requests;
    std::thread m_thread;
};

}  // namespace vyro::crashkit::testing
