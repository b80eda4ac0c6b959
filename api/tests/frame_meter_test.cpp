// The frame meter follows a client's stream through its handshake and
// frames however the reads split it, names every data frame's size (and
// whether it begins a message) before that frame's header has gone on, and
// holds back exactly the header's last byte when the frame is refused.
#include "frame_meter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vyro::api::detail {
namespace {

// A client's frame (masked, as clients must), with `size` payload bytes.
std::string frame(std::uint8_t opcode, bool fin, std::size_t size, bool masked = true)
{
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (size < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(size));
    } else if (size <= 0xffff) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff);
    }
    if (masked)
        out += std::string("\x12\x34\x56\x78", 4);
    // Payload bytes that look like headers and line ends, so a meter that
    // reads into them goes wrong.
    for (std::size_t i = 0; i < size; ++i)
        out += static_cast<char>(i % 3 == 0 ? 0x00 : i % 3 == 1 ? '\r' : '\n');
    return out;
}

const std::string handshake = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";

// A message in pieces, a ping between them, an unmasked continuation, and
// the three length forms.
using named = std::pair<std::uint64_t, bool>;  // payload bytes, first frame
struct stream_case {
    std::string bytes;
    std::vector<named> frames;
};

stream_case sample()
{
    stream_case c;
    c.bytes = handshake;
    const auto add = [&c](std::uint8_t opcode, bool fin, std::size_t size, bool masked = true) {
        c.bytes += frame(opcode, fin, size, masked);
        if (opcode <= 2)
            c.frames.emplace_back(size, opcode != 0);
    };
    add(0x1, false, 3);
    add(0x0, false, 0);
    add(0x9, true, 4);  // a ping inside the message
    add(0x0, false, 200);
    add(0x0, false, 70000);
    add(0x0, true, 125, false);
    add(0x2, true, 126);
    add(0x2, false, 70000);
    add(0x0, true, 65536);
    return c;
}

std::size_t feed(frame_meter& meter, const std::string& bytes, std::size_t from, std::size_t size,
                 std::vector<named>& seen, bool refuse_once, std::vector<named>& refused)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + from;
    return meter.scan(data, size, [&](std::uint64_t payload, bool first) {
        if (refuse_once && (refused.size() == seen.size())) {
            refused.emplace_back(payload, first);
            return false;
        }
        seen.emplace_back(payload, first);
        return true;
    });
}

TEST(frame_meter, names_each_data_frame_whatever_the_reads_split_the_stream)
{
    const auto c = sample();
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7}, std::size_t{13},
          std::size_t{64}, std::size_t{1000}, std::size_t{16384}, c.bytes.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
        frame_meter meter;
        std::vector<named> seen, refused;
        for (std::size_t at = 0; at < c.bytes.size(); at += chunk) {
            const std::size_t size = std::min(chunk, c.bytes.size() - at);
            ASSERT_EQ(size, feed(meter, c.bytes, at, size, seen, false, refused));
        }
        EXPECT_EQ(c.frames, seen);
        EXPECT_TRUE(meter.in_frames());
    }
}

TEST(frame_meter, a_refused_frame_stops_before_its_headers_last_byte_and_is_named_again)
{
    const auto c = sample();
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{6}, std::size_t{4096}, c.bytes.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
        frame_meter meter;
        std::vector<named> seen, refused;
        std::size_t at = 0;
        std::size_t stops = 0;
        while (at < c.bytes.size()) {
            const std::size_t size = std::min(chunk, c.bytes.size() - at);
            const std::size_t passed = feed(meter, c.bytes, at, size, seen, true, refused);
            if (passed < size) {
                ++stops;
                // What stops is the last byte of a data frame's header: the
                // byte before it is part of the same header, and the next
                // scan (from here) names the same frame.
                ASSERT_EQ(seen.size() + 1, refused.size());
            }
            at += passed;
        }
        EXPECT_EQ(c.frames.size(), stops);
        EXPECT_EQ(c.frames, refused);
        EXPECT_EQ(c.frames, seen);
    }
}

TEST(frame_meter, handshake_line_ends_split_across_reads_still_end_it)
{
    frame_meter meter;
    const std::string bytes = "GET / HTTP/1.1\r\nA: \r\r\n\r\n" + frame(0x1, false, 2) + frame(0x0, true, 9);
    std::vector<named> seen, refused;
    for (std::size_t at = 0; at < bytes.size(); ++at)
        feed(meter, bytes, at, 1, seen, false, refused);
    EXPECT_EQ((std::vector<named>{{2, true}, {9, false}}), seen);
}

}  // namespace
}  // namespace vyro::api::detail
