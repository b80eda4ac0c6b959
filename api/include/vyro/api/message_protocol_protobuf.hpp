#pragma once
// The binary codec of the local API.

#include <string>

#include "vyro/api/message_protocol.hpp"

namespace vyro::api {

// Binary frames: the envelope's wire form. An envelope without payload
// passes as it is (dispatch decides what to do with it); a payload must
// unpack as the template of its verb and path, whatever the prefix of its
// type URL before the last "/". What the envelope and its payload will hold
// is told from their bytes before each parse (vyro/util/protobuf_wire_cost.hpp)
// and asked of the room; serialize_frame asks for the frame's size before it
// writes it, and refuses only an envelope past 2 GiB, which the wire form
// cannot hold. Logs nothing.
class message_protocol_protobuf : public message_protocol {
public:
    bool parse(const std::string& bytes, vyro::protocol::Message& message) override;
    parse_result parse_frame(const std::string& bytes, vyro::protocol::Message& message,
                             vyro::util::memory_room* room = nullptr) override;
    std::string serialize(const vyro::protocol::Message& message) override;
    serialize_result serialize_frame(const vyro::protocol::Message& message, std::string& bytes,
                                     vyro::util::memory_room* room = nullptr) override;
    bool is_text() override { return false; }
    bool is_binary() override { return true; }
};

}  // namespace vyro::api
