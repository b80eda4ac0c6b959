// Any bytes read by the streaming JSON reader into the types a client's
// text reaches, under a room whose limit the input picks; and any bytes
// costed as the binary form of those types before they are parsed.
//
// Byte 0, low three bits: what the rest is.
//   0  an API frame: the envelope (vyro.protocol.Message) read with its
//      "payload" set aside, then that member alone into a template, as the
//      JSON codec reads it (bits 3-4: Integrations, Install, Struct, Any)
//   1  JSON of a google.protobuf.Struct
//   2  JSON of a google.protobuf.Any
//   3  JSON of vyro.protocol.integrations.Integrations (repeated
//      sub-messages, maps of messages, oneofs, enums)
//   4  JSON of vyro.protocol.integrations.Install (a map of strings)
//   5-7 the binary form of an envelope, of Integrations, of (bits 3-4)
//      Install, Struct, Any or Integrations' ConfigOption (a tree)
// Bit 5: unknown members skipped; bit 6: enums in any case (the envelope
// takes the API's options whatever they say).
// Byte 1: the room: 0 none, else it grants up to this many times 4 KiB.
//
// Besides crashes and hangs: a refusal is under 1 KiB; a refused read or one
// the room stopped leaves the message as it was (filled before); what reads
// prints with our printer and reads back to the same message, or is refused
// by the printer only where its header says it refuses what the library
// reads (nesting past the library's printing depth, a FieldMask path that
// would not read back). A binary form that parses was told to cost at least
// a few bytes for each sub-message and unknown field the parse made.
//
// Seeds (corpus/protobuf_json_reader/): hand-written texts of each mode, the
// room bytes varied: API frames with each template (a map key given twice,
// nested config options, a Struct, an Any of a product type and of a Duration,
// a payload with "@type" first), texts of every well-known form inside an
// Any, a Struct of every JSON kind, malformed and refused texts; and binary
// forms written by protoc --encode from hand-written text forms.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wrappers.pb.h>

#include "protobuf_compare.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"
#include "vyro/util/protobuf_json_printer.hpp"
#include "vyro/util/protobuf_json_reader.hpp"
#include "vyro/util/protobuf_wire_cost.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
namespace integrations = vyro::protocol::integrations;
using outcome = pb::json_read_result::outcome;

void check(bool condition, const char* what, const std::string& detail = {})
{
    if (!condition) {
        std::fprintf(stderr, "protobuf_json_reader: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
        std::abort();
    }
}

using vyro::util::testing::deterministic_bytes;

class limited_room final : public vyro::util::memory_room {
public:
    explicit limited_room(std::size_t limit) : m_limit(limit) {}
    bool grow_to(std::size_t bytes) override
    {
        if (bytes > m_limit) {
            m_refused = true;
            return false;
        }
        return true;
    }
    bool refused() const { return m_refused; }

private:
    const std::size_t m_limit;
    bool m_refused = false;
};

// What each type holds before a read, so that a read that changed it shows.
void fill(gp::Message& message)
{
    const std::string& name = message.GetDescriptor()->full_name();
    std::string text;
    if (name == "vyro.protocol.Message")
        text = R"({"msgId":"before","verb":"SET","path":"/before",)"
               R"("payload":{"@type":"type.googleapis.com/google.protobuf.Int32Value","value":5}})";
    else if (name == "google.protobuf.Struct")
        text = R"({"before":[1,{"x":"y"}]})";
    else if (name == "google.protobuf.Any")
        text = R"({"@type":"type.googleapis.com/google.protobuf.StringValue","value":"before"})";
    else if (name == "vyro.protocol.integrations.Integrations")
        text = R"({"integrations":[{"name":"before","individualApplicationPreferences":{"a":{"enabled":true}}}]})";
    else
        text = R"({"guid":"before","customTags":{"k":"v"}})";
    const pb::json_read_result filled = pb::read_json(text, message, {});
    check(filled.ok(), "the filling text does not read", filled.refusal + " in " + text);
}

// Reads `text` into `message` (filled first) and checks what the read gives.
pb::json_read_result read_and_check(std::string_view text, gp::Message& message, const pb::json_read_options& options,
                                    vyro::util::memory_room* room, const limited_room* limit)
{
    fill(message);
    const std::string before = deterministic_bytes(message);
    const pb::json_read_result result = pb::read_json(text, message, options, room);
    switch (result.result) {
    case outcome::refused:
        check(!result.refusal.empty(), "a refusal without a reason");
        check(result.refusal.size() < 1024, "a refusal of 1 KiB or more", result.refusal.substr(0, 200));
        check(deterministic_bytes(message) == before, "a refused read changed the message", result.refusal);
        return result;
    case outcome::no_room:
        check(limit != nullptr && limit->refused(), "out of room where the room never said no");
        check(deterministic_bytes(message) == before, "a read out of room changed the message");
        return result;
    case outcome::read:
        break;
    }
    std::string printed;
    const std::string refusal = pb::print_json(message, {}, printed);
    if (!refusal.empty()) {
        // Where the printer refuses what the library's reader takes: nesting
        // deeper than the library prints, and a FieldMask path the library
        // would write as another (protobuf_json_printer.hpp).
        check(refusal.find("nested more than") != std::string::npos ||
                  refusal.find("an Any inside more than") != std::string::npos ||
                  refusal.find("which would not read back as itself") != std::string::npos,
              "what reads does not print", refusal);
        return result;
    }
    // Read back as itself: the caller's type, its "@type" a member again,
    // and the whole text.
    pb::json_read_options again_options;
    again_options.case_insensitive_enums = options.case_insensitive_enums;
    std::unique_ptr<gp::Message> again(message.New());
    const pb::json_read_result read_again = pb::read_json(printed, *again, again_options);
    check(read_again.ok(), "what printed does not read back", read_again.refusal + " in " + printed.substr(0, 500));
    check(vyro::util::testing::same_message(message, *again), "what printed reads back different", printed);
    return result;
}

// A message's sub-messages and unknown fields, all through its tree.
std::size_t parsed_parts(const gp::Message& message);

std::size_t unknown_parts(const gp::UnknownFieldSet& fields)
{
    std::size_t parts = static_cast<std::size_t>(fields.field_count());
    for (int i = 0; i < fields.field_count(); ++i)
        if (fields.field(i).type() == gp::UnknownField::TYPE_GROUP)
            parts += unknown_parts(fields.field(i).group());
    return parts;
}

std::size_t parsed_parts(const gp::Message& message)
{
    const gp::Reflection& r = *message.GetReflection();
    std::size_t parts = unknown_parts(r.GetUnknownFields(message));
    const gp::Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
        const gp::FieldDescriptor* field = type.field(i);
        if (field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            for (int k = 0; k < r.FieldSize(message, field); ++k)
                parts += 1 + parsed_parts(r.GetRepeatedMessage(message, field, k));
        } else if (r.HasField(message, field)) {
            parts += 1 + parsed_parts(r.GetMessage(message, field));
        }
    }
    return parts;
}

