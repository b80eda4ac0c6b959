#include "vyro/kit/tcp_progress.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/eventually.hpp"

namespace {

using vyro::kit::tcp_peer_hung_up;
using vyro::kit::tcp_peer_read;
using vyro::kit::tcp_send_edge;
using vyro::kit::tcp_since_last_received;
using vyro::kit::unique_fd;

// Both ends of a loopback connection; the client's receive buffer is set
// before it connects, so that the window it offers stays that small.
struct tcp_pair {
    unique_fd server;
    unique_fd client;
};

tcp_pair connect_pair(int client_receive_buffer)
{
    tcp_pair pair;
    unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(listener.get(), 1));
    EXPECT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length));
    pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &client_receive_buffer,
                              sizeof(client_receive_buffer)));
    EXPECT_EQ(0, ::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(pair.server);
    return pair;
}

// Writes without blocking until the kernel takes no more; the bytes written.
std::size_t write_until_full(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL);
    EXPECT_EQ(0, ::fcntl(socket, F_SETFL, flags | O_NONBLOCK));
    const std::vector<char> chunk(64 * 1024, 'x');
    std::size_t written = 0;
    for (;;) {
        const ssize_t n = ::send(socket, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "errno " << errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(0, ::fcntl(socket, F_SETFL, flags));
    return written;
}

std::size_t read_all(int socket, std::size_t wanted)
{
    std::vector<char> buffer(64 * 1024);
    std::size_t read = 0;
    while (read < wanted) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        read += static_cast<std::size_t>(n);
    }
    return read;
}

TEST(tcp_progress, moves_on_as_the_peer_reads_and_stands_while_it_reads_nothing)
{
    auto pair = connect_pair(4096);
    const auto before = tcp_send_edge(pair.server.get());
    ASSERT_TRUE(before.has_value());

    // The peer reads nothing: its small window is all it takes, and the
    // rest waits in our send buffer.
    const std::size_t written = write_until_full(pair.server.get());
    ASSERT_GT(written, 256u * 1024u);
    std::uint64_t stalled = 0;
    ASSERT_TRUE(vyro::testing::eventually([&] {
        const auto now = tcp_send_edge(pair.server.get());
        if (now && *now == stalled)
            return true;
        stalled = now.value_or(0);
        return false;
    }));
    EXPECT_LT(stalled - *before, written / 2) << "let through " << stalled - *before << " of " << written;

    // As it reads, the edge follows, past the last byte written.
    ASSERT_EQ(written, read_all(pair.client.get(), written));
    EXPECT_TRUE(vyro::testing::eventually([&] {
        return tcp_send_edge(pair.server.get()).value_or(0) - *before >= written;
    })) << "let through "
        << tcp_send_edge(pair.server.get()).value_or(0) - *before << " of " << written;
}

TEST(tcp_progress, the_peers_read_count_follows_each_small_read)
{
    // Small reads out of a large receive buffer: the peer advertises no
    // new room for them, and only its read count tells they happened.
    auto pair = connect_pair(2 * 1024 * 1024);
    ASSERT_EQ(0u, tcp_peer_read(pair.server.get()).value_or(1)) << "nothing read yet";
    const std::string sent(256 * 1024, 'x');
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), ::send(pair.server.get(), sent.data(), sent.size(), MSG_NOSIGNAL));
    // All of it in the peer's socket: what it holds unread no longer moves.
    ASSERT_TRUE(vyro::testing::eventually([&] {
        int unread = 0;
        return ::ioctl(pair.client.get(), FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) == sent.size();
    }));
    EXPECT_EQ(0u, tcp_peer_read(pair.server.get()).value_or(1));

    std::uint64_t read = 0;
    std::vector<char> piece(1000);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                  ::recv(pair.client.get(), piece.data(), piece.size(), MSG_WAITALL));
        read += piece.size();
        EXPECT_EQ(read, tcp_peer_read(pair.server.get()).value_or(0));
    }

    // Once the peer's socket is closed there is no one left to ask.
    pair.client.reset();
    EXPECT_TRUE(vyro::testing::eventually([&] { return !tcp_peer_read(pair.server.get()).has_value(); }));
}

