#pragma once
// Frames handed to the websocket library by objects that hold their charge.
//
// The library keeps a message it was given until its write handler has
// run: in its send queue, then in the gather write under way, which takes
// the whole queue at once. Its count of queued bytes drops when a message
// moves into that write, long before its bytes have left the process. So
// the server does not count with it: every frame it sends is a message
// object of its own, ready to write (a server's frames are not masked),
// whose owner holds what it is charged; the library's last reference going
// (after the write, or with the connection) gives the bytes back.
//
// Threads: made on any thread; the library reads and drops them on the I/O
// thread.

#include <memory>
#include <string>
#include <utility>

#include <websocketpp/frame.hpp>

#include "server_config.hpp"
#include "user_shares.hpp"

namespace vyro::api::detail {

using frame_message = server_config::message_type;

// A frame's header and bookkeeping beyond its payload.
constexpr std::size_t frame_overhead = 256;

// One frame, ready to write.
struct prepared_frame {
    prepared_frame(websocketpp::frame::opcode::value opcode, std::string payload) : message(nullptr, opcode, 0)
    {
        const websocketpp::frame::basic_header header(opcode, payload.size(), true, false);
        const websocketpp::frame::extended_header extended(payload.size());
        message.set_header(websocketpp::frame::prepare_header(header, extended));
        // Kept as it comes: the codecs write texts that fit their blocks
        // (JSON's printer fits what it grew while the work's room still
        // holds both blocks), so what is kept is what is charged.
        message.get_raw_payload() = std::move(payload);
        message.set_prepared(true);
    }
    std::size_t size() const { return message.get_payload().size(); }
    frame_message message;
};

// The library's pointer to `frame`'s message, which keeps `owner` (and
// whatever it holds) alive as long as the library keeps the message.
template <typename owner_t>
std::shared_ptr<frame_message> message_held_by(std::shared_ptr<owner_t> owner, prepared_frame& frame)
{
    return std::shared_ptr<frame_message>(std::move(owner), &frame.message);
}

// A frame of one connection's, with its charge.
struct charged_frame {
    charged_frame(websocketpp::frame::opcode::value opcode, std::string payload, byte_charge held)
        : frame(opcode, std::move(payload)), charge(std::move(held))
    {
    }
    prepared_frame frame;
    byte_charge charge;
};

inline std::shared_ptr<frame_message> charged_message(websocketpp::frame::opcode::value opcode, std::string payload,
                                                      byte_charge charge)
{
    auto held = std::make_shared<charged_frame>(opcode, std::move(payload), std::move(charge));
    auto& frame = held->frame;
    return message_held_by(std::move(held), frame);
}

}  // namespace vyro::api::detail
