/*
 * Keeps the settings as one JSON document in memory behind a reader/writer lock and carries
 * changes to the output stream or the settings file. The constructor fills the document from the
 * input stream, the file or its backup; reads copy values out under the shared lock. A change
 * edits the document under the exclusive lock, marks a write as pending, calls the change handler
 * and, once the lock is released, starts the timer. The timer callback, or the destructor if it
 * comes first, writes the document. The pending flag and the flush counter tie these steps
 * together and must change in step.
 */
#include "settings_impl.hpp"

#include "vyro/paths/paths.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/problem_reports.hpp"
#include "vyro/util/configuration_services.hpp"
#include "vyro/util/file.hpp"
#include "vyro/util/platform_portable.hpp"
#include "vyro/util/protobuf.hpp"

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/util/message_differencer.h>

#include <stdexcept>

namespace vyro {

namespace {

namespace problem_reports = util::problem_reports;
using protocol::settings::Error;
using protocol::settings::Event;
using protocol::settings::KeyValue;
namespace level = crash_reporting;

constexpr char log_subsystem[] = "settings";

// Deeper than any document the store writes; the JSON printer recurses once
// per level, so a deeper document would overflow the writing thread's stack.
constexpr int max_document_depth = 128;
// Values in one document: each costs up to about a hundred bytes in memory,
// whatever few bytes of text it took.
constexpr std::size_t max_document_values = 1u << 20;

// The store only ever holds an object (or nothing yet): a file whose top level
// is anything else would make every later setting fail, so it counts as
// unreadable and the backup is tried instead. So does a document nested
// deeper than max_document_depth or holding more than max_document_values,
// refused while it is parsed.
nlohmann::json parse_document(const std::string& text)
{
    std::size_t values = 0;
    // Called by the parser while it reads, so an oversized text is given up at the limit and not
    // after the whole tree is built. The counter is captured by reference so that one count runs
    // through the whole parse.
    auto bounded = [&values](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using event_t = nlohmann::json::parse_event_t;
        const bool opens = event == event_t::object_start || event == event_t::array_start;
        // The top-level object opens at depth 0, so 128 nested levels pass and the 129th is
        // refused.
        if (opens && depth >= max_document_depth)
            throw std::runtime_error("settings document is nested deeper than " + std::to_string(max_document_depth) +
                                     " levels");
        // Containers count when they open, scalars when they are read, and member names not at
        // all: {"a":1,"b":[2]} counts 4, for the object, the 1, the array and the 2.
        if ((opens || event == event_t::value) && ++values > max_document_values)
            throw std::runtime_error("settings document holds more than " + std::to_string(max_document_values) +
                                     " values");
        // Returning false would make the parser drop the element; true keeps it.
        return true;
    };
    nlohmann::json document = nlohmann::json::parse(text, bounded);
    // Null passes although it is not an object: reads treat it as having no keys, and the first
    // m_json[key] assignment turns it into an object.
    if (!document.is_object() && !document.is_null())
        throw std::runtime_error(std::string("settings document is ") + document.type_name() + ", not an object");
    return document;
}

// Strings that are not valid UTF-8 are written with replacement characters:
// one such string must not keep every other setting from being saved.
std::string print_document(const nlohmann::json& document)
{
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string print_compact(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the path by value because replace_extension changes it in place; the caller's path stays
// as it was.
boost::filesystem::path backup_path_of(boost::filesystem::path path) { return path.replace_extension(".backup"); }

}  // namespace

settings::impl::impl(std::istringstream* input, std::ostringstream* output, std::chrono::milliseconds flush_delay)
    : m_flush_delay(flush_delay), m_flush_timer(
                                      m_flush_delay, [this] { timer_callback(); }, false),
      m_input_stream(input), m_output_stream(output)
{
    // The flag belongs to this store's life: it starts lowered.
    util::configuration_services::low_disk_space_warning(false);
    // Runs without the lock: the object is still under construction. Failures to read or parse are
    // logged and do not end the construction.
    _read_from_disk();
}

// Writes a pending change at once, then waits for the armed timer. With a delay of 1000 ms, a
// change at 0 and destruction at 300 ms, the write happens at 300 and the wait lasts about 700 ms
// more.
settings::impl::~impl()
{
    {
        // The guard has its own block because the wait below must run without the lock:
        // timer_callback needs it before it can count down, and holding it here would block both
        // for ever.
        util::writer_lock_guard guard(*this);
        if (m_flush_pending) {
            m_flush_pending = false;
            _flush_to_disk();
        }
    }
    // An armed timer still fires, finds nothing pending and counts down.
    m_flush_counter.wait_for_zero();
    m_flush_timer.stop();
}

// Throws while a reader already holds the shared lock in some callers; the guard there releases it
// as the exception passes.
void settings::impl::validate_key_or_throw(const std::string& key)
{
    if (key.empty())
        throw std::invalid_argument("key is empty");
}

// ---- reads ------------------------------------------------------------------

std::string settings::impl::string_value(const std::string& key, const std::string& default_value)
{
    util::reader_lock_guard guard(*this);
    validate_key_or_throw(key);
    KeyValue fallback;
    fallback.set_string_value(default_value);
    KeyValue found = _key_value(key, fallback);
    // The type is checked again because a stored value of another type comes back as it is, not as
    // the fallback. An array comes back with no value set and so gives the default too.
    return found.value_case() == KeyValue::kStringValue ? found.string_value() : default_value;
}

std::uint64_t settings::impl::int_value(const std::string& key, std::uint64_t default_value)
{
    util::reader_lock_guard guard(*this);
    validate_key_or_throw(key);
    KeyValue fallback;
    // The cast keeps the bits, and the cast on return undoes it: 18446744073709551615 travels as
    // -1 and comes back unchanged.
    fallback.set_int_value(static_cast<std::int64_t>(default_value));
    KeyValue found = _key_value(key, fallback);
    return found.value_case() == KeyValue::kIntValue ? static_cast<std::uint64_t>(found.int_value()) : default_value;
}

double settings::impl::double_value(const std::string& key, double default_value)
{
    util::reader_lock_guard guard(*this);
    validate_key_or_throw(key);
    KeyValue fallback;
    fallback.set_double_value(default_value);
    KeyValue found = _key_value(key, fallback);
    // There is no conversion between numbers: a stored integer 3 is kIntValue, so it gives the
    // default here and not 3.0.
    return found.value_case() == KeyValue::kDoubleValue ? found.double_value() : default_value;
}

bool settings::impl::bool_value(const std::string& key, bool default_value)
{
    util::reader_lock_guard guard(*this);
    validate_key_or_throw(key);
    KeyValue fallback;
    fallback.set_bool_value(default_value);
    KeyValue found = _key_value(key, fallback);
    return found.value_case() == KeyValue::kBoolValue ? found.bool_value() : default_value;
}

nlohmann::json settings::impl::json_value(const std::string& key)
{
    util::reader_lock_guard guard(*this);
    return _json_value(key);
}

settings::string_map_t settings::impl::string_map_value(const std::string& key, string_map_t default_value)
{
    util::reader_lock_guard guard(*this);
    nlohmann::json value = _json_value(key);
    // An absent key and a stored null look the same here, since _json_value returns null for both.
    if (value.is_null())
        return default_value;
    return value.get<string_map_t>();
}

settings::string_list_t settings::impl::string_list_value(const std::string& key, string_list_t default_value)
{
    util::reader_lock_guard guard(*this);
    nlohmann::json value = _json_value(key);
    if (value.is_null())
        return default_value;
    return value.get<string_list_t>();
}

// Takes the shared lock around _key_value. Code that already holds the exclusive lock, such as
// set_key_value, calls _key_value directly.
KeyValue settings::impl::key_value(const std::string& key, const KeyValue& default_value)
{
    util::reader_lock_guard guard(*this);
    return _key_value(key, default_value);
}

// Returns a copy, so the result stays valid after the lock is released. The caller must hold the
// lock, shared or exclusive.
nlohmann::json settings::impl::_json_value(const std::string& key)
{
    validate_key_or_throw(key);
    try {
        if (m_json.is_object()) {
            // Uses find and not operator[], which would insert a null member for an absent key and
            // so change the document under a shared lock.
            auto found = m_json.find(key);
            if (found != m_json.end())
                return *found;
        }
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Turns a stored JSON value into a KeyValue, for the typed reads and for the old value in change
// events. The caller must hold the lock. When the key is absent the default comes back untouched,
// so KeyValue() as default gives an empty key.
KeyValue settings::impl::_key_value(const std::string& key, const KeyValue& default_value)
{
    nlohmann::json value = _json_value(key);
    if (value.is_null())
        return default_value;
    KeyValue result;
    result.set_key(key);
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        result.set_bool_value(value.get<bool>());
        break;
    case nlohmann::json::value_t::number_float:
        result.set_double_value(value.get<double>());
        break;
    case nlohmann::json::value_t::number_integer:
        result.set_int_value(value.get<std::int64_t>());
        break;
    // The parser gives non-negative integers as unsigned, while set_key_value stores signed ones.
    // A 5 that was set and a 5 loaded from the file thus both read as int value 5, and setting 5
    // again after a reload is no change.
    case nlohmann::json::value_t::number_unsigned:
        result.set_int_value(static_cast<std::int64_t>(value.get<std::uint64_t>()));
        break;
    case nlohmann::json::value_t::string:
        result.set_string_value(value.get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::object:
        result.set_string_value(print_compact(value));
        break;
    default:
        // An array (or anything else) reads as the key alone.
        break;
    }
    return result;
}

// ---- changes ----------------------------------------------------------------

void settings::impl::set_value(const std::string& key, const char* value)
{
    // Checked before set_string_value, which needs a real C string. With a null value and an empty
    // key, the caller therefore gets the error about the value.
    if (value == nullptr)
        throw std::invalid_argument("invalid key value type");
    KeyValue setting;
    setting.set_key(key);
    setting.set_string_value(value);
    set_key_value(setting);
}

void settings::impl::set_value(const std::string& key, const std::string& value)
{
    KeyValue setting;
    setting.set_key(key);
    setting.set_string_value(value);
    set_key_value(setting);
}

void settings::impl::set_value(const std::string& key, std::uint64_t value)
{
    KeyValue setting;
    setting.set_key(key);
    // Values from 2 to the power of 63 up are stored as negative numbers; int_value casts them
    // back.
    setting.set_int_value(static_cast<std::int64_t>(value));
    set_key_value(setting);
}

void settings::impl::set_value(const std::string& key, double value)
{
    KeyValue setting;
    setting.set_key(key);
    setting.set_double_value(value);
    set_key_value(setting);
}

void settings::impl::set_value(const std::string& key, bool value)
{
    KeyValue setting;
    setting.set_key(key);
    setting.set_bool_value(value);
    set_key_value(setting);
}

void settings::impl::set_value(const std::string& key, const google::protobuf::Message& value)
{
    // Checked here as well as on the way in by the scalar path, because _set_composite does not
    // look at the key; an empty one is refused before the value is converted.
    validate_key_or_throw(key);
    _set_composite(key, util::protobuf::to_json(value, false));
}

void settings::impl::set_value(const std::string& key, const string_map_t& value)
{
    validate_key_or_throw(key);
    // A map becomes a JSON object, so its members come back through string_map_value; the list
    // overload below makes an array.
    _set_composite(key, nlohmann::json(value));
}

void settings::impl::set_value(const std::string& key, const string_list_t& value)
{
    validate_key_or_throw(key);
    _set_composite(key, nlohmann::json(value));
}

// The scalar setters and set() all end here. It compares with the stored value, edits the
// document, arms a write and reports the event, in that order and under one exclusive lock, so no
// other change can come between comparison and edit.
void settings::impl::set_key_value(const KeyValue& value)
{
    validate_key_or_throw(value.key());
    flush_timer_start arm(*this);
    {
        util::writer_lock_guard guard(*this);

        Event event;
        *event.mutable_old_setting() = _key_value(value.key(), KeyValue());
        // Compares key, type and value: a stored 5 equals a new 5 but not the string "5". An
        // absent key gives an empty old key, which cannot equal the checked new one. A string that
        // matches the compact text of a stored object also counts as equal, and the object stays.
        if (google::protobuf::util::MessageDifferencer::Equals(value, event.old_setting()))
            return;

        // Must be asked before the switch below, whose assignment creates the member and would
        // make an addition look like an update.
        const bool present = m_json.is_object() && m_json.contains(value.key());
        event.set_action(present ? Event::UPDATED : Event::ADDED);
        *event.mutable_new_setting() = value;

        switch (value.value_case()) {
        case KeyValue::kBoolValue:
            m_json[value.key()] = value.bool_value();
            break;
        case KeyValue::kDoubleValue:
            m_json[value.key()] = value.double_value();
            break;
        case KeyValue::kIntValue:
            m_json[value.key()] = value.int_value();
            break;
        case KeyValue::kStringValue:
            m_json[value.key()] = value.string_value();
            break;
        default:
            // Thrown before the document is touched and before a write is armed, so a refused
            // value leaves no trace and no event.
            throw std::invalid_argument("invalid key value type");
        }
        // Armed before the handler is called, so a change that is already in the document still
        // gets written if the handler throws. The result is false when an earlier change has armed
        // the write.
        arm.wanted = _start_flush();
        _change_event(event);
    }
}

// Stores an object or array without comparing it with the old value, so setting the same map twice
// gives two events. It takes the exclusive lock itself; the caller must have checked the key and
// must not hold the lock.
void settings::impl::_set_composite(const std::string& key, nlohmann::json value)
{
    // Printed strictly and before the lock: a value that cannot be printed
    // (text that is not UTF-8) is refused before anything changes.
    const std::string text = value.dump();

    flush_timer_start arm(*this);
    {
        util::writer_lock_guard guard(*this);
        Event event;
        event.mutable_new_setting()->set_key(key);
        event.mutable_new_setting()->set_string_value(text);
        if (m_json.is_object() && m_json.contains(key)) {
            event.set_action(Event::UPDATED);
            event.mutable_old_setting()->set_key(key);
            // Printed with replacement characters, unlike the new value, so that invalid text
            // already in the document cannot block its own replacement. A replaced string abc is
            // reported as JSON text, with its quotes.
            event.mutable_old_setting()->set_string_value(print_compact(m_json[key]));
        } else {
            event.set_action(Event::ADDED);
        }
        // The value is moved only now, after its text for the event was printed above.
        m_json[key] = std::move(value);
        arm.wanted = _start_flush();
        _change_event(event);
    }
}

void settings::impl::set(const nlohmann::json& values)
{
    // The walk runs on a copy, so a change handler that alters the caller's object cannot
    // invalidate the iterator.
    const nlohmann::json copy = values;
    for (auto member = copy.begin(); member != copy.end(); ++member) {
        KeyValue setting;
        setting.set_key(member.key());
        const nlohmann::json& value = member.value();
        switch (value.type()) {
        case nlohmann::json::value_t::string:
            setting.set_string_value(value.get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::boolean:
            setting.set_bool_value(value.get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            setting.set_int_value(value.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            setting.set_int_value(static_cast<std::int64_t>(value.get<std::uint64_t>()));
            break;
        case nlohmann::json::value_t::number_float:
            setting.set_double_value(value.get<double>());
            break;
        default:
            break;
        }
        // Takes and releases the lock for each member. The first real change arms the write, and
        // those that follow while it is pending share it.
        set_key_value(setting);
    }
}

void settings::impl::remove_key(const std::string& key)
{
    validate_key_or_throw(key);
    flush_timer_start arm(*this);
    {
        util::writer_lock_guard guard(*this);
        // An absent key ends the call with arm.wanted still false: no event, no timer.
        if (!m_json.is_object() || !m_json.contains(key))
            return;
        Event event;
        *event.mutable_old_setting() = _key_value(key, KeyValue());
        // Comes after the old value was copied into the event; afterwards it could no longer be
        // read.
        m_json.erase(key);
        event.set_action(Event::DELETED);
        arm.wanted = _start_flush();
        _change_event(event);
    }
}

void settings::impl::clear()
{
    flush_timer_start arm(*this);
    {
        util::writer_lock_guard guard(*this);
        m_json.clear();  // a null document stays null
        Event event;
        // The event carries neither an old nor a new setting, which sets it apart from that of
        // remove_key, where the old setting is present.
        event.set_action(Event::DELETED);
        arm.wanted = _start_flush();
        _change_event(event);
    }
}

void settings::impl::_change_event(const Event& event)
{
    // Calling an empty std::function throws std::bad_function_call, so a store without a handler
    // must skip the call.
    if (m_on_change_handler)
        m_on_change_handler(event);
}

// ---- handlers and flags -----------------------------------------------------

void settings::impl::set_on_change_handler(change_handler_t handler)
{
    // The exclusive lock keeps the handler from being replaced while another thread is inside it;
    // the setter waits until that call ends.
    util::writer_lock_guard guard(*this);
    m_on_change_handler = std::move(handler);
}

void settings::impl::set_on_error_handler(error_handler_t handler)
{
    util::writer_lock_guard guard(*this);
    m_on_error_handler = std::move(handler);
}

bool settings::impl::get_loaded_from_backup()
{
    util::writer_lock_guard guard(*this);
    return m_loaded_from_backup;
}

void settings::impl::reset_loaded_from_backup()
{
    util::writer_lock_guard guard(*this);
    m_loaded_from_backup = false;
}

bool settings::impl::get_low_disk_space_warning()
{
    return util::configuration_services::low_disk_space_warning_raised();
}

void settings::impl::set_low_disk_space_warning() { util::configuration_services::low_disk_space_warning(true); }

void settings::impl::reset_low_disk_space_warning() { util::configuration_services::low_disk_space_warning(false); }

// ---- loading ----------------------------------------------------------------

void settings::impl::_read_from_disk()
{
    if (m_input_stream != nullptr) {
        const std::string content = m_input_stream->str();
        // Handled apart because an empty text is not valid JSON: the parser would throw and the
        // load would go on to the file.
        if (content.empty()) {
            VYRO_LOG_INFO(log_subsystem, "Assuming the empty custom input stream means 'empty json object'.");
            m_json = nlohmann::json::object();
            return;
        }
        try {
            m_json = parse_document(content);
            return;
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(log_subsystem,
                           "Critical error while parsing the settings file from custom input stream: %s\n", e.what());
            VYRO_LOG_INFO(log_subsystem, "Will attempt to read from disk now.");
        }
    }

    const boost::filesystem::path path = paths::settings_file();
    // Applies the same limits as the final parse. Just the verdict leaves the lambda; accepted
    // text is parsed again below to fill m_json. An exception becomes false plus a log entry and a
    // breadcrumb.
    auto validator = [](std::string text) {
        try {
            parse_document(text);
            return true;
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(log_subsystem, "Critical error while reading the settings file from disk: %s\n", e.what());
            problem_reports::breadcrumb(level::error, "settings",
                                        "Critical error while reading the settings file from disk: %s", e.what());
            return false;
        }
    };
    // Raises the flag and deletes the unreadable settings file. Left in place, that file would be
    // kept as settings.backup by the next write and replace the good copy. A failed deletion is
    // just logged, so the load goes on.
    auto on_backup = [this, &path] {
        m_loaded_from_backup = true;
        try {
            if (boost::filesystem::exists(path))
                boost::filesystem::remove(path);
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(log_subsystem, "Critical error while deleting invalid settings file from disk: %s\n",
                           e.what());
            problem_reports::breadcrumb(level::error, "settings",
                                        "Critical error while deleting invalid settings file from disk: %s", e.what());
        }
    };

    std::string text;
    try {
        text = util::file::read(path, true, validator, on_backup);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(log_subsystem, "Critical error while reading the settings file from disk: %s\n", e.what());
        // Clearing the text sends a failed read down the same path as an unreadable document:
        // parsing the empty text throws, and m_json stays as it was.
        text.clear();
    }

    try {
        m_json = parse_document(text);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(log_subsystem, "Critical error while parsing the settings file from disk: %s\n", e.what());
        problem_reports::exception_event(level::error, "settings", "std::exception",
                                         "Critical error while parsing the settings file from disk: %s", e.what());
    }

    if (m_loaded_from_backup)
        problem_reports::simple_event(level::info, "settings", "Settings loaded from backup");
}

// ---- writing ----------------------------------------------------------------

void settings::impl::start_flush()
{
    flush_timer_start arm(*this);
    util::writer_lock_guard guard(*this);
    arm.wanted = _start_flush();
}

// Marks a write as pending and tells the caller whether it must start the timer. The caller must
// hold the exclusive lock. Of three changes within one delay the first gets true and the other two
// false, so one timer start and one count cover all three.
bool settings::impl::_start_flush()
{
    if (m_flush_pending)
        return false;
    m_flush_pending = true;
    // Each count is matched by one decrement, in timer_callback or, if the timer does not start,
    // in ~flush_timer_start. A missing decrement would leave the destructor waiting.
    m_flush_counter.increment();
    return true;
}

settings::impl::flush_timer_start::~flush_timer_start()
{
    // Never under the store's lock: starting the timer waits for a callback
    // under way, and the callback takes that lock. Declared before the lock
    // guard, so it runs after the lock is let go, also when the change
    // handler threw.
    if (!wanted)
        return;
    // Nothing may escape from here: a destructor is noexcept by default, and it may also run while
    // a handler's exception is passing, so either way the program would end.
    try {
        m_owner.m_flush_timer.start();
    } catch (const std::exception& e) {
        // Without a timer thread nothing would ever count down: disarm.
        VYRO_LOG_ERROR(log_subsystem, "cannot start the timer that writes the settings: %s\n", e.what());
        util::writer_lock_guard guard(m_owner);
        // With the flag lowered, the next change gets true from _start_flush and tries the timer
        // again; left raised, it would hold back later writes.
        m_owner.m_flush_pending = false;
        try {
            m_owner.m_flush_counter.decrement();
        } catch (const std::exception&) {
            // A callback under way counted it down already.
        }
    }
}

// Runs when the delay is over and writes the document as it is then, with the changes made since
// the timer was armed. Changes from other threads wait for the lock during the write and then arm
// a new one.
void settings::impl::timer_callback()
{
    util::writer_lock_guard guard(*this);
    if (m_flush_pending) {
        _flush_to_disk();
        m_flush_pending = false;
    }
    // Counts down even when the destructor has already written and nothing is pending, because the
    // destructor waits for exactly this.
    m_flush_counter.decrement();
}

// Writes the whole document, to the output stream if there is one and otherwise, or if that fails,
// to the file. The caller must hold the exclusive lock. Failures end in the error handler and are
// not thrown, so the caller's bookkeeping still runs.
void settings::impl::_flush_to_disk()
{
    if (m_output_stream != nullptr) {
        try {
            *m_output_stream << print_document(m_json);
            // Streams report errors through their state by default, not by throwing. The throw
            // leads to the catch below and on to the file; the state stays set until the stream's
            // owner clears it, so later writes take that way too.
            if (m_output_stream->fail())
                throw std::runtime_error("the output stream failed");
            return;
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(log_subsystem, "Critical error while writing settings to custom input stream: %s\n",
                           e.what());
            VYRO_LOG_INFO(log_subsystem, "Will attempt to write to disk now.");
        }
    }

    // Parses the text just for the verdict and drops the result. A parse error is reported here
    // and becomes false instead of leaving the lambda.
    auto validator = [](std::string text) {
        try {
            const nlohmann::json parsed = nlohmann::json::parse(text);
            static_cast<void>(parsed);
            return true;
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(log_subsystem, "Critical error validating the settings to be written to disk: %s\n",
                           e.what());
            problem_reports::exception_event(level::error, "settings", "std::exception",
                                             "Critical error validating the settings to be written to disk: %s",
                                             e.what());
            return false;
        }
    };

    Error error;
    try {
        const boost::filesystem::path path = paths::settings_file();
        // The user's storage folder does not exist before the first write.
        if (!path.parent_path().empty())
            boost::filesystem::create_directories(path.parent_path());
        if (util::file::write(path, print_document(m_json), true, validator))
            return;
        // Reached when the write returned false without throwing. Both files must be writable to
        // give UNKNOWN: a writable settings.json beside a read-only settings.backup still gives
        // PERMISSIONS.
        const bool writable =
            util::platform::is_file_writable(path) && util::platform::is_file_writable(backup_path_of(path));
        error.set_code(writable ? Error::UNKNOWN : Error::PERMISSIONS);
        problem_reports::simple_event(level::error, "settings", "Settings write error: %d",
                                      static_cast<int>(error.code()));
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(log_subsystem, "Critical error while writing the settings file to disk: %s\n", e.what());
        error.set_code(Error::UNKNOWN);
        problem_reports::exception_event(level::error, "settings", "std::exception", "Settings write exception: %s",
                                         e.what());
    }
    // Successful writes have returned above. A failed one is not repeated by itself, since the
    // callers lower the pending flag either way; the next change arms another.
    _error_event(error);
}

// Called with the exclusive lock held. When the destructor does the last write, the handler runs
// on the destroying thread.
void settings::impl::_error_event(const Error& error)
{
    if (!m_on_error_handler)
        return;
    // The handler runs on the timer's thread; if it threw, the write's
    // bookkeeping would be skipped and destruction would wait for ever.
    try {
        m_on_error_handler(error);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(log_subsystem, "settings error handler raised an exception: %s\n", e.what());
    } catch (...) {
        VYRO_LOG_ERROR(log_subsystem, "settings error handler raised an unknown exception\n");
    }
}

}  // namespace vyro