// The age of the last arrival follows the clock while nothing comes, and
// starts again with the next segment: bytes waiting unread are known to
// have waited at least that long.
TEST(tcp_progress, the_last_arrivals_age_grows_while_nothing_comes)
{
    using std::chrono::milliseconds;
    using clock = std::chrono::steady_clock;
    // The kernel counts in its own ticks (up to 10 ms).
    const milliseconds tick(10);
    auto pair = connect_pair(64 * 1024);
    const std::string sent(1000, 'x');
    const auto before_send = clock::now();
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), ::send(pair.client.get(), sent.data(), sent.size(), MSG_NOSIGNAL));
    const auto after_send = clock::now();
    std::optional<milliseconds> age;
    ASSERT_TRUE(vyro::testing::eventually([&] {
        age = tcp_since_last_received(pair.server.get());
        return age && *age >= milliseconds(100);
    })) << "age "
        << (age ? age->count() : -1) << " ms";
    const auto asked_before = clock::now();
    age = tcp_since_last_received(pair.server.get());
    const auto asked_after = clock::now();
    ASSERT_TRUE(age.has_value());
    EXPECT_LE(*age, std::chrono::duration_cast<milliseconds>(asked_after - before_send) + tick);
    EXPECT_GE(*age, std::chrono::duration_cast<milliseconds>(asked_before - after_send) - tick);

    // A new segment: the age starts again, though the first bytes still
    // wait unread.
    const auto again = clock::now();
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), ::send(pair.client.get(), sent.data(), sent.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(vyro::testing::eventually([&] {
        int unread = 0;
        return ::ioctl(pair.server.get(), FIONREAD, &unread) == 0 &&
               static_cast<std::size_t>(unread) == 2 * sent.size();
    }));
    const auto fresh = tcp_since_last_received(pair.server.get());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_LE(*fresh, std::chrono::duration_cast<milliseconds>(clock::now() - again) + tick);
}

TEST(tcp_progress, is_empty_for_what_is_not_a_tcp_socket)
{
    int local[2] = {-1, -1};
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local));
    unique_fd first(local[0]);
    unique_fd second(local[1]);
    int piped[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe2(piped, O_CLOEXEC));
    unique_fd reading(piped[0]);
    unique_fd writing(piped[1]);
    const struct {
        const char* what;
        int socket;
    } rows[] = {{"a local stream socket", first.get()}, {"a pipe", reading.get()}, {"no descriptor", -1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(tcp_send_edge(r.socket).has_value());
        EXPECT_FALSE(tcp_peer_read(r.socket).has_value());
        EXPECT_FALSE(tcp_since_last_received(r.socket).has_value());
    }
}

// A peer that left is seen without reading, also behind bytes it sent that
// wait unread; one that is still there is not, whatever it sent.
TEST(tcp_progress, a_peer_that_hung_up_is_seen_behind_unread_bytes)
{
    enum class end { stays, sends, closes, sends_and_closes, shuts_its_sending, resets, leaves_bytes_unsent };
    const struct {
        const char* what;
        end how;
        bool hung_up;
    } rows[] = {
        {"a quiet peer", end::stays, false},
        {"a peer whose bytes wait unread", end::sends, false},
        {"a peer that closed", end::closes, true},
        {"a peer that closed behind bytes that wait unread", end::sends_and_closes, true},
        {"a peer that shut its sending side", end::shuts_its_sending, true},
        {"a peer that reset the connection", end::resets, true},
        {"a peer that left with bytes it could not send", end::leaves_bytes_unsent, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto pair = connect_pair(64 * 1024);
        if (r.how == end::sends || r.how == end::sends_and_closes)
            ASSERT_EQ(5, ::send(pair.client.get(), "hello", 5, MSG_NOSIGNAL));
        if (r.how == end::shuts_its_sending)
            ASSERT_EQ(0, ::shutdown(pair.client.get(), SHUT_WR));
        if (r.how == end::resets) {
            const linger abort_on_close{1, 0};
            ASSERT_EQ(0,
                      ::setsockopt(pair.client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close));
        }
        if (r.how == end::leaves_bytes_unsent) {
            // This side takes nothing more: the peer's last bytes, and its
            // end behind them, stay in its own send queue.
            write_until_full(pair.client.get());
        }
        if (r.how == end::closes || r.how == end::sends_and_closes || r.how == end::resets ||
            r.how == end::leaves_bytes_unsent)
            pair.client.reset();
        if (r.hung_up) {
            EXPECT_TRUE(vyro::testing::eventually([&] { return tcp_peer_hung_up(pair.server.get()); }));
        } else {
            // What it sent has arrived: a hang-up would have too.
            int unread = 0;
            ASSERT_TRUE(vyro::testing::eventually([&] {
                return ::ioctl(pair.server.get(), FIONREAD, &unread) == 0 && unread == (r.how == end::sends ? 5 : 0);
            }));
            EXPECT_FALSE(tcp_peer_hung_up(pair.server.get()));
        }
    }
    EXPECT_FALSE(tcp_peer_hung_up(-1));
}

}  // namespace
