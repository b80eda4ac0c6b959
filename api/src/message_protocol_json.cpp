#include "vyro/api/message_protocol_json.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log_budget.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/json_limits.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::api {

bool message_protocol_json::parse(const std::string& bytes, vyro::protocol::Message& message)
{
    return parse_frame(bytes, message) == parse_result::accepted;
}

message_protocol::parse_result message_protocol_json::parse_frame(const std::string& bytes,
                                                                  vyro::protocol::Message& message)
{
    // The text ends at its first NUL, if any; read in place, not copied (a
    // frame may be tens of megabytes).
    const std::string_view text(bytes.data(), std::strlen(bytes.c_str()));

    const auto overflow = vyro::util::json_limits::nesting_overflow(text, max_json_depth);
    if (overflow != std::string::npos) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid json (nesting deeper than %d at offset %zu)\n",
                             max_json_depth, overflow);
        return parse_result::refused;
    }

    // Each form of a long payload goes as soon as the next is made: the
    // document's, its text's.
    std::string envelope_text;
    std::string payload_text;
    bool has_payload = false;
    try {
        auto document = nlohmann::json::parse(text.begin(), text.end());
        if (document.is_object()) {
            auto found = document.find("payload");
            if (found != document.end()) {
                nlohmann::json payload = std::move(*found);
                document.erase("payload");
                if (payload.is_object())
                    payload.erase("@type");
                payload_text = payload.dump();
                has_payload = true;
            }
        }
        envelope_text = document.dump();
    } catch (const std::bad_alloc&) {
        // Not the text's fault: the caller closes the connection for it,
        // as for any other failure of its own.
        throw;
    } catch (const std::exception& e) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid json (%s)\n", e.what());
        return parse_result::refused;
    }

    google::protobuf::util::Status status;
    if (!vyro::util::protobuf::proto_from_json_string(envelope_text, &message, true, true, &status)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "proto_from_json_string failure (%s)\n",
                             status.ToString().c_str());
        return parse_result::refused;
    }
    if (!validate(message)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid message\n");
        return parse_result::refused;
    }

    std::unique_ptr<google::protobuf::Message> payload;
    if (may_have_payload_template(message))
        payload.reset(vyro::util::singleton<vyro::router::router>::instance()->find_payload_template(message.verb(),
                                                                                                     message.path()));
    if (!payload) {
        if (has_payload) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "unexpected payload\n");
            return may_have_payload_template(message) ? parse_result::refused : parse_result::refused_payload;
        }
        return parse_result::accepted;
    }
    if (!has_payload)
        return parse_result::accepted;
    if (!vyro::util::protobuf::proto_from_json_string(payload_text, payload.get(), true, false, &status)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "JsonStringToMessage payload failure (%s):\n%.1024s\n",
                             status.ToString().c_str(), payload_text.c_str());
        return parse_result::refused;
    }
    std::string().swap(payload_text);
    message.mutable_payload()->PackFrom(*payload);
    return parse_result::accepted;
}

std::string message_protocol_json::serialize(const vyro::protocol::Message& message)
{
    if (!validate(message)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid message\n");
        return {};
    }
    return vyro::util::protobuf::to_string(message, true, true);
}

}  // namespace vyro::api
