#pragma once
// A schema message written as JSON text, field by field through the
// message's reflection.
//
// Why not the protobuf library's own printer: under an allocation failure it
// unwinds through a stream whose destructor writes again (and may fail a
// check and throw), so the process ends whatever the caller catches. This
// printer appends to one std::string: a failed allocation is a
// std::bad_alloc thrown to the caller, nothing else touched.
//
// The text is byte for byte what `MessageToJsonString` writes with the same
// options (lowerCamelCase names, enums by name, 64-bit integers as strings,
// the library's escapes and number forms): with `print_defaults`, every
// singular scalar, string and enum at its default, every repeated field and
// map (empty ones as [] and {}); without, the fields set, in field number
// order. With `print_defaults` the order is the library's: in schema order
// the fields outside oneofs and the messages set that are written as
// objects, then in field number order the oneof members that are not
// messages and the messages written as a string, number, null or array.
// `indent`: one member per line, one space per level, and a line break
// after a top-level object or array.
//
// The well-known types (google.protobuf.*) are written in their own forms
// wherever they are (the message itself, a field, an element, a map's
// value, an Any's payload): Timestamp and Duration as their RFC 3339 and
// "1.5s" texts and FieldMask as its paths in lowerCamelCase joined by ','
// (protobuf_json_well_known.hpp), Struct, ListValue and Value as the JSON
// they hold, the wrappers as their value, Empty as {}, NullValue as null (as
// "NULL_VALUE" where it is a field left at its default and defaults are
// written, as the library writes it). A packed google.protobuf.Any is
// written with its "@type" first, its payload resolved in the message's own
// descriptor pool: a payload of a well-known type as the member "value" (an
// Any's payload inside it without defaults, as the library writes it), any
// other as its members; an empty payload as the "@type" alone.
//
// Refused, never guessed, where the library refuses: a Timestamp outside
// 0001-01-01 to 9999-12-31 or nanos outside 0 to 999,999,999; a Duration
// past 10,000 years or 999,999,999 nanos, or of seconds below and nanos
// above zero; messages nested more than 65 deep (the top-level message and
// each Any's payload at 1); an Any whose type is not "type.googleapis.com/"
// and a type of the pool; proto2 groups and extensions. Refused where the
// library writes a text that does not stand for the message: a string that
// is not UTF-8 (it drops bytes); a Duration of seconds above and nanos below
// zero (it writes another value); a FieldMask path that would not read back
// as itself; a Value with no kind (it leaves the member or element out, or
// writes nothing); a Value of NaN or infinity (a string); an Any with a
// payload that does not parse as its type (it writes what it could read), of
// a type the pool lacks, or with a payload and no type. And, past the
// library, which writes any number of them: an Any with a type inside the
// payloads of 7 others (each payload is parsed anew, beyond the wire's own
// depth limit: this bounds the recursion).
//
// Where the library writes wrong members with `print_defaults` and the
// right text without, this text is the right one: a top-level FloatValue at
// 0 (it writes false), an Any of a FieldMask or a ListValue (it adds
// "paths":[] or "values":[]), a top-level ListValue's objects (it adds
// "values":[] to each).
//
// An Any's payload is written as the message it parses to, its maps in the
// payload's order; the library renders the bytes as they come, so a payload
// as no serializer writes it (a proto3 field at its default written out, a
// field twice, unknown fields) may be written otherwise there.
//
// Any thread, each call on its own message; nothing kept but the types of
// Any payloads, built once per process (protobuf_any_payload.hpp).
// Like any use of protobuf's generated pool, the first use of a type's
// descriptor sets it up lazily, which protobuf does not make safe against a
// failed allocation: a process under a memory limit uses them before.

#include <cstddef>
#include <string>

#include <google/protobuf/message.h>

#include "vyro/util/memory_room.hpp"

namespace vyro::util::protobuf {

struct json_print_options {
    bool print_defaults = false;
    bool indent = false;
};

// What a print holds is counted and asked of a util::memory_room before it
// is taken, in steps of a quarter of it (64 KiB at least), so that a long
// print asks a few dozen times: its text's block (while the block grows,
// the old one and the next side by side), each Any's payload parsed to be
// written (told from its bytes before it is parsed: an empty sub-message is
// two bytes there and hundreds in memory; given back once it is written),
// and a message of the caller's holding a map, copied (below) while it is
// written. Besides those, a few KiB at most; and, once a process for each
// payload type, its prototypes (protobuf_any_payload.hpp: a type of another
// pool than the generated one, each time), which a process under a memory
// limit sets up before, as it sets up the types' descriptors.
//
// A map is written through reflection's list of its entries. A message
// this printer parsed (an Any's payload) holds that list; a message of the
// caller's may hold its map as a table only, and reflection would build the
// list in it, a second copy of the map kept in the caller's message,
// uncounted: so a message of the caller's that holds a map with entries is
// written from a copy of it parsed from its binary form, its maps in the
// order that form lists them (the library writes them in that order too).
// A message whose binary form does not read back (a string that is not
// UTF-8, nesting past the parser's 100 levels) is refused there, as it is
// where the printer comes to the string or the 66th level.

struct json_print_result {
    enum class outcome {
        written,  // `text` holds the message's JSON
        refused,  // the message cannot be written: `refusal` says why (its
                  // datum quoted 64 bytes at most); `text` as it was
        no_room,  // the room said no: `text` as it was
    };
    outcome result = outcome::written;
    std::string refusal;
    // The most the print held at once (written, refused), or what it held
    // when the room said no (no_room).
    std::size_t peak_bytes = 0;

    bool ok() const { return result == outcome::written; }
};

// Writes `message` to `text` (replacing what it held) or leaves `text` as
// it was and says why. What it holds is asked of `room` first (null: no
// bound). Throws std::bad_alloc, and only that, when memory runs out, or
// what `room` throws; `text` then as it was.
json_print_result print_json(const google::protobuf::Message& message, const json_print_options& options,
                             std::string& text, vyro::util::memory_room* room);

// Appends nothing and returns why the message cannot be written, or writes it
// to `text` (replacing what it held) and returns an empty text. Throws
// std::bad_alloc, and only that, when memory runs out, `text` then as it was.
std::string print_json(const google::protobuf::Message& message, const json_print_options& options, std::string& text);

}  // namespace vyro::util::protobuf
