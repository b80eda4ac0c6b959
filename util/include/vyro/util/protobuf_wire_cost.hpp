#pragma once
// What a message parsed from its binary form will hold, told from the bytes
// before they are parsed: one pass over the wire form, no allocation.
//
// Why: a binary text costs a parse far more than its size where it holds
// many small values (an empty sub-message is two bytes on the wire and a few
// hundred in memory, an element of a repeated fixed64 field one byte of
// varint and eight in memory), so a server that bounds what a client's frame
// may make it hold asks for this much before it parses.
//
// Counted as the JSON reader counts (vyro/util/protobuf_json_reader.hpp): a
// sub-message's object (its prototype's size) and block, a repeated field's
// slots at the moment they grow (three an element) and first array, a
// string's object and block, a map's entry as a node of its table (a parse
// fills a generated message's map itself, never the list reflection keeps),
// an unknown field's entry and bytes. Bytes that are no wire form are counted as far as they read (the
// parse refuses them); groups and nesting past 100 levels, which the parse
// refuses too, count as read so far.
//
// No state: any thread.

#include <cstddef>
#include <string_view>

#include <google/protobuf/message.h>

namespace vyro::util::protobuf {

// What parsing `wire` into a fresh message of `prototype`'s type adds to it,
// at most; `prototype`'s factory makes its sub-messages.
std::size_t parsed_cost(const google::protobuf::Message& prototype, std::string_view wire);

}  // namespace vyro::util::protobuf
