/*
 * Passes each public call of the store on to the impl object it owns, adding no checks, locking or
 * state of its own. Key checks, locks and exceptions therefore come from impl, and what it throws
 * goes straight through to the caller. The constructor creates that object and the destructor
 * frees it, so users of the public header do not need its definition.
 */
#include "vyro/settings/settings.hpp"

#include "settings_impl.hpp"

namespace vyro {

settings::settings(std::istringstream* input, std::ostringstream* output, std::chrono::milliseconds flush_delay)
    : m_impl(std::make_unique<impl>(input, output, flush_delay))
{
}

// Defaulted here and not in the header because unique_ptr needs the complete type of impl to
// delete it, and the header just declares it.
settings::~settings() = default;

std::string settings::string_value(const std::string& key, const std::string& default_value)
{
    return m_impl->string_value(key, default_value);
}

std::uint64_t settings::int_value(const std::string& key, std::uint64_t default_value)
{
    return m_impl->int_value(key, default_value);
}

double settings::double_value(const std::string& key, double default_value)
{
    return m_impl->double_value(key, default_value);
}

bool settings::bool_value(const std::string& key, bool default_value) { return m_impl->bool_value(key, default_value); }

nlohmann::json settings::json_value(const std::string& key) { return m_impl->json_value(key); }

settings::string_map_t settings::string_map_value(const std::string& key, string_map_t default_value)
{
    // The default arrives by value and is moved on, so a large map is not copied again on the way.
    return m_impl->string_map_value(key, std::move(default_value));
}

settings::string_list_t settings::string_list_value(const std::string& key, string_list_t default_value)
{
    return m_impl->string_list_value(key, std::move(default_value));
}

// Without this overload a string literal would pick the bool one: pointer to bool is a standard
// conversion and beats the constructor of std::string.
void settings::set_value(const std::string& key, const char* value) { m_impl->set_value(key, value); }
void settings::set_value(const std::string& key, const std::string& value) { m_impl->set_value(key, value); }
// A plain int converts equally well to this type, to double and to bool, so such a call is
// ambiguous and does not compile; callers pass a std::uint64_t.
void settings::set_value(const std::string& key, std::uint64_t value) { m_impl->set_value(key, value); }
void settings::set_value(const std::string& key, double value) { m_impl->set_value(key, value); }
void settings::set_value(const std::string& key, bool value) { m_impl->set_value(key, value); }

void settings::set_value(const std::string& key, const google::protobuf::Message& value)
{
    m_impl->set_value(key, value);
}

void settings::set_value(const std::string& key, const string_map_t& value) { m_impl->set_value(key, value); }
void settings::set_value(const std::string& key, const string_list_t& value) { m_impl->set_value(key, value); }

void settings::set(const nlohmann::json& values) { m_impl->set(values); }
void settings::remove_key(const std::string& key) { m_impl->remove_key(key); }
void settings::clear() { m_impl->clear(); }

void settings::set_on_change_handler(change_handler_t handler) { m_impl->set_on_change_handler(std::move(handler)); }
void settings::set_on_error_handler(error_handler_t handler) { m_impl->set_on_error_handler(std::move(handler)); }

bool settings::get_loaded_from_backup() { return m_impl->get_loaded_from_backup(); }
void settings::reset_loaded_from_backup() { m_impl->reset_loaded_from_backup(); }
bool settings::get_low_disk_space_warning() { return m_impl->get_low_disk_space_warning(); }
void settings::set_low_disk_space_warning() { m_impl->set_low_disk_space_warning(); }
void settings::reset_low_disk_space_warning() { m_impl->reset_low_disk_space_warning(); }

}  // namespace vyro
