/*
 * Gives the codecs their shared rules on an envelope's verb and path: which messages are well
 * formed, and which may have a payload template looked up in the router.
 */
#include "vyro/api/message_protocol.hpp"

namespace vyro::api {

using V = vyro::protocol::Message_Verb;

// Validation and naming both read this table, but the switch in may_have_payload_template does
// not: a verb added only here validates, yet its payload is refused.
message_protocol::message_protocol()
    : m_verb_names{{V::Message_Verb_GET, "GET"},
                   {V::Message_Verb_SET, "SET"},
                   {V::Message_Verb_BROADCAST, "BROADCAST"},
                   {V::Message_Verb_REMOVE, "REMOVE"},
                   {V::Message_Verb_SUBSCRIBE, "SUBSCRIBE"},
                   {V::Message_Verb_UNSUBSCRIBE, "UNSUBSCRIBE"},
                   {V::Message_Verb_OPTIONS, "OPTIONS"}}
{
}

bool message_protocol::is_valid_verb(V verb) const { return m_verb_names.count(verb) != 0; }

bool message_protocol::validate(const vyro::protocol::Message& message) const
{
    return is_valid_verb(message.verb()) && !message.path().empty();
}

std::string message_protocol::verb_to_string(V verb) const
{
    auto found = m_verb_names.find(verb);
    return found == m_verb_names.end() ? "invalid" : found->second;
}

bool message_protocol::may_have_payload_template(const vyro::protocol::Message& message)
{
    switch (message.verb()) {
    case V::Message_Verb_GET:
    case V::Message_Verb_SET:
    case V::Message_Verb_BROADCAST:
    case V::Message_Verb_REMOVE:
    case V::Message_Verb_SUBSCRIBE:
    case V::Message_Verb_UNSUBSCRIBE:
        return !message.path().empty();
    // OPTIONS lands here though it is a valid verb: a JSON frame of it is accepted bare, but gives
    // refused_payload with a payload.
    default:
        return false;
    }
}

}  // namespace vyro::api
