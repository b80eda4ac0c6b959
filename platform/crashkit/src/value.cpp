/*
 * Builds the JSON of a report: events with an id and a time, breadcrumbs, stack traces and the
 * final text. A message event starts from a plain event and adds its own fields, so both carry the
 * same basics. Access by key works on JSON objects only; on other kinds writing changes nothing
 * and reading gives a default value.
 */
#include "vyro/crashkit/value.hpp"

#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace vyro::crashkit {

namespace {

std::string rfc3339_now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps just the fraction of the second: 1250000 microseconds leave 250000,
    // printed as ".250000".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Room for every field at its widest (the compiler checks the format
    // against the types' ranges, not against a calendar's).
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
    return text;
}

// Events carry their time as a number of seconds with a fraction, while breadcrumbs carry it as
// text from rfc3339_now.
double epoch_seconds_now()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

}  // namespace

// Levels run from -1 to 3, and a number outside that range is reported as "error". The results are
// string literals, so callers may keep the pointers.
const char* level_name(int level)
{
    switch (level) {
    case -1:
        return "debug";
    case 0:
        return "info";
    case 1:
        return "warning";
    case 2:
        return "error";
    case 3:
        return "fatal";
    default:
        return "error";
    }
}

std::string new_event_id()
{
    std::random_device device("/dev/urandom");
    static const char digits[] = "0123456789abcdef";
    std::string id(32, '0');
    // Four random numbers of 32 bits fill the 32 digits, eight from each. The lowest four bits
    // come first, so a number ending in 0x1A starts its group with "a1".
    for (std::size_t i = 0; i < id.size(); i += 8) {
        std::uint32_t bits = device();
        for (std::size_t j = 0; j < 8; ++j, bits >>= 4)
            id[i + j] = digits[bits & 0xF];
    }
    return id;
}

value value::new_object() { return value(nlohmann::json::object()); }

value value::new_string(const std::string& text) { return value(nlohmann::json(text)); }

value value::new_event()
{
    nlohmann::json event = nlohmann::json::object();
    event["event_id"] = new_event_id();
    event["timestamp"] = epoch_seconds_now();
    event["platform"] = "native";
    return value(std::move(event));
}

value value::new_message_event(int level, const std::string& logger, const std::string& message)
{
    value event = new_event();
    event.m_json["level"] = level_name(level);
    event.m_json["logger"] = logger;
    event.m_json["message"] = {{"formatted", message}};
    return event;
}

value value::new_breadcrumb(const std::string& type, const std::string& message)
{
    nlohmann::json crumb = nlohmann::json::object();
    crumb["type"] = type;
    crumb["message"] = message;
    crumb["timestamp"] = rfc3339_now();
    return value(std::move(crumb));
}

// Replaces a value already stored under `key`. Returns false, and drops `item`, when this value is
// not an object.
bool value::set_by_key(const std::string& key, value item)
{
    if (!m_json.is_object())
        return false;
    m_json[key] = std::move(item.m_json);
    return true;
}

// Returns a copy: changes to it reach this value only when they are put back with set_by_key.
value value::get_by_key(const std::string& key) const
{
    if (!m_json.is_object())
        return value();
    const auto found = m_json.find(key);
    return found == m_json.end() ? value() : value(*found);
}

void value::add_stacktrace()
{
    if (!m_json.is_object())
        return;
    void* addresses[64];
    // Records at most 64 frames, counted from the innermost, so a deeper stack loses its outermost
    // ones. Index 0 lies in this method itself and is left out below: with a count of 4, the
    // entries 3, 2 and 1 are written in that order.
    const int count = ::backtrace(addresses, 64);
    nlohmann::json frames = nlohmann::json::array();
    // backtrace() lists the innermost frame first; the report lists it last.
    for (int i = count - 1; i >= 1; --i) {
        char address[32];
        std::snprintf(address, sizeof address, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addresses[i])));
        frames.push_back({{"instruction_addr", address}});
    }
    // Describes the calling thread only, and replaces the "threads" of an earlier call.
    m_json["threads"] = {
        {"values", nlohmann::json::array({{{"current", true}, {"stacktrace", {{"frames", frames}}}}})}};
}

std::string value::to_json() const
{
    // Texts that are not valid UTF-8 are written with replacement characters
    // instead of failing the whole report.
    return m_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vyro::crashkit
