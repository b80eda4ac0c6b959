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
// map (empty ones as [] and {}), in schema order; without, the fields set, in
// field number order. `indent`: one member per line, one space per level, a
// line break at the end.
//
// A packed google.protobuf.Any is written with its "@type" first, its payload
// resolved in the message's own descriptor pool. What it does not write
// (never in this product's schemas) is refused, never guessed: the other
// well-known types (google.protobuf.*: Timestamp, Struct, the wrappers ...),
// an Any inside an Any's payload, an Any whose type is not
// "type.googleapis.com/" and a type of the pool, or whose payload does not
// parse; and proto2 groups and extensions.
//
// No state, no lock: any thread, each call on its own message.

#include <string>

#include <google/protobuf/message.h>

namespace vyro::util::protobuf {

struct json_print_options {
    bool print_defaults = false;
    bool indent = false;
};

// Appends nothing and returns why the message cannot be written, or writes it
// to `text` (replacing what it held) and returns an empty text. Throws
// std::bad_alloc, and only that, when memory runs out.
std::string print_json(const google::protobuf::Message& message, const json_print_options& options, std::string& text);

}  // namespace vyro::util::protobuf
