#pragma once
// Report values: events, breadcrumbs and the objects inside them.
//
// A value is a JSON document owned by whoever holds the object; handing it to
// an operation that "takes it over" is a move. Copies are deep. Values have
// no lock: one value belongs to one thread at a time.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vyro::crashkit {

// The collector's level numbers: debug -1, info 0, warning 1, error 2,
// fatal 3. Any other number is written as "error".
const char* level_name(int level);

class value {
public:
    value() = default;  // null
    explicit value(nlohmann::json json) : m_json(std::move(json)) {}

    static value new_object();
    static value new_string(const std::string& text);
    // An event with a fresh id ("event_id", 32 hex digits), "timestamp"
    // (seconds since the epoch, UTC, as a number) and "platform" "native".
    static value new_event();
    // An event with "level" (its name), "logger" and
    // "message": {"formatted": message}.
    static value new_message_event(int level, const std::string& logger, const std::string& message);
    // A breadcrumb with "type", "message" and "timestamp" (RFC 3339, UTC).
    static value new_breadcrumb(const std::string& type, const std::string& message);

    // Sets `key` of an object; a value that is not an object is left alone
    // and the call answers false.
    bool set_by_key(const std::string& key, value item);
    // The member at `key`, or null.
    value get_by_key(const std::string& key) const;

    // Adds "threads": one current thread whose "stacktrace" holds the calling
    // thread's return addresses (innermost frame last, as collectors expect).
    void add_stacktrace();

    bool is_null() const { return m_json.is_null(); }
    std::string to_json() const;
    const nlohmann::json& json() const { return m_json; }
    nlohmann::json& json() { return m_json; }

private:
    nlohmann::json m_json;
};

// 32 lower-case hex digits from the system's random source.
std::string new_event_id();

}  // namespace vyro::crashkit