// The fewest bytes a sub-message or an unknown field takes once parsed.
constexpr std::size_t least_part = 16;

void cost_and_parse(const gp::Message& prototype, const std::string& bytes)
{
    const std::size_t cost = pb::parsed_cost(prototype, bytes);
    std::unique_ptr<gp::Message> parsed(prototype.New());
    if (!parsed->ParseFromString(bytes))
        return;
    const std::size_t parts = parsed_parts(*parsed);
    check(cost >= parts * least_part, "a binary form told to cost less than it parses to",
          std::to_string(cost) + " bytes told, " + std::to_string(parts) + " sub-messages and unknown fields");
}

}  // namespace

// The well-known types an Any may name: protobuf is linked from its static
// archive, and the generated pool knows a type only when its code is linked.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Not UTF-8 where a string goes: the binary parse logs each one.
    gp::SetLogHandler(nullptr);
    for (const gp::Descriptor* type :
         {gp::Duration::descriptor(), gp::Timestamp::descriptor(), gp::FieldMask::descriptor(), gp::Empty::descriptor(),
          gp::DoubleValue::descriptor(), gp::FloatValue::descriptor(), gp::Int64Value::descriptor(),
          gp::UInt64Value::descriptor(), gp::Int32Value::descriptor(), gp::UInt32Value::descriptor(),
          gp::BoolValue::descriptor(), gp::StringValue::descriptor(), gp::BytesValue::descriptor(),
          gp::Struct::descriptor(), gp::Any::descriptor()})
        check(type != nullptr, "a well-known type without a descriptor");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned mode = data[0] & 7;
    const unsigned variant = (data[0] >> 3) & 3;
    pb::json_read_options options;
    options.ignore_unknown_fields = (data[0] & 0x20) != 0;
    options.case_insensitive_enums = (data[0] & 0x40) != 0;
    std::unique_ptr<limited_room> limit;
    if (data[1] != 0)
        limit = std::make_unique<limited_room>(static_cast<std::size_t>(data[1]) * 4096);
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    switch (mode) {
    case 0: {
        // As the API's JSON codec reads a frame.
        pb::json_read_options envelope_options;
        envelope_options.ignore_unknown_fields = true;
        envelope_options.case_insensitive_enums = true;
        envelope_options.set_aside = "payload";
        vyro::protocol::Message envelope;
        const auto read = read_and_check(input, envelope, envelope_options, limit.get(), limit.get());
        if (!read.ok() || !read.set_aside_found)
            return 0;
        check(read.set_aside_offset < input.size(), "the payload found past the text's end");
        std::unique_ptr<gp::Message> payload;
        switch (variant) {
        case 0:
            payload = std::make_unique<integrations::Integrations>();
            break;
        case 1:
            payload = std::make_unique<integrations::Install>();
            break;
        case 2:
            payload = std::make_unique<gp::Struct>();
            break;
        default:
            payload = std::make_unique<gp::Any>();
            break;
        }
        pb::json_read_options payload_options;
        payload_options.ignore_unknown_fields = true;
        payload_options.skip_type_member = true;
        payload_options.first_value_only = true;
        vyro::util::room_after after_envelope(limit.get(), read.peak_bytes);
        read_and_check(std::string_view(input).substr(read.set_aside_offset), *payload, payload_options,
                       limit ? &after_envelope : nullptr, limit.get());
        return 0;
    }
    case 1: {
        gp::Struct message;
        read_and_check(input, message, options, limit.get(), limit.get());
        return 0;
    }
    case 2: {
        gp::Any message;
        read_and_check(input, message, options, limit.get(), limit.get());
        return 0;
    }
    case 3: {
        integrations::Integrations message;
        read_and_check(input, message, options, limit.get(), limit.get());
        return 0;
    }
    case 4: {
        integrations::Install message;
        read_and_check(input, message, options, limit.get(), limit.get());
        return 0;
    }
    case 5:
        cost_and_parse(vyro::protocol::Message::default_instance(), input);
        return 0;
    case 6:
        cost_and_parse(integrations::Integrations::default_instance(), input);
        return 0;
    default:
        switch (variant) {
        case 0:
            cost_and_parse(integrations::Install::default_instance(), input);
            break;
        case 1:
            cost_and_parse(gp::Struct::default_instance(), input);
            break;
        case 2:
            cost_and_parse(gp::Any::default_instance(), input);
            break;
        default:
            cost_and_parse(integrations::Integration_ConfigOption::default_instance(), input);
            break;
        }
        return 0;
    }
}
