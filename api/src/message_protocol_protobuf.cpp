#include "vyro/api/message_protocol_protobuf.hpp"

#include <memory>

#include <google/protobuf/arena.h>

#include "vyro/router/router.hpp"
#include "vyro/util/protobuf_arena.hpp"
#include "vyro/util/protobuf_wire_cost.hpp"

namespace vyro::api {

namespace {

// What the heap adds to a block, and the terminating NUL.
constexpr std::size_t frame_block_overhead = 64;

}  // namespace

bool message_protocol_protobuf::parse(const std::string& bytes, vyro::protocol::Message& message)
{
    return parse_frame(bytes, message) == parse_result::accepted;
}

message_protocol::parse_result message_protocol_protobuf::parse_frame(const std::string& bytes,
                                                                      vyro::protocol::Message& message,
                                                                      vyro::util::memory_room* room)
{
    // What each parse will hold is told from the bytes and asked for first:
    // a frame of many small values holds far more than its size.
    const std::size_t envelope = room != nullptr ? vyro::util::protobuf::parsed_cost(message, bytes) : 0;
    if (room != nullptr && !room->grow_to(envelope))
        return parse_result::no_room;
    if (!message.ParseFromString(bytes))
        return parse_result::refused;
    if (!message.has_payload())
        return parse_result::accepted;
    if (!may_have_payload_template(message)) {
        message.clear_payload();
        return parse_result::refused_payload;
    }
    const std::unique_ptr<google::protobuf::Message> found(
        vyro::util::singleton<vyro::router::router>::instance()->find_payload_template(message.verb(), message.path()));
    if (!found)
        return parse_result::refused;
    // Parsed on an arena: protobuf 3.21's generated map records a new size
    // before it makes the table, so a map whose table failed to grow crashes
    // a heap message's destructor; an arena's messages never walk their
    // maps' tables.
    google::protobuf::Arena arena(vyro::util::protobuf::reading_arena_options());
    google::protobuf::Message* const payload = found->New(&arena);
    if (room != nullptr) {
        // The payload unpacked, then packed again.
        const std::string& value = message.payload().value();
        const std::size_t unpacked = vyro::util::protobuf::parsed_cost(*payload, value);
        if (!room->grow_to(envelope + unpacked + value.size() + 512))
            return parse_result::no_room;
    }
    if (!message.payload().UnpackTo(payload))
        return parse_result::refused;
    message.mutable_payload()->PackFrom(*payload);
    return parse_result::accepted;
}

std::string message_protocol_protobuf::serialize(const vyro::protocol::Message& message)
{
    std::string bytes;
    serialize_frame(message, bytes);
    return bytes;
}

message_protocol::serialize_result message_protocol_protobuf::serialize_frame(const vyro::protocol::Message& message,
                                                                              std::string& bytes,
                                                                              vyro::util::memory_room* room)
{
    std::string().swap(bytes);
    // The frame is its wire form, of exactly this size: one block, asked
    // for with the heap's own few bytes before it is made.
    const std::size_t size = message.ByteSizeLong();
    if (room != nullptr && !room->grow_to(size + frame_block_overhead))
        return serialize_result::no_room;
    std::string written;
    if (!message.SerializeToString(&written))
        return serialize_result::refused;
    bytes.swap(written);
    return serialize_result::written;
}

}  // namespace vyro::api
