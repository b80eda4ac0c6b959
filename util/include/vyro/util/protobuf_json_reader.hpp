#pragma once
// A schema message read from an already parsed JSON document, field by field
// through the message's reflection.
//
// Why not the protobuf library's own JSON reader: under an allocation failure
// it unwinds through stream writers whose destructors fail a check and throw,
// so the process ends whatever the caller catches. This reader holds nothing
// but the document and the message it fills: a failed allocation is a
// std::bad_alloc thrown to the caller, the message left whole.
//
// What it takes is what `JsonStringToMessage` takes from the document's
// `dump()` text (the proto3 JSON mapping): members by their lowerCamelCase
// JSON name or their schema name; 64-bit integers as numbers or decimal
// strings, every integer as a string too, a number with a fractional part
// only when it is whole; floats and doubles as numbers or strings ("NaN",
// "Infinity", "-Infinity"); booleans as true/false or the words the library
// reads; enums by name (in any case when asked), by number, or by number as a
// string; bytes in standard or URL-safe base64; maps as objects; null as a
// member left out. It refuses what the library refuses, with a text naming
// the member.
//
// Types it does not read (never in a payload of this product's schemas): the
// well-known types (google.protobuf.*: Any, Timestamp, Struct, the wrappers
// ...), maps whose keys are not strings, and proto2 groups and extensions. A
// document with a member of such a type (null included) is refused, never
// guessed; a type that only declares one is read as long as the document
// leaves it out (the envelope's Any payload, read on its own). Past the
// library, it also refuses arrays nested in arrays more than 1,000 deep,
// which it would otherwise follow by recursion.
//
// No state, no lock: any thread, each call on its own message.

#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace vyro::util::protobuf {

struct json_read_options {
    // Members the type does not know, and enum names it lacks, are skipped.
    bool ignore_unknown_fields = false;
    // Enum names match in any letter case ('-' read as '_').
    bool case_insensitive_enums = false;
};

// Reads `document` into `message`, replacing its content, and returns an
// empty text; or leaves `message` as it was and returns why the document was
// refused (never empty). Throws std::bad_alloc, and only that, when memory
// runs out, `message` then as it was too.
std::string read_json(const nlohmann::json& document, google::protobuf::Message& message,
                      const json_read_options& options);

}  // namespace vyro::util::protobuf
