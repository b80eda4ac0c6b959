/*
 * Runs a one-thread test server whose replies come from a callback. The constructor sets up the
 * optional TLS context, the listening socket and a stop pipe, then starts the thread; serve()
 * accepts connections and handle() reads, records and answers one request on each. The request
 * list is shared with the test's thread and guarded by a mutex. A setup failure leaves the thread
 * unstarted, so check running() before using url().
 */
#pragma once
// A server for answers that no well-behaved file server gives: it listens on
// 127.0.0.1 (an ephemeral port), over plain HTTP or TLS, reads each request's
// header block, and sends back whatever the test's function makes of it,
// then closes the connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/testing/scratch.hpp"

namespace vyro::downloader::testing {

// A self-signed certificate for 127.0.0.1, made by the openssl tool in a
// scratch folder; empty paths when the tool is missing.
class test_certificate {
public:
    test_certificate()
    {
        // Runs synchronously, so the files are in place when the constructor ends if the command
        // succeeded. The paths are returned either way; ready() tells success from failure.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key().string() + "' -out '" + certificate().string() + "' >/dev/null 2>&1";
        m_ready = std::system(command.c_str()) == 0;
    }
    bool ready() const { return m_ready; }
    boost::filesystem::path certificate() const { return m_folder / "cert.pem"; }
    boost::filesystem::path key() const { return m_folder / "key.pem"; }

private:
    const vyro::testing::scratch_folder m_scratch{"downloader-tls"};
    // Initialised from m_scratch, so it must stay declared after it: members are built in
    // declaration order.
    const boost::filesystem::path m_folder = m_scratch.path();
    bool m_ready = false;
};

class canned_server {
public:
    using answer_fn = std::function<std::string(const std::string& request_head)>;

    // Plain HTTP when `tls` is null.
    explicit canned_server(answer_fn answer, const test_certificate* tls = nullptr) : m_answer(std::move(answer))
    {
        if (tls != nullptr) {
            m_tls = SSL_CTX_new(TLS_server_method());
            if (m_tls == nullptr ||
                SSL_CTX_use_certificate_file(m_tls, tls->certificate().c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_tls, tls->key().c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays zero from the initialiser, which lets the kernel choose a free one;
        // getsockname() below reads it back for url().
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_stop, O_CLOEXEC) != 0)
            return;
        m_thread = std::thread([this] { serve(); });
    }
    ~canned_server()
    {
        if (m_thread.joinable()) {
            // The byte wakes the poll in serve(). Joining comes before the cleanup, so the thread
            // never works on a closed descriptor or a freed TLS context.
            [[maybe_unused]] ssize_t n = ::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listener, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
        if (m_tls != nullptr)
            SSL_CTX_free(m_tls);
    }

    bool running() const { return m_thread.joinable(); }
    // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
    std::string url(const std::string& path) const
    {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        for (;;) {
            pollfd ready[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 || (ready[1].revents & POLLIN))
                return;
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            // Connections are served one after another, so the server's calls to the answer
            // function never overlap, and a stop takes effect only after the current connection
            // ends.
            handle(connection);
            ::close(connection);
        }
    }

    void handle(int connection)
    {
        SSL* tls = nullptr;
        if (m_tls != nullptr) {
            tls = SSL_new(m_tls);
            SSL_set_fd(tls, connection);
            if (SSL_accept(tls) != 1) {
                SSL_free(tls);
                return;
            }
        }
        std::string head;
        char buffer[4096];
        // The size is tested before each read, so a head without its blank line can reach 69631
        // bytes (65535 + 4096). Body bytes that arrive in the same read stay in it.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd ready{connection, POLLIN, 0};
            // A plain connection waits at most 10 seconds for each read. The poll is skipped on
            // TLS, where the library may already hold decrypted bytes that the socket no longer
            // shows.
            if (tls == nullptr && ::poll(&ready, 1, 10000) <= 0)
                break;
            const int n = tls ? SSL_read(tls, buffer, sizeof(buffer))
                              : static_cast<int>(::recv(connection, buffer, sizeof(buffer), 0));
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // The lock ends before the answer function runs, so that function may call requests()
            // without deadlock. An incomplete or empty head is recorded too.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(head);
        }
        const std::string answer = m_answer(head);
        std::size_t sent = 0;
        while (sent < answer.size()) {
            // send() may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL
            // makes a write to a closed peer return an error instead of raising SIGPIPE.
            const int n =
                tls ? SSL_write(tls, answer.data() + sent, static_cast<int>(answer.size() - sent))
                    : static_cast<int>(::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        if (tls != nullptr) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
    }

    answer_fn m_answer;
    SSL_CTX* m_tls = nullptr;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// An HTTP/1.1 answer that closes its connection.
inline std::string http_answer(const std::string& status_line, const std::vector<std::string>& headers,
                               const std::string& body)
{
    std::string out = "HTTP/1.1 " + status_line + "\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    // The length is the body's own: five bytes give "Content-Length: 5". One passed in `headers`
    // does not replace it but is sent as well.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

}  // namespace vyro::downloader::testing
