#include "vyro/api/message_protocol_json.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <google/protobuf/arena.h>

#include "log_budget.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/json_limits.hpp"
#include "vyro/util/protobuf_arena.hpp"
#include "vyro/util/protobuf_json_printer.hpp"
#include "vyro/util/protobuf_json_reader.hpp"

namespace vyro::api {

namespace {

using read_outcome = vyro::util::protobuf::json_read_result::outcome;

// What packing a payload of `bytes` into the envelope adds: the Any, its
// type URL and the payload's binary form.
std::size_t packing_cost(std::size_t bytes) { return bytes + 512; }

}  // namespace

bool message_protocol_json::parse(const std::string& bytes, vyro::protocol::Message& message)
{
    return parse_frame(bytes, message) == parse_result::accepted;
}

message_protocol::parse_result message_protocol_json::parse_frame(const std::string& bytes,
                                                                  vyro::protocol::Message& message,
                                                                  vyro::util::memory_room* room)
{
    // The text ends at its first NUL, if any; read in place, not copied (a
    // frame may be tens of megabytes).
    const std::string_view text(bytes.data(), std::strlen(bytes.c_str()));

    const auto overflow = vyro::util::json_limits::nesting_overflow(text, max_json_depth);
    if (overflow != std::string::npos) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid json (nesting deeper than %d at offset %zu)\n",
                             max_json_depth, overflow);
        return parse_result::refused;
    }

    // Two reads of the same text: the envelope first, its "payload" member
    // only found; then, once the envelope's verb and path have named the
    // payload's template, that member alone. Neither builds a document of
    // the text; what each holds is asked of the room as it grows.
    vyro::util::protobuf::json_read_options envelope_options;
    envelope_options.ignore_unknown_fields = true;
    envelope_options.case_insensitive_enums = true;
    envelope_options.set_aside = "payload";
    const auto envelope = vyro::util::protobuf::read_json(text, message, envelope_options, room);
    if (envelope.result == read_outcome::no_room)
        return parse_result::no_room;
    if (envelope.result == read_outcome::refused) {
        if (envelope.malformed)
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid json (%s)\n", envelope.refusal.c_str());
        else
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid envelope (%s)\n", envelope.refusal.c_str());
        return parse_result::refused;
    }
    if (!validate(message)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid message\n");
        return parse_result::refused;
    }

    std::unique_ptr<google::protobuf::Message> found;
    if (may_have_payload_template(message))
        found.reset(vyro::util::singleton<vyro::router::router>::instance()->find_payload_template(message.verb(),
                                                                                                   message.path()));
    if (!found) {
        if (envelope.set_aside_found) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "unexpected payload\n");
            return may_have_payload_template(message) ? parse_result::refused : parse_result::refused_payload;
        }
        return parse_result::accepted;
    }
    if (!envelope.set_aside_found)
        return parse_result::accepted;

    // The payload is read on an arena: protobuf 3.21's generated map records
    // a new size before it makes the table, so a map whose table failed to
    // grow (when the payload is packed) crashes a heap message's destructor;
    // an arena's messages never walk their maps' tables.
    google::protobuf::Arena arena(vyro::util::protobuf::reading_arena_options());
    google::protobuf::Message* const payload = found->New(&arena);

    // The envelope stays while its payload is read: the room counts both.
    vyro::util::room_after after_envelope(room, envelope.peak_bytes);
    vyro::util::protobuf::json_read_options payload_options;
    payload_options.ignore_unknown_fields = true;
    payload_options.skip_type_member = true;
    payload_options.first_value_only = true;
    const auto read = vyro::util::protobuf::read_json(text.substr(envelope.set_aside_offset), *payload, payload_options,
                                                      &after_envelope);
    if (read.result == read_outcome::no_room)
        return parse_result::no_room;
    if (read.result == read_outcome::refused) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid payload for %s (%s)\n",
                             payload->GetDescriptor()->full_name().c_str(), read.refusal.c_str());
        return parse_result::refused;
    }
    // While it is packed: the envelope, the payload read (its arena; the
    // read's buffers are gone) and its packed form.
    if (room != nullptr &&
        !room->grow_to(envelope.peak_bytes + arena.SpaceAllocated() + packing_cost(payload->ByteSizeLong())))
        return parse_result::no_room;
    message.mutable_payload()->PackFrom(*payload);
    return parse_result::accepted;
}

std::string message_protocol_json::serialize(const vyro::protocol::Message& message)
{
    std::string bytes;
    serialize_frame(message, bytes);
    return bytes;
}

message_protocol::serialize_result message_protocol_json::serialize_frame(const vyro::protocol::Message& message,
                                                                          std::string& bytes,
                                                                          vyro::util::memory_room* room)
{
    // What `bytes` held is no part of what the room is asked for: dropped
    // first.
    std::string().swap(bytes);
    if (!validate(message)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid message\n");
        return serialize_result::refused;
    }
    // Written by reflection, not by the protobuf library's printer, which
    // ends the process when an allocation fails inside it; a failed
    // allocation here reaches the caller as std::bad_alloc (the connection
    // is closed for it), never as a refusal. The printer refuses a string
    // that is not UTF-8 and a payload that does not parse as its type itself,
    // as it comes to them, with what it unpacked counted.
    std::string text;
    const auto printed = vyro::util::protobuf::print_json(message, {true, true}, text, room);
    switch (printed.result) {
    case vyro::util::protobuf::json_print_result::outcome::written:
        break;
    case vyro::util::protobuf::json_print_result::outcome::no_room:
        return serialize_result::no_room;
    case vyro::util::protobuf::json_print_result::outcome::refused:
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "an answer that cannot be written (%s)\n",
                             printed.refusal.c_str());
        return serialize_result::refused;
    }
    bytes.swap(text);
    return serialize_result::written;
}

}  // namespace vyro::api
