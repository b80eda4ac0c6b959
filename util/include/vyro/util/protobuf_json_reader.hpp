#pragma once
// A schema message read from JSON text as a stream of tokens, straight into
// the message through its reflection: no document of the text is built.
//
// Why not the protobuf library's own JSON reader: under an allocation failure
// it unwinds through stream writers whose destructors fail a check and throw,
// so the process ends whatever the caller catches. Why no parsed document
// (nlohmann/json): it costs up to 27 times its text and its destructor ends
// the process when memory is short. This reader holds the message it fills,
// one token at a time and a stack as deep as the text's nesting: all of it
// counted (memory_room) as it grows.
//
// What it takes is what `JsonStringToMessage` takes from the text a strict
// JSON reader would write out again (the proto3 JSON mapping): members by
// their lowerCamelCase JSON name or their schema name; 64-bit integers as
// numbers or decimal strings, every integer as a string too, a number with a
// fractional part only when it is whole; floats and doubles as numbers or
// strings ("NaN", "Infinity", "-Infinity"); booleans as true/false or the
// words the library reads; enums by name (in any case when asked), by
// number, or by number as a string; bytes in standard or URL-safe base64;
// maps as objects; null as a member left out; and the well-known types in
// their own JSON forms (Timestamp, Duration and FieldMask as strings, the
// wrappers as their value, Struct, Value and ListValue as any JSON, Any as
// an object naming its type in "@type", a well-known type's form in
// "value"). It refuses what the library refuses, with a text naming the
// member.
//
// Where the text's order shows through (the library reads a re-written text
// whose members are unique and sorted): a member given twice counts once,
// the last one (a message member is not merged); the rest is read in the
// text's order. A member named "" is skipped when unknown members are (the
// library refuses it at the top and, nested, writes a corrupt field).
//
// Bounds past the library's: objects nest at most 100 deep, arrays in arrays
// at most 1,000 (the library's parser recurses; this reader does not, but
// keeps them), an Any inside an Any's payload at most 8 deep (each level is
// looked over once more for its "@type"), and members not read (unknown
// ones) count their nesting too.
//
// Refusals name the datum, never the client's whole text: a value or a key
// is quoted to its first 61 bytes, a member path to 8 levels, a syntax error
// by its byte offset. A refused or failed read leaves the message as it was.
//
// No state, no lock: any thread, each call on its own message.

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "vyro/util/memory_room.hpp"

namespace vyro::util::protobuf {

struct json_read_options {
    // Members the type does not know, and enum names it lacks, are skipped.
    bool ignore_unknown_fields = false;
    // Enum names match in any letter case ('-' read as '_').
    bool case_insensitive_enums = false;
    // A member of the top-level object that is not read but found: where
    // its value starts (the last one's, when given twice) is the result's
    // `set_aside_offset`. Empty: none.
    std::string_view set_aside;
    // A member "@type" of the top-level object is skipped unread (the
    // caller has decided the type).
    bool skip_type_member = false;
    // The text's first value is read and what follows it is left unread
    // (a member's value found with `set_aside`, read where it starts).
    bool first_value_only = false;
};

// What a read holds is counted and asked of a util::memory_room as it grows:
// its own buffers and what it adds to the message (never less than it holds;
// about its text's size for a text of long strings, and up to some hundred
// times for one of many small sub-messages).

struct json_read_result {
    enum class outcome {
        read,     // the message holds what the text gives
        refused,  // the text is refused: `refusal` says why; the message is as it was
        no_room,  // the room said no: the message is as it was
    };
    outcome result = outcome::read;
    std::string refusal;
    // refused: the text is no JSON (or holds a number past a double's
    // range), whatever the message's type.
    bool malformed = false;
    // The most the read held at once (read), or what it held when it stopped
    // (no_room), and how far into the text it had read then.
    std::size_t peak_bytes = 0;
    std::size_t offset = 0;
    // json_read_options::set_aside: whether the member was found, and the
    // offset in `text` where its value starts.
    bool set_aside_found = false;
    std::size_t set_aside_offset = 0;

    bool ok() const { return result == outcome::read; }
};

// Reads `text` (up to its first NUL byte) into `message`, replacing its
// content. `room` null: no bound. Throws std::bad_alloc, and only that, when
// memory runs out: `message` is then as it was.
json_read_result read_json(std::string_view text, google::protobuf::Message& message, const json_read_options& options,
                           vyro::util::memory_room* room = nullptr);

// Builds every type of the generated pool now, once a process: its
// descriptor and the prototypes this reader and the JSON printer make of it
// for an Any's payload. Each is otherwise built the first time a text names
// the type, partly by protobuf code that does not survive a failed
// allocation; a process that reads outside texts under a memory limit calls
// this as it starts. Throws std::bad_alloc.
void prepare_generated_types();

}  // namespace vyro::util::protobuf
