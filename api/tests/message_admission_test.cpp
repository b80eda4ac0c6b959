// A connection's message admission keeps every byte the websocket library
// reserves for a client's messages charged before the library reserves it,
// whatever order the frame meter and the library meet the headers in (a
// read that carries several messages, or the handshake and the frames
// behind it), and gives every charge back exactly once.
#include "message_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <websocketpp/config/core.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include "frame_meter.hpp"

namespace vyro::api::detail {
namespace {

using verdict = message_admission::verdict;

share_limits roomy(std::size_t share = 64 * 1024 * 1024, std::size_t total = 256 * 1024 * 1024)
{
    share_limits l;
    l.connections_per_user = 8;
    l.pending_per_user = 8;
    l.bytes_per_user = share;
    l.total_bytes = total;
    return l;
}

message_admission::rules rules(std::size_t max_message = 32000000, std::size_t owed = 64 * 1024)
{
    return {max_message, owed};
}

// What the library holds for the message it is reading: a buffer grown as
// it grows it (reserve on its first frame, reserve(size + next) on each
// continuation), the standard library's own growth included.
struct library_model {
    std::string buffer;
    bool reading = false;
    void begin(std::size_t size)
    {
        // A new message's buffer (an assignment would keep the old one's).
        std::string fresh;
        fresh.reserve(size);
        fresh.resize(size);
        buffer.swap(fresh);
        reading = true;
    }
    void grow(std::size_t size)
    {
        buffer.reserve(buffer.size() + size);
        buffer.resize(buffer.size() + size);
    }
    std::size_t held() const { return reading ? buffer.capacity() : 0; }
};

// Two messages of two frames each: the meter names each header (m), the
// library begins a message (b), grows it for its continuation (g) and ends
// it (e), each library step after the meter has named its header, in every
// order that allows.
TEST(message_admission, every_interleaving_of_two_messages_keeps_what_the_library_reserves_charged)
{
    struct sizes {
        std::size_t a1, a2, b1, b2;
    };
    const std::vector<sizes> table = {
        {1000, 319000, 70000, 5},  // a short first frame, then most of the message
        {100000, 3, 16, 20},       // growth that doubles the buffer
        {0, 0, 1, 0},              // empty frames
        {65536, 65537, 200000, 1},
    };
    for (const auto& s : table) {
        SCOPED_TRACE(std::to_string(s.a1) + "+" + std::to_string(s.a2) + ", " + std::to_string(s.b1) + "+" +
                     std::to_string(s.b2));
        // Meter steps 0..3 (a1 a2 b1 b2), library steps 0..5 (begin a, grow
        // a, end a, begin b, grow b, end b), library step i after meter step
        // needed[i].
        const int needed[6] = {0, 1, 1, 2, 3, 3};
        std::size_t orders = 0;
        std::function<void(std::vector<int>&, int, int)> walk = [&](std::vector<int>& order, int meter, int library) {
            if (meter == 4 && library == 6) {
                ++orders;
                user_shares shares(roomy());
                auto account = shares.account(1000);
                {
                    message_admission admission;
                    admission.open(account, rules());
                    library_model library;
                    std::vector<message_admission::arrival> arrived;
                    const std::size_t frame_sizes[4] = {s.a1, s.a2, s.b1, s.b2};
                    int m = 0;
                    int l = 0;
                    for (int step : order) {
                        if (step == 0) {
                            ASSERT_EQ(admission.frame(frame_sizes[m], m % 2 == 0), verdict::go);
                            ++m;
                        } else {
                            switch (l) {
                            case 0:
                            case 3:
                                ASSERT_TRUE(admission.begin(frame_sizes[l == 0 ? 0 : 2]));
                                library.begin(frame_sizes[l == 0 ? 0 : 2]);
                                break;
                            case 1:
                            case 4:
                                library.grow(frame_sizes[l == 1 ? 1 : 3]);
                                break;
                            default:
                                arrived.push_back(admission.end(library.buffer.capacity()));
                                EXPECT_GE(arrived.back().charge.bytes(), library.buffer.capacity());
                                library.reading = false;
                                break;
                            }
                            ++l;
                        }
                        std::size_t settled = 0;
                        for (const auto& a : arrived)
                            settled += a.charge.bytes();
                        ASSERT_GE(account->bytes(), settled + library.held()) << "after step " << m << "/" << l;
                    }
                    EXPECT_EQ(admission.messages(), 0u);
                }
                EXPECT_EQ(account->bytes(), 0u) << "every charge given back";
                return;
            }
            if (meter < 4) {
                order.push_back(0);
                walk(order, meter + 1, library);
                order.pop_back();
            }
            if (library < 6 && meter > needed[library]) {
                order.push_back(1);
                walk(order, meter, library + 1);
                order.pop_back();
            }
        };
        std::vector<int> order;
        walk(order, 0, 0);
        EXPECT_GT(orders, 20u);
    }
}

TEST(message_admission, a_frame_without_room_waits_and_goes_once_room_has_come)
{
    struct case_t {
        const char* name;
        std::size_t first, next;
        bool next_first;
    };
    // Share 1 MiB, total 4 MiB; another connection's message of the same
    // user holds about 2 MiB and its user's one message past the share.
    const std::vector<case_t> table = {
        {"a continuation past the share", 1000, 300000, false},
        {"a long first frame past the share", 1000, 300000, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        user_shares shares(roomy(1024 * 1024, 4 * 1024 * 1024));
        auto account = shares.account(1000);
        message_admission other;
        other.open(account, rules());
        ASSERT_EQ(other.frame(1024 * 1024 - 1000, true), verdict::go);
        ASSERT_EQ(other.frame(2000, false), verdict::go);
        ASSERT_GT(account->bytes(), 1024u * 1024);
        message_admission admission;
        admission.open(account, rules());
        // Short: let in past the share, owed.
        ASSERT_EQ(admission.frame(c.first, true), verdict::go);
        EXPECT_EQ(admission.frame(c.next, c.next_first), verdict::wait);
        EXPECT_TRUE(admission.waiting());
        EXPECT_EQ(admission.retry(), verdict::wait);
        other.close();
        EXPECT_EQ(admission.retry(), verdict::go);
        EXPECT_FALSE(admission.waiting());
        // The header scanned again goes on without a second charge.
        const std::size_t charged = account->bytes();
        EXPECT_EQ(admission.frame(c.next, c.next_first), verdict::go);
        EXPECT_EQ(account->bytes(), charged);
        admission.close();
        EXPECT_EQ(account->bytes(), 0u);
    }
}

TEST(message_admission, refuses_what_passes_the_message_limit_or_waits_where_no_room_can_come)
{
    user_shares shares(roomy(1024 * 1024, 1024 * 1024));
    auto account = shares.account(1000);
    {
        SCOPED_TRACE("a continuation whose length wraps the message's size");
        message_admission admission;
        admission.open(account, rules(32000000));
        ASSERT_EQ(admission.frame(1000, true), verdict::go);
        EXPECT_EQ(admission.frame(std::numeric_limits<std::uint64_t>::max() - 500, false), verdict::refused);
        EXPECT_EQ(admission.why_refused(), message_admission::refusal::too_big);
        EXPECT_EQ(admission.frame(1, false), verdict::refused);
        EXPECT_LE(account->bytes(), 2000u) << "no transient wrap of the user's count";
    }
    {
        SCOPED_TRACE("a first frame past the limit, scanned behind a message the library has not begun");
        message_admission admission;
        admission.open(account, rules(32000000));
        ASSERT_EQ(admission.frame(10, true), verdict::go);
        EXPECT_EQ(admission.frame(32000001, true), verdict::refused);
        EXPECT_EQ(admission.why_refused(), message_admission::refusal::too_big);
        EXPECT_TRUE(admission.begin(10)) << "the message before it is read";
        EXPECT_GE(admission.end(15).charge.bytes(), 15u);
    }
    {
        SCOPED_TRACE("a message the meter never named begins past the limit");
        message_admission admission;
        admission.open(account, rules(32000000));
        EXPECT_FALSE(admission.begin(32000001));
        EXPECT_EQ(admission.why_refused(), message_admission::refusal::too_big);
        EXPECT_EQ(admission.messages(), 0u);
        EXPECT_TRUE(admission.begin(100)) << "a message within it";
        EXPECT_GE(admission.end(100).charge.bytes(), 100u);
    }
    {
        // Before, it waited for good: room came back, never enough.
        SCOPED_TRACE("a frame larger than the whole total, while another user's room comes back");
        message_admission other;
        other.open(shares.account(1001), rules(32000000));
        ASSERT_EQ(other.frame(1000, true), verdict::go);
        message_admission admission;
        admission.open(account, rules(32000000));
        ASSERT_EQ(admission.frame(1000, true), verdict::go);
        EXPECT_EQ(admission.frame(2 * 1024 * 1024, false), verdict::refused);
        EXPECT_EQ(admission.why_refused(), message_admission::refusal::no_room);
        admission.close();
        other.close();
    }
    {
        SCOPED_TRACE("the total held by messages that wait for room: nothing comes back");
        message_admission paused;
        paused.open(account, rules(32000000));
        ASSERT_EQ(paused.frame(1000000, true), verdict::go);
        EXPECT_EQ(paused.frame(100000, false), verdict::refused);
        EXPECT_EQ(paused.why_refused(), message_admission::refusal::no_room);
        paused.close();
    }
    EXPECT_EQ(account->bytes(), 0u);
}

// --- the real library ------------------------------------------------------

// The library's message manager as the server's is: it asks the admission
// when a message begins, and lets the test see the buffer it reads into.
template <typename message>
class admitting_manager : public websocketpp::message_buffer::alloc::con_msg_manager<message> {
public:
    using base = websocketpp::message_buffer::alloc::con_msg_manager<message>;
    using ptr = std::shared_ptr<admitting_manager>;
    using weak_ptr = std::weak_ptr<admitting_manager>;
    using message_ptr = typename base::message_ptr;

    message_admission* admission = nullptr;
    message_ptr current;

    message_ptr get_message() { return base::get_message(); }
    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size)
    {
        if (websocketpp::frame::opcode::is_control(op))
            return base::get_message(op, size);
        current = base::get_message(op, admission->begin(size) ? size : 0);
        return current;
    }
};

struct library_config : public websocketpp::config::core {
    using con_msg_manager_type = admitting_manager<message_type>;
};

// A client's frame header announcing `size` payload bytes (the shortest
// length form), masked with a zero key (so its payload is as written).
std::string client_header(std::uint8_t opcode, bool fin, std::uint64_t size)
{
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (size < 126) {
        out += static_cast<char>(0x80 | size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((size >> shift) & 0xff);
    }
    out += std::string(4, '\0');
    return out;
}

std::string client_frame(std::uint8_t opcode, bool fin, std::size_t size)
{
    return client_header(opcode, fin, size) + std::string(size, 'x');
}

struct stream {
    const char* name;
    std::string bytes;
    std::size_t messages;
};

std::vector<stream> streams()
{
    const std::string handshake = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";
    std::vector<stream> out;
    out.push_back({"a short first frame and most of the message behind it",
                   handshake + client_frame(2, false, 10) + client_frame(0, true, 1200) + client_frame(2, true, 3), 2});
    out.push_back({"frames doubling the buffer, a ping between them",
                   handshake + client_frame(2, false, 300) + client_frame(9, true, 4) + client_frame(0, false, 200) +
                       client_frame(0, true, 290) + client_frame(1, true, 0),
                   2});
    out.push_back({"many small messages and a long one in one read",
                   handshake + client_frame(2, true, 5) + client_frame(2, true, 0) + client_frame(2, true, 130) +
                       client_frame(2, true, 1500) + client_frame(2, false, 1) + client_frame(0, true, 1400),
                   5});
    return out;
}

// Each stream, split into reads of every size, through the frame meter, the
// admission and the library's own frame processor: after every read the
// user holds a charge for what the library reserved, and every message
// ends charged for the buffer it came in. With a total of 2 KiB the
// meter keeps headers back (and the library then reads nothing past
// them) until the messages read before have gone.
TEST(message_admission, streams_split_at_every_size_keep_the_librarys_reservations_charged)
{
    for (const std::size_t total : {std::size_t{64 * 1024 * 1024}, std::size_t{2048}}) {
        std::size_t cuts = 0;
        for (const auto& s : streams()) {
            SCOPED_TRACE(std::string(s.name) + ", total " + std::to_string(total));
            for (std::size_t split = 1; split <= s.bytes.size(); ++split) {
                SCOPED_TRACE("reads of " + std::to_string(split));
                user_shares shares(roomy(total, total));
                auto account = shares.account(1000);
                message_admission admission;
                admission.open(account, rules(32000000, 100));
                auto manager = std::make_shared<admitting_manager<library_config::message_type>>();
                manager->admission = &admission;
                library_config::rng_type rng;
                websocketpp::processor::hybi13<library_config> library(false, true, manager, rng);
                frame_meter meter;
                std::vector<message_admission::arrival> arrived;
                // The library's handshake parser takes what comes before the
                // frames.
                const std::size_t frames_at = s.bytes.find("\r\n\r\n") + 4;
                std::size_t passed_to = 0;  // bytes the meter let through
                std::size_t read_to = 0;    // bytes taken off the socket
                std::size_t ended = 0;
                while (passed_to < s.bytes.size()) {
                    if (passed_to == read_to)
                        read_to = std::min(s.bytes.size(), read_to + split);
                    std::string read = s.bytes.substr(passed_to, read_to - passed_to);
                    auto* data = reinterpret_cast<std::uint8_t*>(read.data());
                    const std::size_t passed = meter.scan(data, read.size(), [&](std::uint64_t size, bool first) {
                        return admission.frame(size, first) == verdict::go;
                    });
                    std::size_t p = passed_to < frames_at ? std::min(passed, frames_at - passed_to) : 0;
                    passed_to += passed;
                    while (p < passed) {
                        websocketpp::lib::error_code error;
                        p += library.consume(data + p, passed - p, error);
                        ASSERT_FALSE(error) << error.message();
                        if (library.ready()) {
                            auto message = library.get_message();
                            // Pings and pongs go to their own handlers.
                            if (websocketpp::frame::opcode::is_control(message->get_opcode()))
                                continue;
                            arrived.push_back(admission.end(message->get_payload().capacity()));
                            EXPECT_GE(arrived.back().charge.bytes(), message->get_payload().capacity());
                            manager->current.reset();
                            ++ended;
                        }
                    }
                    std::size_t settled = 0;
                    for (const auto& a : arrived)
                        settled += a.charge.bytes();
                    const std::size_t reading = manager->current ? manager->current->get_payload().capacity() : 0;
                    ASSERT_GE(account->bytes(), settled + reading);
                    if (passed < read.size()) {
                        // Kept back: its frame waits for the messages read
                        // before it to go.
                        ASSERT_TRUE(admission.waiting());
                        ++cuts;
                        if (admission.retry() == verdict::wait) {
                            arrived.clear();
                            ASSERT_EQ(admission.retry(), verdict::go) << "room came back";
                        }
                    }
                }
                EXPECT_EQ(ended, s.messages);
                arrived.clear();
                EXPECT_EQ(account->bytes(), 0u);
            }
        }
        if (total < 4096) {
            EXPECT_GT(cuts, 0u) << "the tight total kept headers back";
        }
    }
}

// A frame whose length, alone or added to its message so far, passes
// max_message_bytes is refused by the server before the library has its
// header: the library's own check of a continuation (size so far + length
// > max) wraps for a length near 2^64, and it then appends whatever
// follows, uncharged. Each stream, split into reads of every size, goes
// through the meter, the admission and the library's frame processor:
// the meter stops exactly before the last byte of the refused header, the
// library reads the messages before it and never errs, and nothing it
// holds passes the limit or its charge. A message of exactly the limit is
// read whole.
TEST(message_admission, frames_past_the_message_limit_are_refused_before_the_library_has_their_header)
{
    constexpr std::size_t max = 1000;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    struct frame_t {
        std::uint8_t opcode;
        bool fin;
        std::uint64_t size;
    };
    struct row {
        const char* name;
        std::vector<frame_t> frames;
        bool refused;          // its last frame
        std::size_t messages;  // read whole before it, or in all
    };
    const std::vector<row> table = {
        {"a first frame of the limit", {{1, true, max}}, false, 1},
        {"a first frame of the limit + 1", {{1, true, max + 1}}, true, 0},
        {"a first frame of 2^63", {{2, true, half}}, true, 0},
        {"a first frame of 2^64 - 1", {{2, true, top}}, true, 0},
        {"a continuation bringing its message to the limit", {{1, false, 100}, {0, true, max - 100}}, false, 1},
        {"a continuation one byte past the limit", {{1, false, 100}, {0, true, max - 99}}, true, 0},
        {"a continuation of 2^63", {{1, false, 100}, {0, true, half}}, true, 0},
        {"a continuation whose sum with the message wraps to 50", {{1, false, 100}, {0, true, top - 49}}, true, 0},
        {"a continuation whose sum with the message wraps to 0", {{1, false, 100}, {0, false, top - 99}}, true, 0},
        {"a third frame whose sum wraps, behind a whole message",
         {{1, true, 10}, {2, false, 500}, {0, false, 400}, {0, true, top - 899}},
         true,
         1},
    };
    const std::string handshake = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        // Behind a refused header, bytes that a library which took it would
        // append: twice the limit.
        std::string bytes = handshake;
        std::size_t stop_at = 0;  // the refused header's last byte
        for (const auto& f : r.frames) {
            bytes += client_header(f.opcode, f.fin, f.size);
            stop_at = bytes.size() - 1;
            bytes += std::string(f.size <= max ? static_cast<std::size_t>(f.size) : 2 * max, 'x');
        }
        for (std::size_t split = 1; split <= bytes.size(); ++split) {
            SCOPED_TRACE("reads of " + std::to_string(split));
            user_shares shares(roomy());
            auto account = shares.account(1000);
            message_admission admission;
            admission.open(account, rules(max, 100));
            auto manager = std::make_shared<admitting_manager<library_config::message_type>>();
            manager->admission = &admission;
            library_config::rng_type rng;
            websocketpp::processor::hybi13<library_config> library(false, true, manager, rng);
            library.set_max_message_size(max);
            frame_meter meter;
            std::vector<message_admission::arrival> arrived;
            const std::size_t frames_at = handshake.size();
            std::size_t passed_to = 0;
            std::size_t ended = 0;
            bool stopped = false;
            while (passed_to < bytes.size() && !stopped) {
                const std::size_t read_size = std::min(split, bytes.size() - passed_to);
                std::string read = bytes.substr(passed_to, read_size);
                auto* data = reinterpret_cast<std::uint8_t*>(read.data());
                const std::size_t passed = meter.scan(data, read.size(), [&](std::uint64_t size, bool first) {
                    return admission.frame(size, first) == verdict::go;
                });
                std::size_t p = passed_to < frames_at ? std::min(passed, frames_at - passed_to) : 0;
                passed_to += passed;
                while (p < passed) {
                    websocketpp::lib::error_code error;
                    p += library.consume(data + p, passed - p, error);
                    ASSERT_FALSE(error) << "the library refused it itself: " << error.message();
                    if (library.ready()) {
                        auto message = library.get_message();
                        arrived.push_back(admission.end(message->get_payload().capacity()));
                        EXPECT_LE(message->get_payload().size(), max);
                        manager->current.reset();
                        ++ended;
                    }
                }
                std::size_t settled = 0;
                for (const auto& a : arrived)
                    settled += a.charge.bytes();
                const std::size_t reading = manager->current ? manager->current->get_payload().capacity() : 0;
                ASSERT_LE(manager->current ? manager->current->get_payload().size() : 0, max);
                ASSERT_LE(reading, max) << "reserved past the limit";
                ASSERT_GE(account->bytes(), settled + reading);
                if (passed < read.size()) {
                    // The server reads no more of it.
                    ASSERT_TRUE(admission.refused()) << "kept back with room to spare";
                    stopped = true;
                }
            }
            EXPECT_EQ(stopped, r.refused);
            if (r.refused) {
                EXPECT_EQ(admission.why_refused(), message_admission::refusal::too_big);
                EXPECT_EQ(passed_to, stop_at) << "stopped before the refused header's last byte";
            }
            EXPECT_EQ(ended, r.messages);
            arrived.clear();
            admission.close();
            manager->current.reset();
            EXPECT_EQ(account->bytes(), 0u);
        }
    }
}

}  // namespace
}  // namespace vyro::api::detail
