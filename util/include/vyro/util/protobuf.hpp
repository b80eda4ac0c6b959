#pragma once
// Schema messages to and from their protobuf JSON form.
//
// The functions work through a message's descriptor and need no knowledge of
// its type. JSON text is the proto3 JSON mapping as the protobuf library
// writes and reads it: lowerCamelCase member names, enums by name, 64-bit
// integers as strings, a packed `google.protobuf.Any` with its "@type".
//
// None of them logs, keeps state or takes a lock: they may run on any thread
// at once, each on its own message.
//
// Text forms of saved state, built from these functions:
// - key-sorted, two-space form: `to_json(message, true).dump(2)` (the general
//   JSON library keeps object keys sorted byte-wise);
// - protobuf printer form: `to_string(message, true, true)`: schema field
//   order, one space of indentation per level, a line break at the end.

#include <string>

#include <boost/filesystem/path.hpp>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace vyro::util::protobuf {

// The message as JSON text. `print_defaults` also writes every singular
// scalar, string and enum field at its default and every repeated field and
// map (empty ones as [] and {}); an absent sub-message and an unset oneof
// member are still left out. `indent` breaks the text into lines, one space of
// indentation per level.
//
// Returns an empty string on failure: the library refused the message (an
// Any whose type is not registered, for instance), threw, a string field of
// the message (sub-messages, maps and packed Any payloads included) is not
// valid UTF-8, or a packed Any lies inside more than seven others (checked
// before anything is printed). The library's printer would silently drop such bytes, and a
// saved file must never hold a text other than the record.
std::string to_string(const google::protobuf::Message& message, bool print_defaults, bool indent);

// `to_string(message, print_defaults, false)` parsed by the general JSON
// library, whose objects keep their keys in byte-wise sorted order. When
// `to_string` fails the empty text is not JSON: nlohmann::json::parse_error
// reaches the caller.
nlohmann::json to_json(const google::protobuf::Message& message, bool print_defaults);

// Exactly `to_json`: the keys are the lowerCamelCase JSON names as well.
nlohmann::json to_json_snake_case(const google::protobuf::Message& message, bool print_defaults);

// Parses JSON text into `proto_message`, replacing its content on success.
// `ignore_unknown_fields` skips members the schema does not know (and enum
// names it lacks); `case_insensitive_enums` matches enum names in any case.
// When `status` is not null it receives the library's status. Returns whether
// the text was parsed. `proto_message` must not be null: a null pointer stops
// the program with "proto_message".
bool proto_from_json_string(const std::string& json, google::protobuf::Message* proto_message,
                            bool ignore_unknown_fields, bool case_insensitive_enums,
                            google::protobuf::util::Status* status = nullptr);

// Reads the whole file (`vyro::util::platform::bin_read`, which logs its own
// warning when the file cannot be read) and parses it as
// `proto_from_json_string` does. A missing, unreadable, non-regular or empty
// file gives false without touching the message or the status.
bool proto_from_json_file(const boost::filesystem::path& file, google::protobuf::Message* proto_message,
                          bool ignore_unknown_fields, bool case_insensitive_enums,
                          google::protobuf::util::Status* status = nullptr);

// Whether every string field of the message is valid UTF-8: sub-messages,
// map entries and the payload of a packed Any included. An Any whose type URL
// is not "type.googleapis.com/" and a registered type, or whose payload does
// not parse, counts as invalid (its text would not read back); an empty Any
// is valid. Bytes fields and
// unknown fields are not looked at. Payloads are unpacked at most eight Any
// deep: a message with an Any deeper than that is invalid, so the cost stays
// linear in the message's size whatever it holds.
bool has_valid_utf8(const google::protobuf::Message& message);

// The message's binary form written deterministically (maps sorted by key),
// so that two messages' bytes can be compared.
std::string deterministic_bytes(const google::protobuf::Message& message);

}  // namespace vyro::util::protobuf
