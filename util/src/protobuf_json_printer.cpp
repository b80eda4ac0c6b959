#include "vyro/util/protobuf_json_printer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "protobuf_any_payload.hpp"
#include "protobuf_json_text.hpp"
#include "protobuf_json_well_known.hpp"
#include "vyro/util/protobuf_wire_cost.hpp"

namespace vyro::util::protobuf {

namespace {

namespace gp = google::protobuf;
using field_t = gp::FieldDescriptor;

namespace wk = well_known;

constexpr std::string_view type_prefix = "type.googleapis.com/";
// Messages nest this deep at most, a top-level message or an Any's payload
// at 1: where the library refuses ("Message too deep").
constexpr int max_message_depth = 65;
// Anys with a type, one in another's payload, this many at most: each
// payload is parsed again, outside the binary parser's depth limit, and
// starts its own 65 levels (the library writes any number of them).
constexpr int max_any_depth = 8;

// Refusals travel as this, caught at the top; a std::bad_alloc passes.
struct refused {
    std::string why;
};

// The types the mapping writes in a form of their own.
enum class special_t { none, any, timestamp, duration, field_mask, structure, value, list, empty, wrapper };

special_t special_of(const gp::Descriptor& type)
{
    static constexpr std::string_view package = "google.protobuf.";
    const std::string& full_name = type.full_name();
    if (full_name.compare(0, package.size(), package) != 0)
        return special_t::none;
    const std::string_view name = std::string_view(full_name).substr(package.size());
    static constexpr std::pair<std::string_view, special_t> names[] = {{"Any", special_t::any},
                                                                       {"Timestamp", special_t::timestamp},
                                                                       {"Duration", special_t::duration},
                                                                       {"FieldMask", special_t::field_mask},
                                                                       {"Struct", special_t::structure},
                                                                       {"Value", special_t::value},
                                                                       {"ListValue", special_t::list},
                                                                       {"Empty", special_t::empty},
                                                                       {"DoubleValue", special_t::wrapper},
                                                                       {"FloatValue", special_t::wrapper},
                                                                       {"Int64Value", special_t::wrapper},
                                                                       {"UInt64Value", special_t::wrapper},
                                                                       {"Int32Value", special_t::wrapper},
                                                                       {"UInt32Value", special_t::wrapper},
                                                                       {"BoolValue", special_t::wrapper},
                                                                       {"StringValue", special_t::wrapper},
                                                                       {"BytesValue", special_t::wrapper}};
    for (const auto& [known, kind] : names)
        if (name == known)
            return kind;
    return special_t::none;
}

// Whether the mapping writes the message as a JSON object.
bool writes_object(const gp::Message& message)
{
    switch (special_of(*message.GetDescriptor())) {
    case special_t::none:
    case special_t::any:
    case special_t::structure:
    case special_t::empty:
        return true;
    case special_t::value: {
        const gp::OneofDescriptor* kind = message.GetDescriptor()->FindOneofByName("kind");
        const field_t* set =
            kind == nullptr ? nullptr : message.GetReflection()->GetOneofFieldDescriptor(message, kind);
        return set != nullptr && set->number() == 5;
    }
    default:
        return false;
    }
}

bool is_null_value(const field_t& field)
{
    return field.cpp_type() == field_t::CPPTYPE_ENUM && field.enum_type()->full_name() == "google.protobuf.NullValue";
}

// The field `number` of a well-known type, as its schema has it: a pool of
// the caller's own may define a type of that name otherwise.
const field_t& field_of(const gp::Descriptor& type, int number, field_t::CppType cpp_type, bool repeated)
{
    const field_t* field = type.FindFieldByNumber(number);
    if (field == nullptr || field->cpp_type() != cpp_type || field->is_repeated() != repeated)
        throw refused{type.full_name() + " of another schema than the library's"};
    return *field;
}

// The most a Timestamp's or a Duration's text takes.
constexpr std::size_t max_time_size = 64;

// A text from the message, named in a refusal: its first 64 bytes, printable
// ASCII, the rest replaced.
std::string named(std::string_view text)
{
    std::string shown(text.substr(0, 64));
    for (char& c : shown)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return '"' + shown + (text.size() > 64 ? "\"..." : "\"");
}

class writer {
public:
    writer(const json_print_options& options, std::string& out, json_text::meter& meter)
        : m_options(options), m_print_defaults(options.print_defaults), m_meter(meter), m_out(out, meter)
    {
    }

