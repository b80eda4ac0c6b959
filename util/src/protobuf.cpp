#include "vyro/util/protobuf.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "vyro/kit/names.hpp"
#include "vyro/util/platform_portable.hpp"

namespace vyro::util::protobuf {

namespace {

namespace gp = google::protobuf;

// A packed Any holds its payload as bytes, so the binary parser's depth limit
// starts again inside every payload: Any in Any thousands deep parses and
// prints with one copy and one level of recursion per Any. Refused beyond
// this many.
constexpr int max_any_depth = 8;

bool valid_within(const gp::Message& message, int any_depth);

bool any_payload_valid(const gp::Message& any, int any_depth)
{
    const gp::Descriptor* descriptor = any.GetDescriptor();
    const gp::Reflection* reflection = any.GetReflection();
    const gp::FieldDescriptor* type_url_field = descriptor->FindFieldByNumber(1);
    const gp::FieldDescriptor* value_field = descriptor->FindFieldByNumber(2);
    if (type_url_field == nullptr || value_field == nullptr)
        return true;
    const std::string type_url = reflection->GetString(any, type_url_field);
    // Only the empty Any has no type.
    if (type_url.empty())
        return reflection->GetString(any, value_field).empty();
    // The JSON reader takes this prefix only: with another one, or with a
    // type that is not registered (which the printer refuses at the top but
    // prints inside another Any), the text would not read back.
    // No destructor: router workers may still check answers while the
    // process's exit handlers run.
    constexpr std::string_view prefix = "type.googleapis.com/";
    if (std::string_view(type_url).substr(0, prefix.size()) != prefix)
        return false;
    const gp::Descriptor* payload_type =
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName(type_url.substr(prefix.size()));
    if (payload_type == nullptr)
        return false;
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(payload_type);
    if (prototype == nullptr)
        return false;
    std::unique_ptr<gp::Message> payload(prototype->New());
    // The binary parser rejects invalid UTF-8 in string fields itself.
    if (!payload->ParsePartialFromString(reflection->GetString(any, value_field)))
        return false;
    return valid_within(*payload, any_depth);
}

// `any_depth`: how many packed Any hold this message.
bool valid_within(const gp::Message& message, int any_depth)
{
    const gp::Descriptor* descriptor = message.GetDescriptor();
    const gp::Reflection* reflection = message.GetReflection();
    if (descriptor->full_name() == gp::Any::descriptor()->full_name() &&
        (any_depth >= max_any_depth || !any_payload_valid(message, any_depth + 1)))
        return false;

    std::vector<const gp::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const gp::FieldDescriptor* field : fields) {
        if (field->type() == gp::FieldDescriptor::TYPE_STRING) {
            if (field->is_repeated()) {
                int count = reflection->FieldSize(message, field);
                for (int i = 0; i < count; ++i)
                    if (!vyro::kit::is_valid_utf8(reflection->GetRepeatedString(message, field, i)))
                        return false;
            } else if (!vyro::kit::is_valid_utf8(reflection->GetString(message, field))) {
                return false;
            }
        } else if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                int count = reflection->FieldSize(message, field);
                for (int i = 0; i < count; ++i)
                    if (!valid_within(reflection->GetRepeatedMessage(message, field, i), any_depth))
                        return false;
            } else if (!valid_within(reflection->GetMessage(message, field), any_depth)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool has_valid_utf8(const gp::Message& message) { return valid_within(message, 0); }

std::string deterministic_bytes(const gp::Message& message)
{
    std::string bytes;
    gp::io::StringOutputStream out(&bytes);
    {
        gp::io::CodedOutputStream coded(&out);
        coded.SetSerializationDeterministic(true);
        message.SerializeToCodedStream(&coded);
    }
    return bytes;
}

std::string to_string(const gp::Message& message, bool print_defaults, bool indent)
{
    try {
        if (!has_valid_utf8(message))
            return {};
        gp::util::JsonPrintOptions options;
        options.add_whitespace = indent;
        options.always_print_primitive_fields = print_defaults;
        options.always_print_enums_as_ints = false;
        options.preserve_proto_field_names = false;
        std::string text;
        if (!gp::util::MessageToJsonString(message, &text, options).ok())
            return {};
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

nlohmann::json to_json(const gp::Message& message, bool print_defaults)
{
    return nlohmann::json::parse(to_string(message, print_defaults, false));
}

nlohmann::json to_json_snake_case(const gp::Message& message, bool print_defaults)
{
    return to_json(message, print_defaults);
}

bool proto_from_json_string(const std::string& json, gp::Message* proto_message, bool ignore_unknown_fields,
                            bool case_insensitive_enums, gp::util::Status* status)
{
    if (proto_message == nullptr) {
        std::fputs("assertion failed: proto_message\n", stderr);
        std::abort();
    }
    gp::util::JsonParseOptions options;
    options.ignore_unknown_fields = ignore_unknown_fields;
    options.case_insensitive_enum_parsing = case_insensitive_enums;
    gp::util::Status result;
    try {
        result = gp::util::JsonStringToMessage(json, proto_message, options);
    } catch (const std::exception& e) {
        // The JSON reader reports some malformed documents through an internal
        // check that throws (a well-known type inside an Any followed by more
        // fields): outside input must give an error, never end the process.
        result = gp::util::Status(gp::util::StatusCode::kInvalidArgument, e.what());
        proto_message->Clear();
    }
    if (status != nullptr)
        *status = result;
    return result.ok();
}

bool proto_from_json_file(const boost::filesystem::path& file, gp::Message* proto_message, bool ignore_unknown_fields,
                          bool case_insensitive_enums, gp::util::Status* status)
{
    if (proto_message == nullptr) {
        std::fputs("assertion failed: proto_message\n", stderr);
        std::abort();
    }
    std::string content = platform::bin_read(file);
    if (content.empty())
        return false;
    return proto_from_json_string(content, proto_message, ignore_unknown_fields, case_insensitive_enums, status);
}

}  // namespace vyro::util::protobuf
