#pragma once
// Codecs of the local API: one websocket frame <-> one routed envelope.
//
// A connection's subprotocol fixes its codec: "protobuf" carries the
// envelope's binary form in binary frames (message_protocol_protobuf), every
// other subprotocol its JSON form in text frames (message_protocol_json).
// A payload carries no type of its own on the way in: parse reads it as the
// payload template that the router registered for the envelope's verb and
// path, and packs it as "type.googleapis.com/<full name>".
//
// Outside input: parse never reaches an assertion, and throws nothing but
// std::bad_alloc (memory the process lacks: no fault of the frame's, so
// never answered as a refusal of it). What a parse holds besides the frame
// is asked of the room handed to parse_frame before it is taken (as it
// grows in the JSON codec; from the bytes, before each parse, in the
// protobuf codec); a room that says no ends the parse with no_room, its
// message not to be used. An
// envelope whose verb has no payload templates (OPTIONS, INVALID, a number
// outside the schema) or whose path is empty never has its payload looked
// up: with a payload it is refused (parse_frame tells that refusal apart, so
// that the server can answer the envelope itself); without one it passes,
// as far as the codec's own checks let it.
//
// Codecs hold no state besides their fixed verb table: make one per frame,
// use it on one thread. parse asks the router singleton for templates, so the
// router must exist while a codec parses.

#include <map>
#include <memory>
#include <string>

#include "vyro/protocol/message.pb.h"
#include "vyro/util/memory_room.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::api {

class message_protocol : public vyro::util::shared_object<message_protocol> {
public:
    message_protocol();
    ~message_protocol() override = default;

    enum class parse_result {
        accepted,         // `message` holds an envelope to dispatch
        refused,          // the frame is refused; `message` is not to be used
        refused_payload,  // the envelope reads, but it carries a payload on a
                          // verb and path that can have no template; `message`
                          // holds the envelope without that payload
        no_room,          // the room said no before the parse ended; `message`
                          // is not to be used
    };

    // True: `message` (freshly constructed) holds an envelope to dispatch.
    // False: the frame is refused; `message` is then not to be used.
    virtual bool parse(const std::string& bytes, vyro::protocol::Message& message) = 0;
    // parse, telling the two kinds of refusal apart, with what it holds
    // asked of `room` (null: no bound).
    virtual parse_result parse_frame(const std::string& bytes, vyro::protocol::Message& message,
                                     vyro::util::memory_room* room = nullptr)
    {
        (void)room;
        return parse(bytes, message) ? parse_result::accepted : parse_result::refused;
    }
    // The frame's bytes, or "" when the envelope cannot be written.
    virtual std::string serialize(const vyro::protocol::Message& message) = 0;
    enum class serialize_result {
        written,  // `bytes` holds the frame
        refused,  // the envelope cannot be written (logged by the codec)
        no_room,  // the room said no before the frame was made; `bytes` is empty
    };
    // serialize, with what the writing holds (the frame as it grows, and
    // what it unpacks to write it) asked of `room` first (null: no bound).
    virtual serialize_result serialize_frame(const vyro::protocol::Message& message, std::string& bytes,
                                             vyro::util::memory_room* room = nullptr)
    {
        (void)room;
        bytes = serialize(message);
        return bytes.empty() && is_text() ? serialize_result::refused : serialize_result::written;
    }
    virtual bool is_text() = 0;
    virtual bool is_binary() = 0;

    // One of the seven named verbs (INVALID and unknown numbers are not).
    bool is_valid_verb(vyro::protocol::Message_Verb verb) const;
    // A valid verb and a non-empty path.
    bool validate(const vyro::protocol::Message& message) const;
    // "GET", ...; "invalid" for a verb without a name.
    std::string verb_to_string(vyro::protocol::Message_Verb verb) const;

protected:
    // Whether the router may be asked for a payload template of (verb, path):
    // a routed verb (not OPTIONS, INVALID or unknown) and a non-empty path.
    static bool may_have_payload_template(const vyro::protocol::Message& message);

private:
    std::map<vyro::protocol::Message_Verb, std::string> m_verb_names;
};

}  // namespace vyro::api
