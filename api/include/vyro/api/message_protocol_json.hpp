#pragma once
// The JSON codec of the local API.
//
// A frame is read as a stream of tokens straight into the envelope, and the
// payload into its template (vyro/util/protobuf_json_reader.hpp): twice over
// the same text, the envelope first with its "payload" member only found,
// then that member alone once the envelope's verb and path have named the
// template. No document of the text is built, and what each read holds is
// asked of the parse's room as it grows. Answers are written by reflection
// (protobuf_json_printer.hpp). Never through the protobuf library's own
// JSON reader or printer, nor a parsed nlohmann document: those end the
// process when an allocation fails inside them. Here a failed allocation
// comes out as std::bad_alloc, which the server answers by closing that one
// connection (1011), never as a refusal of a valid text.

#include <string>

#include "vyro/api/message_protocol.hpp"

namespace vyro::api {

// Text frames holding the envelope's JSON form. The frame ends at its first
// NUL byte. parse bounds the text's nesting (max_json_depth) before it
// reads it; it skips an "@type" member of the payload (the template decides
// the type), skips members the envelope or payload type do not know, and
// reads the envelope's enums in any letter case; a payload of a well-known
// type is read in that type's JSON form. Refusals are logged at level 1
// under "api", quoting a few dozen bytes of the text at most. serialize writes every scalar field of the envelope, one member per
// line, one space of indentation per level; it refuses (and logs) an envelope
// that fails validate, or that the printer cannot write (a string that is not
// UTF-8, a payload that does not parse as its type ...). serialize_frame asks
// its room for what the printer holds as it writes: the text as it grows,
// and the payload unpacked to be written (an echoed payload of many empty
// sub-messages makes a text of hundreds of times its binary size).
class message_protocol_json : public message_protocol {
public:
    static constexpr int max_json_depth = 64;

    bool parse(const std::string& bytes, vyro::protocol::Message& message) override;
    parse_result parse_frame(const std::string& bytes, vyro::protocol::Message& message,
                             vyro::util::memory_room* room = nullptr) override;
    std::string serialize(const vyro::protocol::Message& message) override;
    serialize_result serialize_frame(const vyro::protocol::Message& message, std::string& bytes,
                                     vyro::util::memory_room* room = nullptr) override;
    bool is_text() override { return true; }
    bool is_binary() override { return false; }
};

}  // namespace vyro::api
