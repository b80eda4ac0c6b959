#pragma once
// The per-user settings store.
//
// One JSON object in memory whose member names are the keys, loaded from
// "settings.json" in the user's storage folder when the store is created and
// written back 1000 ms after the change that arms a write (later changes in
// that time ride along), through a temporary file with the previous file kept
// as "settings.backup". A file that does not parse falls back to its backup.
//
// Process-wide singleton: the host creates it with create_singleton(input,
// output) before any thread uses it and ends it with destroy_singleton() after
// they are done; destruction writes a pending change at once and may wait up
// to the write delay for the armed timer.
//
// Threads: every operation may be called from any thread. Reads share the
// store's reader/writer lock; changes, handler setters and the backup flag
// take it exclusively. The change handler runs on the changing thread and the
// error handler on the writing thread, both while the lock is held: a handler
// must neither call the store nor throw.
//
// Errors are the caller's and are thrown: std::invalid_argument "key is empty"
// from every operation that takes a key; "invalid key value type" for a value
// without a scalar type; nlohmann::json's type errors when a stored value does
// not convert. Write failures are not thrown: they reach the error handler
// with code PERMISSIONS (settings.json or settings.backup not writable) or
// UNKNOWN.

#include "vyro/util/singleton.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace google::protobuf {
class Message;
}

namespace vyro::protocol::settings {
class Event;
class Error;
}  // namespace vyro::protocol::settings

namespace vyro {

class settings : public util::singleton<settings> {
public:
    class impl;

    using string_map_t = std::map<std::string, std::string>;
    using string_list_t = std::list<std::string>;
    using change_handler_t = std::function<void(const protocol::settings::Event&)>;
    using error_handler_t = std::function<void(const protocol::settings::Error&)>;

    // Both null: the file-backed store. A non-null `input` is read (its whole
    // buffer) instead of the file: empty means an empty object, text that does
    // not parse falls back to the file. A non-null `output` receives each
    // write (one indented document appended per write) instead of the file.
    // The streams are not owned and must outlive the store. `flush_delay` is
    // the time from the change that arms a write to the write.
    settings(std::istringstream* input, std::ostringstream* output,
             std::chrono::milliseconds flush_delay = std::chrono::milliseconds(1000));
    ~settings() override;

    // Reads. A value of another type gives the default; an object reads as its
    // compact JSON text through string_value.
    std::string string_value(const std::string& key, const std::string& default_value);
    std::uint64_t int_value(const std::string& key, std::uint64_t default_value);
    double double_value(const std::string& key, double default_value);
    bool bool_value(const std::string& key, bool default_value);
    // A copy of the stored value; null when absent.
    nlohmann::json json_value(const std::string& key);
    // The default when absent or null; otherwise the stored value converted
    // (nlohmann::json::type_error when it is not an object or array of strings).
    string_map_t string_map_value(const std::string& key, string_map_t default_value);
    string_list_t string_list_value(const std::string& key, string_list_t default_value);

    // Scalar settings: an equal stored value is no change (no event, no write).
    // Integers are stored as signed 64-bit with the same bits.
    void set_value(const std::string& key, const char* value);
    void set_value(const std::string& key, const std::string& value);
    void set_value(const std::string& key, std::uint64_t value);
    void set_value(const std::string& key, double value);
    void set_value(const std::string& key, bool value);
    // Composite settings (stored as JSON objects or arrays; a message in the
    // protobuf JSON mapping without default-valued fields): always a change.
    void set_value(const std::string& key, const google::protobuf::Message& value);
    void set_value(const std::string& key, const string_map_t& value);
    void set_value(const std::string& key, const string_list_t& value);

    // Each member of the object as one scalar setting, in ascending name order,
    // each on its own (other threads may see part of it applied). A member that
    // is null, an object or an array stops the walk with "invalid key value
    // type"; members before it stay applied. Null or an empty array change
    // nothing; any other non-object throws nlohmann::json::invalid_iterator.
    void set(const nlohmann::json& values);
    void remove_key(const std::string& key);
    // Removes every key; always reports one DELETED event and arms a write.
    void clear();

    // The latest handler set is called; an empty function removes it.
    void set_on_change_handler(change_handler_t handler);
    void set_on_error_handler(error_handler_t handler);

    // Raised when loading fell back to settings.backup.
    bool get_loaded_from_backup();
    void reset_loaded_from_backup();

    // The low-disk-space flag. It lives outside the store's lock (a failed
    // write under that lock raises it), so these never wait for the lock.
    bool get_low_disk_space_warning();
    void set_low_disk_space_warning();
    void reset_low_disk_space_warning();

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro
