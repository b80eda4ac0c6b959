#include "vyro/api/message_protocol_protobuf.hpp"

#include <memory>

#include "vyro/router/router.hpp"

namespace vyro::api {

bool message_protocol_protobuf::parse(const std::string& bytes, vyro::protocol::Message& message)
{
    if (!message.ParseFromString(bytes))
        return false;
    if (!message.has_payload())
        return true;
    if (!may_have_payload_template(message))
        return false;
    std::unique_ptr<google::protobuf::Message> payload(
        vyro::util::singleton<vyro::router::router>::instance()->find_payload_template(message.verb(), message.path()));
    if (!payload || !message.payload().UnpackTo(payload.get()))
        return false;
    message.mutable_payload()->PackFrom(*payload);
    return true;
}

std::string message_protocol_protobuf::serialize(const vyro::protocol::Message& message)
{
    std::string bytes;
    if (!message.SerializeToString(&bytes))
        return {};
    return bytes;
}

}  // namespace vyro::api