    void top(const gp::Message& message)
    {
        // An Any's payload type is looked up where the whole message's type
        // was found.
        m_pool = message.GetDescriptor()->file()->pool();
        this->message(message, 0);
        // As the library: a line break after an object or array, none
        // after a well-known type's string, number or null.
        if (m_options.indent && (m_out.text().back() == '}' || m_out.text().back() == ']'))
            m_out.put('\n');
        m_out.fit();
    }

private:
    // An object or array at `level`: its members go one level in.
    class container {
    public:
        container(writer& w, int level, char open, char close) : m_w(w), m_level(level), m_close(close)
        {
            m_w.m_out.put(open);
        }
        void next()
        {
            if (!m_first)
                m_w.m_out.put(',');
            m_first = false;
            m_w.newline(m_level + 1);
        }
        void name(std::string_view name)
        {
            next();
            m_w.string(name);
            name_end();
        }
        // After a name written in place.
        void name_end()
        {
            m_w.m_out.put(':');
            if (m_w.m_options.indent)
                m_w.m_out.put(' ');
        }
        void close()
        {
            if (!m_first)
                m_w.newline(m_level);
            m_w.m_out.put(m_close);
        }
        int inner() const { return m_level + 1; }

    private:
        writer& m_w;
        int m_level;
        char m_close;
        bool m_first = true;
    };

    void newline(int level)
    {
        if (!m_options.indent)
            return;
        m_out.room_for(static_cast<std::size_t>(level) + 1)
            .append(1, '\n')
            .append(static_cast<std::size_t>(level), ' ');
    }

    void string(std::string_view text)
    {
        const std::size_t size = json_text::string_size(text);
        if (size == std::string::npos)
            throw refused{"a string that is not valid UTF-8"};
        json_text::append_string(m_out.room_for(size), text);
    }

    void message(const gp::Message& message, int level)
    {
        if (++m_depth > max_message_depth)
            throw refused{"a message nested more than " + std::to_string(max_message_depth) + " deep"};
        if (!m_own && holds_map_entries(message))
            copy_of(message, level);
        else
            write(message, level);
        --m_depth;
    }

    // Whether `message` has a map with entries of its own (not in the
    // messages it holds).
    static bool holds_map_entries(const gp::Message& message)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        for (int i = 0; i < type.field_count(); ++i)
            if (type.field(i)->is_map() && message.GetReflection()->FieldSize(message, type.field(i)) > 0)
                return true;
        return false;
    }

    // A message of the caller's that holds a map, written from a copy
    // parsed from its binary form, as a payload is: reflection would build
    // a list of a map's entries in the caller's message (see the header).
    void copy_of(const gp::Message& message, int level)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const std::size_t size = message.ByteSizeLong();
        json_text::held wire_held(m_meter, json_text::string_block(size));
        std::string wire;
        if (!message.SerializePartialToString(&wire))
            throw refused{"a " + type.full_name() + " of more than 2 GiB"};
        any_payload copy(type);
        const json_text::held copy_held(m_meter, object_cost(copy.message()) + parsed_cost(copy.message(), wire));
        if (!copy.message().ParsePartialFromString(wire))
            throw refused{"a " + type.full_name() +
                          " that does not read back from its binary form (a string that is not valid UTF-8, or "
                          "messages nested past the parser's limit)"};
        std::string().swap(wire);
        wire_held.release();
        // Whatever it holds is the printer's own: its maps are lists.
        m_own = true;
        write(copy.message(), level);
        m_own = false;
    }

