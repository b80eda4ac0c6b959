#pragma once
// The JSON codec of the local API.
//
// The envelope and its payload are read from the parsed document, and
// answers written, by reflection (vyro/util/protobuf_json_reader.hpp,
// protobuf_json_printer.hpp), never through the protobuf library's own JSON
// reader or printer: those end the process when an allocation fails inside
// them. Here a failed allocation comes out as std::bad_alloc, which the
// server answers by closing that one connection (1011), never as a refusal
// of a valid text.

#include <string>

#include "vyro/api/message_protocol.hpp"

namespace vyro::api {

// Text frames holding the envelope's JSON form. The frame ends at its first NUL byte. parse bounds the
// document's nesting (max_json_depth) before any JSON library sees it; it
// drops an "@type" member of the payload (the template decides the type),
// skips members the envelope or payload type do not know, and reads the
// envelope's enums in any letter case. Refusals are logged at level 1 under
// "api". serialize writes every scalar field of the envelope, one member per
// line, one space of indentation per level; it refuses (and logs) an envelope
// that fails validate.
class message_protocol_json : public message_protocol {
public:
    static constexpr int max_json_depth = 64;

    bool parse(const std::string& bytes, vyro::protocol::Message& message) override;
    parse_result parse_frame(const std::string& bytes, vyro::protocol::Message& message,
                             vyro::util::memory_room* room = nullptr) override;
    std::string serialize(const vyro::protocol::Message& message) override;
    bool is_text() override { return true; }
    bool is_binary() override { return false; }
};

}  // namespace vyro::api
