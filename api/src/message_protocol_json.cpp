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
#include "vyro/util/protobuf_json_printer.hpp"
#include "vyro/util/protobuf_json_reader.hpp"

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

    // The envelope and its payload are read from the parsed document by
    // reflection, not by the protobuf library's JSON reader: that reader
    // ends the process when an allocation fails inside it (its stream
    // writers check and throw while unwinding), and a client's frame must
    // never be able to do that. What the reflection reader takes and refuses
    // is the library's reading of the same document.
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.begin(), text.end());
    } catch (const std::bad_alloc&) {
        // Not the text's fault: the caller closes the connection for it,
        // as for any other failure of its own.
        throw;
    } catch (const std::exception& e) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid json (%s)\n", e.what());
        return parse_result::refused;
    }
    nlohmann::json payload_document;
    bool has_payload = false;
    if (document.is_object()) {
        auto found = document.find("payload");
        if (found != document.end()) {
            payload_document = std::move(*found);
            document.erase(found);
            if (payload_document.is_object())
                payload_document.erase("@type");
            has_payload = true;
        }
    }

    const std::string refusal = vyro::util::protobuf::read_json(document, message, {true, true});
    if (!refusal.empty()) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid envelope (%s)\n", refusal.c_str());
        return parse_result::refused;
    }
    nlohmann::json().swap(document);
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
    const std::string payload_refusal = vyro::util::protobuf::read_json(payload_document, *payload, {true, false});
    if (!payload_refusal.empty()) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid payload for %s (%s)\n",
                             payload->GetDescriptor()->full_name().c_str(), payload_refusal.c_str());
        return parse_result::refused;
    }
    nlohmann::json().swap(payload_document);
    message.mutable_payload()->PackFrom(*payload);
    return parse_result::accepted;
}

std::string message_protocol_json::serialize(const vyro::protocol::Message& message)
{
    if (!validate(message)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "invalid message\n");
        return {};
    }
    // Written by reflection, not by the protobuf library's printer, which
    // ends the process when an allocation fails inside it; a failed
    // allocation here reaches the caller as std::bad_alloc (the connection
    // is closed for it), never as a refusal.
    if (!vyro::util::protobuf::has_valid_utf8(message)) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "an answer that is not valid UTF-8\n");
        return {};
    }
    std::string text;
    const std::string refusal = vyro::util::protobuf::print_json(message, {true, true}, text);
    if (!refusal.empty()) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "an answer that cannot be written (%s)\n", refusal.c_str());
        return {};
    }
    return text;
}

}  // namespace vyro::api