    // What an empty message of the type of `empty` takes.
    static std::size_t object_cost(const gp::Message& empty) { return empty.SpaceUsedLong() + 16; }

    void write(const gp::Message& message, int level)
    {
        switch (special_of(*message.GetDescriptor())) {
        case special_t::none: {
            container object(*this, level, '{', '}');
            fields(message, object);
            object.close();
            break;
        }
        case special_t::any:
            any(message, level);
            break;
        case special_t::timestamp:
            timestamp(message);
            break;
        case special_t::duration:
            duration(message);
            break;
        case special_t::field_mask:
            field_mask(message);
            break;
        case special_t::structure:
            structure(message, level);
            break;
        case special_t::value:
            value(message, level);
            break;
        case special_t::list:
            list(message, level);
            break;
        case special_t::empty:
            container(*this, level, '{', '}').close();
            break;
        case special_t::wrapper: {
            const gp::Descriptor& type = *message.GetDescriptor();
            const field_t* field = type.FindFieldByNumber(1);
            if (field == nullptr || field->is_repeated() || field->cpp_type() == field_t::CPPTYPE_MESSAGE)
                throw refused{type.full_name() + " of another schema than the library's"};
            singular(message, *field, level);
            break;
        }
        }
    }

    void fields(const gp::Message& message, container& object)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        if (type.extension_range_count() > 0)
            throw refused{type.full_name() + ", which has extensions"};
        const gp::Reflection& r = *message.GetReflection();
        // The lists of fields below, each of the type's field count at most.
        const json_text::held lists(m_meter, 2 * (static_cast<std::size_t>(type.field_count()) * sizeof(void*) + 16));
        std::vector<const field_t*> listed;
        listed.reserve(static_cast<std::size_t>(type.field_count()));
        if (m_print_defaults) {
            // Where the library places them: in schema order the fields
            // that are not oneof members, and the messages set that it
            // writes as objects; after them, in field number order, the
            // oneof members that are not messages and the messages it writes
            // as a string, number, null or array (a Timestamp, a wrapper, a
            // ListValue ...).
            std::vector<const field_t*> set;
            r.ListFields(message, &set);
            for (int i = 0; i < type.field_count(); ++i) {
                const field_t* field = type.field(i);
                const bool in_place = field->is_repeated() ||
                                      (field->cpp_type() != field_t::CPPTYPE_MESSAGE
                                           ? field->containing_oneof() == nullptr
                                           : r.HasField(message, field) && writes_object(r.GetMessage(message, field)));
                if (in_place)
                    listed.push_back(field);
            }
            for (const field_t* field : set)
                if (!field->is_repeated() &&
                    (field->cpp_type() == field_t::CPPTYPE_MESSAGE ? !writes_object(r.GetMessage(message, field))
                                                                   : field->containing_oneof() != nullptr))
                    listed.push_back(field);
        } else {
            r.ListFields(message, &listed);
        }
        for (const field_t* field : listed) {
            if (field->type() == field_t::TYPE_GROUP)
                throw refused{"the group " + field->full_name()};
            object.name(field->json_name());
            if (field->is_map()) {
                map(message, *field, object.inner());
            } else if (field->is_repeated()) {
                repeated(message, *field, object.inner());
            } else if (is_null_value(*field) && !r.HasField(message, field)) {
                // A NullValue left at its default is written by name, where
                // one that is set is null: the library's defaults, which it
                // reads back as the same.
                m_out.put("\"NULL_VALUE\"");
            } else {
                singular(message, *field, object.inner());
            }
        }
    }

    void any(const gp::Message& any, int level)
    {
        const gp::Descriptor& type = *any.GetDescriptor();
        const gp::Reflection& r = *any.GetReflection();
        const field_t& url_field = field_of(type, 1, field_t::CPPTYPE_STRING, false);
        const field_t& value_field = field_of(type, 2, field_t::CPPTYPE_STRING, false);
        std::string url_scratch;
        std::string value_scratch;
        const std::string& url = r.GetStringReference(any, &url_field, &url_scratch);
        const std::string& value = r.GetStringReference(any, &value_field, &value_scratch);
        container object(*this, level, '{', '}');
        if (url.empty()) {
            if (!value.empty())
                throw refused{"an Any with a payload and no type"};
            object.close();
            return;
        }
        if (m_any_depth >= max_any_depth)
            throw refused{"an Any inside more than " + std::to_string(max_any_depth - 1) + " others"};
        if (std::string_view(url).substr(0, type_prefix.size()) != type_prefix)
            throw refused{"the Any type " + named(url)};
        const std::string_view name = std::string_view(url).substr(type_prefix.size());
        const gp::Descriptor* payload_type = nullptr;
        {
            // The pool looks names up as strings: a copy, as long as the
            // client's type.
            const json_text::held copied(m_meter, json_text::string_block(name.size()));
            payload_type = m_pool->FindMessageTypeByName(std::string(name));
        }
        if (payload_type == nullptr)
            throw refused{"the Any type " + named(url) + ", which is not known"};
        any_payload parsed(*payload_type);
        gp::Message& payload = parsed.message();
        // What the payload will hold, told from its bytes before they are
        // parsed; given back when it is dropped.
        const json_text::held unpacked(m_meter, object_cost(payload) + parsed_cost(payload, value));
        if (!payload.ParsePartialFromString(value))
            throw refused{"an Any whose payload is not a " + named(name)};
        object.name("@type");
        string(url);
        // An empty payload is its type alone, defaults or not. A payload
        // starts its own count of levels, and is the printer's own.
        if (!value.empty()) {
            ++m_any_depth;
            const int depth = m_depth;
            const bool own = m_own;
            m_own = true;
            if (special_of(*payload_type) != special_t::none) {
                // A well-known type is the member "value", in its own form;
                // an Any's payload in it (the only one that can hold fields)
                // is written without defaults, as the library writes it.
                object.name("value");
                m_depth = 0;
                const bool print_defaults = m_print_defaults;
                m_print_defaults = false;
                message(payload, object.inner());
                m_print_defaults = print_defaults;
            } else {
                m_depth = 1;
                fields(payload, object);
            }
            m_own = own;
            m_depth = depth;
            --m_any_depth;
        }
        object.close();
    }

    void timestamp(const gp::Message& message)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const gp::Reflection& r = *message.GetReflection();
        const std::int64_t seconds = r.GetInt64(message, &field_of(type, 1, field_t::CPPTYPE_INT64, false));
        const std::int32_t nanos = r.GetInt32(message, &field_of(type, 2, field_t::CPPTYPE_INT32, false));
        m_out.put('"');
        if (!wk::timestamp_text(seconds, nanos, m_out.room_for(max_time_size)))
            throw refused{"the Timestamp of " + std::to_string(seconds) + " s and " + std::to_string(nanos) +
                          " ns, out of range"};
        m_out.put('"');
    }

    void duration(const gp::Message& message)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const gp::Reflection& r = *message.GetReflection();
        const std::int64_t seconds = r.GetInt64(message, &field_of(type, 1, field_t::CPPTYPE_INT64, false));
        const std::int32_t nanos = r.GetInt32(message, &field_of(type, 2, field_t::CPPTYPE_INT32, false));
        m_out.put('"');
        if (!wk::duration_text(seconds, nanos, m_out.room_for(max_time_size)))
            throw refused{"the Duration of " + std::to_string(seconds) + " s and " + std::to_string(nanos) +
                          " ns, out of range or of opposite signs"};
        m_out.put('"');
    }

    void field_mask(const gp::Message& message)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const gp::Reflection& r = *message.GetReflection();
        const field_t& paths = field_of(type, 1, field_t::CPPTYPE_STRING, true);
        std::string scratch;
        const int count = r.FieldSize(message, &paths);
        // The joined paths, no longer than they are (the conversion only
        // drops '_'), and the conversion's two texts of the longest path
        // (it and twice it).
        std::size_t joined = 0;
        std::size_t longest = 0;
        for (int i = 0; i < count; ++i) {
            const std::size_t size = r.GetRepeatedStringReference(message, &paths, i, &scratch).size();
            joined += size + 1;
            longest = std::max(longest, size);
        }
        const json_text::held held(m_meter, json_text::string_block(joined) + 3 * json_text::string_block(longest));
        std::string text;
        text.reserve(joined);
        for (int i = 0; i < count; ++i) {
            const std::string& path = r.GetRepeatedStringReference(message, &paths, i, &scratch);
            if (i > 0)
                text += ',';
            if (!wk::field_mask_path_text(path, text))
                throw refused{"the FieldMask path " + named(path) + ", which would not read back as itself"};
        }
        string(text);
    }

    void structure(const gp::Message& message, int level)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const gp::Reflection& r = *message.GetReflection();
        const field_t& fields = field_of(type, 1, field_t::CPPTYPE_MESSAGE, true);
        if (!fields.is_map())
            throw refused{type.full_name() + " of another schema than the library's"};
        const field_t& key_field = field_of(*fields.message_type(), 1, field_t::CPPTYPE_STRING, false);
        const field_t& value_field = field_of(*fields.message_type(), 2, field_t::CPPTYPE_MESSAGE, false);
        // In the map's order, as map() writes a map.
        const int count = r.FieldSize(message, &fields);
        container object(*this, level, '{', '}');
        for (int i = 0; i < count; ++i) {
            const gp::Message& entry = r.GetRepeatedMessage(message, &fields, i);
            const gp::Reflection& entry_r = *entry.GetReflection();
            std::string scratch;
            object.name(entry_r.GetStringReference(entry, &key_field, &scratch));
            this->message(entry_r.GetMessage(entry, &value_field), object.inner());
        }
        object.close();
    }

    void value(const gp::Message& message, int level)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const gp::Reflection& r = *message.GetReflection();
        const gp::OneofDescriptor* kind = type.FindOneofByName("kind");
        const field_t* set = kind == nullptr ? nullptr : r.GetOneofFieldDescriptor(message, kind);
        // The library writes nothing for a Value with no kind (a member
        // left out, an element dropped, an empty text), and a number that
        // is not finite as a string, which it reads back as a string.
        if (set == nullptr)
            throw refused{"a google.protobuf.Value with no kind"};
        switch (set->number()) {
        case 1:
            field_of(type, 1, field_t::CPPTYPE_ENUM, false);
            m_out.put("null");
            return;
        case 2: {
            const double number = r.GetDouble(message, &field_of(type, 2, field_t::CPPTYPE_DOUBLE, false));
            if (!std::isfinite(number))
                throw refused{"a google.protobuf.Value of " + std::string(std::isnan(number) ? "NaN" : "infinity")};
            json_text::append_double(m_out.room_for(json_text::max_number_size), number);
            return;
        }
        case 3: {
            std::string scratch;
            string(r.GetStringReference(message, &field_of(type, 3, field_t::CPPTYPE_STRING, false), &scratch));
            return;
        }
        case 4:
            m_out.put(r.GetBool(message, &field_of(type, 4, field_t::CPPTYPE_BOOL, false)) ? "true" : "false");
            return;
        case 5:
        case 6:
            this->message(r.GetMessage(message, &field_of(type, set->number(), field_t::CPPTYPE_MESSAGE, false)),
                          level);
            return;
        default:
            throw refused{type.full_name() + " of another schema than the library's"};
        }
    }

    void list(const gp::Message& message, int level)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        const gp::Reflection& r = *message.GetReflection();
        const field_t& values = field_of(type, 1, field_t::CPPTYPE_MESSAGE, true);
        const int count = r.FieldSize(message, &values);
        container array(*this, level, '[', ']');
        for (int i = 0; i < count; ++i) {
            array.next();
            this->message(r.GetRepeatedMessage(message, &values, i), array.inner());
        }
        array.close();
    }

    void singular(const gp::Message& message, const field_t& field, int level)
    {
        const gp::Reflection& r = *message.GetReflection();
        switch (field.cpp_type()) {
        case field_t::CPPTYPE_INT32:
            m_out.put(std::to_string(r.GetInt32(message, &field)));
            return;
        case field_t::CPPTYPE_UINT32:
            m_out.put(std::to_string(r.GetUInt32(message, &field)));
            return;
        case field_t::CPPTYPE_INT64:
            m_out.put('"' + std::to_string(r.GetInt64(message, &field)) + '"');
            return;
        case field_t::CPPTYPE_UINT64:
            m_out.put('"' + std::to_string(r.GetUInt64(message, &field)) + '"');
            return;
        case field_t::CPPTYPE_DOUBLE:
            floating(r.GetDouble(message, &field), false);
            return;
        case field_t::CPPTYPE_FLOAT:
            floating(r.GetFloat(message, &field), true);
            return;
        case field_t::CPPTYPE_BOOL:
            m_out.put(r.GetBool(message, &field) ? "true" : "false");
            return;
        case field_t::CPPTYPE_ENUM:
            enumerator(field, r.GetEnumValue(message, &field));
            return;
        case field_t::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& text = r.GetStringReference(message, &field, &scratch);
            if (field.type() == field_t::TYPE_BYTES)
                json_text::append_base64(m_out.room_for(json_text::base64_size(text.size())), text);
            else
                string(text);
            return;
        }
        case field_t::CPPTYPE_MESSAGE:
            this->message(r.GetMessage(message, &field), level);
            return;
        }
    }

    void repeated(const gp::Message& message, const field_t& field, int level)
    {
        const gp::Reflection& r = *message.GetReflection();
        const int count = r.FieldSize(message, &field);
        container array(*this, level, '[', ']');
        for (int i = 0; i < count; ++i) {
            array.next();
            element(message, field, i, array.inner());
        }
        array.close();
    }

    void element(const gp::Message& message, const field_t& field, int i, int level)
    {
        const gp::Reflection& r = *message.GetReflection();
        switch (field.cpp_type()) {
        case field_t::CPPTYPE_INT32:
            m_out.put(std::to_string(r.GetRepeatedInt32(message, &field, i)));
            return;
        case field_t::CPPTYPE_UINT32:
            m_out.put(std::to_string(r.GetRepeatedUInt32(message, &field, i)));
            return;
        case field_t::CPPTYPE_INT64:
            m_out.put('"' + std::to_string(r.GetRepeatedInt64(message, &field, i)) + '"');
            return;
        case field_t::CPPTYPE_UINT64:
            m_out.put('"' + std::to_string(r.GetRepeatedUInt64(message, &field, i)) + '"');
            return;
        case field_t::CPPTYPE_DOUBLE:
            floating(r.GetRepeatedDouble(message, &field, i), false);
            return;
        case field_t::CPPTYPE_FLOAT:
            floating(r.GetRepeatedFloat(message, &field, i), true);
            return;
        case field_t::CPPTYPE_BOOL:
            m_out.put(r.GetRepeatedBool(message, &field, i) ? "true" : "false");
            return;
        case field_t::CPPTYPE_ENUM:
            enumerator(field, r.GetRepeatedEnumValue(message, &field, i));
            return;
        case field_t::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& text = r.GetRepeatedStringReference(message, &field, i, &scratch);
            if (field.type() == field_t::TYPE_BYTES)
                json_text::append_base64(m_out.room_for(json_text::base64_size(text.size())), text);
            else
                string(text);
            return;
        }
        case field_t::CPPTYPE_MESSAGE:
            this->message(r.GetRepeatedMessage(message, &field, i), level);
            return;
        }
    }

    void map(const gp::Message& message, const field_t& field, int level)
    {
        const gp::Reflection& r = *message.GetReflection();
        const field_t& key_field = *field.message_type()->map_key();
        const field_t& value_field = *field.message_type()->map_value();
        // The reflection's list of a map's entries, in the order of the
        // binary form the message was parsed from (the printer's own
        // messages only: see the header).
        const int count = r.FieldSize(message, &field);
        container object(*this, level, '{', '}');
        for (int i = 0; i < count; ++i) {
            const gp::Message& entry = r.GetRepeatedMessage(message, &field, i);
            object.next();
            map_key(entry, key_field);
            object.name_end();
            singular(entry, value_field, object.inner());
        }
        object.close();
    }

    // A map's key as a member's name, written where it is.
    void map_key(const gp::Message& entry, const field_t& key)
    {
        const gp::Reflection& r = *entry.GetReflection();
        switch (key.cpp_type()) {
        case field_t::CPPTYPE_STRING: {
            std::string scratch;
            string(r.GetStringReference(entry, &key, &scratch));
            return;
        }
        case field_t::CPPTYPE_INT32:
            string(std::to_string(r.GetInt32(entry, &key)));
            return;
        case field_t::CPPTYPE_UINT32:
            string(std::to_string(r.GetUInt32(entry, &key)));
            return;
        case field_t::CPPTYPE_INT64:
            string(std::to_string(r.GetInt64(entry, &key)));
            return;
        case field_t::CPPTYPE_UINT64:
            string(std::to_string(r.GetUInt64(entry, &key)));
            return;
        case field_t::CPPTYPE_BOOL:
            string(r.GetBool(entry, &key) ? "true" : "false");
            return;
        default:
            throw refused{"a map keyed by " + std::string(key.type_name())};
        }
    }

    void floating(double value, bool is_float)
    {
        if (std::isnan(value)) {
            m_out.put("\"NaN\"");
        } else if (std::isinf(value)) {
            m_out.put(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
        } else if (is_float) {
            json_text::append_float(m_out.room_for(json_text::max_number_size), static_cast<float>(value));
        } else {
            json_text::append_double(m_out.room_for(json_text::max_number_size), value);
        }
    }

    void enumerator(const field_t& field, int number)
    {
        // Whatever its number: null has no other.
        if (is_null_value(field)) {
            m_out.put("null");
            return;
        }
        if (const gp::EnumValueDescriptor* value = field.enum_type()->FindValueByNumber(number)) {
            string(value->name());
            return;
        }
        m_out.put(std::to_string(number));
    }

    const json_print_options& m_options;
    bool m_print_defaults;
    json_text::meter& m_meter;
    json_text::growing_text m_out;
    const gp::DescriptorPool* m_pool = nullptr;
    // Messages entered in the current payload, and Anys with a type entered.
    int m_depth = 0;
    int m_any_depth = 0;
    // Inside a message the printer parsed itself (a payload, a copy).
    bool m_own = false;
};

}  // namespace

json_print_result print_json(const gp::Message& message, const json_print_options& options, std::string& text,
                             vyro::util::memory_room* room)
{
    json_print_result result;
    json_text::meter meter(room);
    // Written apart, so that a refusal, the room's no or a failed
    // allocation leaves `text` as it was.
    std::string written;
    try {
        writer(options, written, meter).top(message);
    } catch (const refused& r) {
        result.result = json_print_result::outcome::refused;
        result.refusal = "cannot write " + r.why;
        result.peak_bytes = meter.peak();
        return result;
    } catch (const json_text::out_of_room&) {
        result.result = json_print_result::outcome::no_room;
        result.peak_bytes = meter.held();
        return result;
    }
    text.swap(written);
    result.peak_bytes = meter.peak();
    return result;
}

std::string print_json(const gp::Message& message, const json_print_options& options, std::string& text)
{
    return print_json(message, options, text, nullptr).refusal;
}

}  // namespace vyro::util::protobuf
