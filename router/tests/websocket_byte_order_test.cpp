// The websocket library's frame lengths of 64 bits, made by threads that
// start at once with nothing framed before them in the process (as a
// remote router's link and the API server's worker do): each length comes
// out in network order, and under ThreadSanitizer nothing is reported (the
// library learns the byte order lazily, in a static it writes unguarded,
// unless the process learnt it before its first thread).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/frame.hpp>

namespace vyro::router {
namespace {

TEST(websocket_byte_order_test, threads_framing_their_first_long_messages_at_once_get_network_order)
{
    constexpr int threads = 4;
    const std::array<std::uint64_t, threads> lengths = {65536u, 8u * 1024u * 1024u, 0x0102030405060708u, 32000000u};
    std::atomic<int> ready{0};
    std::array<std::string, threads> framed;
    std::vector<std::thread> framers;
    for (int i = 0; i < threads; ++i) {
        framers.emplace_back([&, i] {
            // Together, so that none frames before the others have begun.
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            const websocketpp::frame::extended_header header(lengths[static_cast<std::size_t>(i)]);
            framed[static_cast<std::size_t>(i)].assign(reinterpret_cast<const char*>(header.bytes), 8);
        });
    }
    for (auto& framer : framers)
        framer.join();
    for (int i = 0; i < threads; ++i) {
        SCOPED_TRACE(i);
        std::string expected;
        for (int shift = 56; shift >= 0; shift -= 8)
            expected.push_back(static_cast<char>((lengths[static_cast<std::size_t>(i)] >> shift) & 0xff));
        EXPECT_EQ(expected, framed[static_cast<std::size_t>(i)]);
    }
}

}  // namespace
}  // namespace vyro::router
