#pragma once
// The hidden state of vyro::settings: the document, its lock, the delayed
// write and the handlers.

#include "vyro/settings/settings.hpp"

#include "vyro/protocol/settings.pb.h"
#include "vyro/util/reference_counter.hpp"
#include "vyro/util/rw_lockable.hpp"
#include "vyro/util/generic_timer.hpp"

#include <chrono>
#include <cstdint>

namespace vyro {

class settings::impl : public util::rw_lockable {
public:
    // Loads the document (from `input` when given, else from the file) before
    // it returns.
    impl(std::istringstream* input, std::ostringstream* output, std::chrono::milliseconds flush_delay);
    // Writes a pending change at once, then waits for the armed timer.
    virtual ~impl();

    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    std::string string_value(const std::string& key, const std::string& default_value);
    std::uint64_t int_value(const std::string& key, std::uint64_t default_value);
    double double_value(const std::string& key, double default_value);
    bool bool_value(const std::string& key, bool default_value);
    nlohmann::json json_value(const std::string& key);
    string_map_t string_map_value(const std::string& key, string_map_t default_value);
    string_list_t string_list_value(const std::string& key, string_list_t default_value);

    void set_value(const std::string& key, const char* value);
    void set_value(const std::string& key, const std::string& value);
    void set_value(const std::string& key, std::uint64_t value);
    void set_value(const std::string& key, double value);
    void set_value(const std::string& key, bool value);
    void set_value(const std::string& key, const google::protobuf::Message& value);
    void set_value(const std::string& key, const string_map_t& value);
    void set_value(const std::string& key, const string_list_t& value);
    void set(const nlohmann::json& values);
    void remove_key(const std::string& key);
    void clear();

    void set_on_change_handler(change_handler_t handler);
    void set_on_error_handler(error_handler_t handler);

    bool get_loaded_from_backup();
    void reset_loaded_from_backup();
    bool get_low_disk_space_warning();
    void set_low_disk_space_warning();
    void reset_low_disk_space_warning();

    // The stored setting as a KeyValue; `default_value` when absent or null.
    protocol::settings::KeyValue key_value(const std::string& key, const protocol::settings::KeyValue& default_value);
    // One scalar setting; the KeyValue must carry a value member.
    void set_key_value(const protocol::settings::KeyValue& value);
    void start_flush();
    // The flush timer's callback, on the timer's thread.
    void timer_callback();

private:
    static void validate_key_or_throw(const std::string& key);

    nlohmann::json _json_value(const std::string& key);
    protocol::settings::KeyValue _key_value(const std::string& key, const protocol::settings::KeyValue& default_value);
    void _set_composite(const std::string& key, nlohmann::json value);
    void _change_event(const protocol::settings::Event& event);
    void _error_event(const protocol::settings::Error& error);
    void _read_from_disk();
    // Under the lock: marks the flush pending; true when it was not, and the
    // flush timer must be started (by a flush_timer_start, after the lock).
    bool _start_flush();
    // Starts the flush timer when it goes, if `wanted`.
    struct flush_timer_start {
        explicit flush_timer_start(impl& owner) : m_owner(owner) {}
        ~flush_timer_start();
        flush_timer_start(const flush_timer_start&) = delete;
        flush_timer_start& operator=(const flush_timer_start&) = delete;
        impl& m_owner;
        bool wanted = false;
    };
    void _flush_to_disk();

    change_handler_t m_on_change_handler;
    error_handler_t m_on_error_handler;
    std::chrono::milliseconds m_flush_delay;
    util::single_shot_timer m_flush_timer;
    util::reference_counter m_flush_counter;
    bool m_flush_pending = false;
    bool m_loaded_from_backup = false;
    std::istringstream* m_input_stream;
    std::ostringstream* m_output_stream;
    nlohmann::json m_json;
};

}  // namespace vyro
