/*
 * Builds an envelope as one string and reads the event id back from it. A JSON header line comes
 * first, then the event and the attachments as items, each with its own header line, payload and
 * closing newline. Reading back needs only the first line, so it does not depend on the items.
 */
#include "vyro/crashkit/envelope.hpp"

#include <cstdio>
#include <ctime>

namespace vyro::crashkit {

namespace {

std::string sent_at()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void append_item(std::string& out, nlohmann::json header, const std::string& payload)
{
    // Counts the payload's bytes without the newline added after it, so a reader can step over
    // payloads that contain newlines themselves.
    header["length"] = payload.size();
    // A name that is not valid UTF-8 is written with replacement characters.
    out += header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    out += payload;
    out += '\n';
}

}  // namespace

std::string make_envelope(const value& event, const std::vector<attachment_item>& attachments,
                          const std::string& redacted_dsn)
{
    nlohmann::json header = nlohmann::json::object();
    const auto id = event.get_by_key("event_id");
    if (id.json().is_string())
        header["event_id"] = id.json();
    if (!redacted_dsn.empty())
        header["dsn"] = redacted_dsn;
    header["sent_at"] = sent_at();
    std::string out = header.dump();
    out += '\n';
    append_item(out, {{"type", "event"}, {"content_type", "application/json"}}, event.to_json());
    for (const auto& attachment : attachments) {
        append_item(out, {{"type", "attachment"}, {"filename", attachment.filename}}, attachment.bytes);
    }
    return out;
}

std::string envelope_event_id(const std::string& envelope)
{
    // With no newline `end` is npos and the whole text is parsed. Exceptions are switched off:
    // broken JSON gives a discarded value, which is no object and so ends in an empty id.
    const auto end = envelope.find('\n');
    const nlohmann::json header = nlohmann::json::parse(envelope.substr(0, end), nullptr, false);
    if (!header.is_object())
        return {};
    const auto found = header.find("event_id");
    return found != header.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace vyro::crashkit
