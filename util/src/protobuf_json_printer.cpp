#include "vyro/util/protobuf_json_printer.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

namespace vyro::util::protobuf {

namespace {

namespace gp = google::protobuf;
using field_t = gp::FieldDescriptor;

constexpr std::string_view any_name = "google.protobuf.Any";
constexpr std::string_view type_prefix = "type.googleapis.com/";
// Packed Any inside packed Any are written this deep at most.
constexpr int max_any_depth = 8;

// Refusals travel as this, caught at the top; a std::bad_alloc passes.
struct refused {
    std::string why;
};

bool is_well_known(const gp::Descriptor& type) { return type.file()->package() == "google.protobuf"; }

// --- the library's number and text forms --------------------------------------

// snprintf writes the locale's radix; the text always has '.'.
void delocalize(char* text)
{
    for (char* c = text; *c != '\0'; ++c)
        if (*c != '.' && *c != '-' && *c != '+' && *c != 'e' && (*c < '0' || *c > '9'))
            *c = '.';
}

// The shortest of 15 and 17 significant digits that reads back.
void append_double(std::string& out, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*g", DBL_DIG, value);
    delocalize(buffer);
    if (std::strtod(buffer, nullptr) != value) {
        std::snprintf(buffer, sizeof buffer, "%.*g", DBL_DIG + 2, value);
        delocalize(buffer);
    }
    out += buffer;
}

// The shortest of 6 and 9 significant digits that reads back.
void append_float(std::string& out, float value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*g", FLT_DIG, static_cast<double>(value));
    delocalize(buffer);
    if (std::strtof(buffer, nullptr) != value) {
        std::snprintf(buffer, sizeof buffer, "%.*g", FLT_DIG + 3, static_cast<double>(value));
        delocalize(buffer);
    }
    out += buffer;
}

// The code points the library writes as \u escapes besides the controls,
// '<' and '>': format and separator characters.
bool escaped_beyond_latin1(std::uint32_t cp)
{
    return cp == 0xad || (cp >= 0x600 && cp <= 0x603) || cp == 0x6dd || cp == 0x70f || (cp >= 0x17b4 && cp <= 0x17b5) ||
           (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x206a && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) ||
           (cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f);
}

void append_u_escape(std::string& out, std::uint32_t unit)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(unit >> shift) & 0xf];
}

// The next code point of valid UTF-8 at `at`, advancing it; false when the
// bytes are not UTF-8.
bool next_code_point(std::string_view text, std::size_t& at, std::uint32_t& cp, std::size_t& length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        cp = lead & 0x1f;
        length = 2;
        min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        cp = lead & 0x0f;
        length = 3;
        min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        cp = lead & 0x07;
        length = 4;
        min = 0x10000;
    } else {
        return false;
    }
    if (at + length > text.size())
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return false;
        cp = (cp << 6) | (byte(at + i) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return false;
    at += length;
    return true;
}

void append_string(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (!next_code_point(text, at, cp, length))
            throw refused{"a string that is not valid UTF-8"};
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (cp < 0x20 || cp == '<' || cp == '>' || (cp >= 0x7f && cp <= 0x9f) || escaped_beyond_latin1(cp)) {
            if (cp >= 0x10000) {
                append_u_escape(out, 0xd800 + ((cp - 0x10000) >> 10));
                append_u_escape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                append_u_escape(out, cp);
            }
            continue;
        }
        out.append(text.substr(start, length));
    }
    out += '"';
}

void append_base64(std::string& out, std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t bits = (static_cast<unsigned char>(bytes[i]) << 16) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                   static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += alphabet[(bits >> 6) & 63];
        out += alphabet[bits & 63];
    }
    if (i < bytes.size()) {
        std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    out += '"';
}

// --- the writer ---------------------------------------------------------------

class writer {
public:
    writer(const json_print_options& options, std::string& out) : m_options(options), m_out(out) {}

    void top(const gp::Message& message)
    {
        // An Any's payload type is looked up where the whole message's type
        // was found.
        m_pool = message.GetDescriptor()->file()->pool();
        this->message(message, 0);
        if (m_options.indent)
            m_out += '\n';
    }

private:
    // An object or array at `level`: its members go one level in.
    class container {
    public:
        container(writer& w, int level, char open, char close) : m_w(w), m_level(level), m_close(close)
        {
            m_w.m_out += open;
        }
        void next()
        {
            if (!m_first)
                m_w.m_out += ',';
            m_first = false;
            m_w.newline(m_level + 1);
        }
        void name(std::string_view name)
        {
            next();
            append_string(m_w.m_out, name);
            m_w.m_out += ':';
            if (m_w.m_options.indent)
                m_w.m_out += ' ';
        }
        void close()
        {
            if (!m_first)
                m_w.newline(m_level);
            m_w.m_out += m_close;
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
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(level), ' ');
    }

    void message(const gp::Message& message, int level)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        if (type.full_name() == any_name) {
            any(message, level);
            return;
        }
        container object(*this, level, '{', '}');
        fields(message, object);
        object.close();
    }

    void fields(const gp::Message& message, container& object)
    {
        const gp::Descriptor& type = *message.GetDescriptor();
        if (is_well_known(type))
            throw refused{"the well-known type " + type.full_name()};
        if (type.extension_range_count() > 0)
            throw refused{type.full_name() + ", which has extensions"};
        const gp::Reflection& r = *message.GetReflection();
        std::vector<const field_t*> listed;
        if (m_options.print_defaults) {
            // Schema order, oneof members only when set; the oneof
            // members that are not messages go last, in field number order,
            // where the library places them.
            std::vector<const field_t*> set;
            r.ListFields(message, &set);
            for (int i = 0; i < type.field_count(); ++i) {
                const field_t* field = type.field(i);
                const bool is_message = field->cpp_type() == field_t::CPPTYPE_MESSAGE;
                if (field->containing_oneof() != nullptr && !is_message)
                    continue;
                if (field->is_repeated() || !is_message || r.HasField(message, field))
                    listed.push_back(field);
            }
            for (const field_t* field : set)
                if (field->containing_oneof() != nullptr && field->cpp_type() != field_t::CPPTYPE_MESSAGE)
                    listed.push_back(field);
        } else {
            r.ListFields(message, &listed);
        }
        for (const field_t* field : listed) {
            if (field->type() == field_t::TYPE_GROUP)
                throw refused{"the group " + field->full_name()};
            object.name(field->json_name());
            if (field->is_map())
                map(message, *field, object.inner());
            else if (field->is_repeated())
                repeated(message, *field, object.inner());
            else
                singular(message, *field, object.inner());
        }
    }

    void any(const gp::Message& any, int level)
    {
        const gp::Descriptor& type = *any.GetDescriptor();
        const gp::Reflection& r = *any.GetReflection();
        const field_t* url_field = type.FindFieldByNumber(1);
        const field_t* value_field = type.FindFieldByNumber(2);
        std::string url_scratch;
        std::string value_scratch;
        const std::string& url = r.GetStringReference(any, url_field, &url_scratch);
        const std::string& value = r.GetStringReference(any, value_field, &value_scratch);
        container object(*this, level, '{', '}');
        if (url.empty()) {
            if (!value.empty())
                throw refused{"an Any with a payload and no type"};
            object.close();
            return;
        }
        // Each payload is parsed again, so its nesting is not bounded by
        // the binary parser's: bounded here.
        if (m_any_depth >= max_any_depth)
            throw refused{"an Any inside more than " + std::to_string(max_any_depth) + " others"};
        if (std::string_view(url).substr(0, type_prefix.size()) != type_prefix)
            throw refused{"the Any type \"" + url + "\""};
        const std::string name = url.substr(type_prefix.size());
        const gp::DescriptorPool* pool = m_pool;
        const gp::Descriptor* payload_type = pool->FindMessageTypeByName(name);
        if (payload_type == nullptr)
            throw refused{"the Any type \"" + url + "\", which is not known"};
        std::unique_ptr<gp::DynamicMessageFactory> dynamic;
        const gp::Message* prototype = nullptr;
        if (pool == gp::DescriptorPool::generated_pool()) {
            prototype = gp::MessageFactory::generated_factory()->GetPrototype(payload_type);
        } else {
            dynamic = std::make_unique<gp::DynamicMessageFactory>(pool);
            dynamic->SetDelegateToGeneratedFactory(true);
            prototype = dynamic->GetPrototype(payload_type);
        }
        if (prototype == nullptr)
            throw refused{"the Any type \"" + url + "\", which cannot be made"};
        std::unique_ptr<gp::Message> payload(prototype->New());
        if (!payload->ParsePartialFromString(value))
            throw refused{"an Any whose payload is not a " + name};
        object.name("@type");
        append_string(m_out, url);
        // An empty payload is its type alone, defaults or not.
        if (!value.empty()) {
            ++m_any_depth;
            fields(*payload, object);
            --m_any_depth;
        }
        object.close();
    }

    void singular(const gp::Message& message, const field_t& field, int level)
    {
        const gp::Reflection& r = *message.GetReflection();
        switch (field.cpp_type()) {
        case field_t::CPPTYPE_INT32:
            m_out += std::to_string(r.GetInt32(message, &field));
            return;
        case field_t::CPPTYPE_UINT32:
            m_out += std::to_string(r.GetUInt32(message, &field));
            return;
        case field_t::CPPTYPE_INT64:
            m_out += '"' + std::to_string(r.GetInt64(message, &field)) + '"';
            return;
        case field_t::CPPTYPE_UINT64:
            m_out += '"' + std::to_string(r.GetUInt64(message, &field)) + '"';
            return;
        case field_t::CPPTYPE_DOUBLE:
            floating(r.GetDouble(message, &field), false);
            return;
        case field_t::CPPTYPE_FLOAT:
            floating(r.GetFloat(message, &field), true);
            return;
        case field_t::CPPTYPE_BOOL:
            m_out += r.GetBool(message, &field) ? "true" : "false";
            return;
        case field_t::CPPTYPE_ENUM:
            enumerator(field, r.GetEnumValue(message, &field));
            return;
        case field_t::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& text = r.GetStringReference(message, &field, &scratch);
            if (field.type() == field_t::TYPE_BYTES)
                append_base64(m_out, text);
            else
                append_string(m_out, text);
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
            m_out += std::to_string(r.GetRepeatedInt32(message, &field, i));
            return;
        case field_t::CPPTYPE_UINT32:
            m_out += std::to_string(r.GetRepeatedUInt32(message, &field, i));
            return;
        case field_t::CPPTYPE_INT64:
            m_out += '"' + std::to_string(r.GetRepeatedInt64(message, &field, i)) + '"';
            return;
        case field_t::CPPTYPE_UINT64:
            m_out += '"' + std::to_string(r.GetRepeatedUInt64(message, &field, i)) + '"';
            return;
        case field_t::CPPTYPE_DOUBLE:
            floating(r.GetRepeatedDouble(message, &field, i), false);
            return;
        case field_t::CPPTYPE_FLOAT:
            floating(r.GetRepeatedFloat(message, &field, i), true);
            return;
        case field_t::CPPTYPE_BOOL:
            m_out += r.GetRepeatedBool(message, &field, i) ? "true" : "false";
            return;
        case field_t::CPPTYPE_ENUM:
            enumerator(field, r.GetRepeatedEnumValue(message, &field, i));
            return;
        case field_t::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& text = r.GetRepeatedStringReference(message, &field, i, &scratch);
            if (field.type() == field_t::TYPE_BYTES)
                append_base64(m_out, text);
            else
                append_string(m_out, text);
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
        // The reflection's view of a map, in the map's order for a message
        // parsed or built through its map (where a map built entry by
        // entry through reflection keeps the order of its adding).
        const int count = r.FieldSize(message, &field);
        container object(*this, level, '{', '}');
        for (int i = 0; i < count; ++i) {
            const gp::Message& entry = r.GetRepeatedMessage(message, &field, i);
            object.name(map_key(entry, key_field));
            singular(entry, value_field, object.inner());
        }
        object.close();
    }

    static std::string map_key(const gp::Message& entry, const field_t& key)
    {
        const gp::Reflection& r = *entry.GetReflection();
        switch (key.cpp_type()) {
        case field_t::CPPTYPE_STRING:
            return r.GetString(entry, &key);
        case field_t::CPPTYPE_INT32:
            return std::to_string(r.GetInt32(entry, &key));
        case field_t::CPPTYPE_UINT32:
            return std::to_string(r.GetUInt32(entry, &key));
        case field_t::CPPTYPE_INT64:
            return std::to_string(r.GetInt64(entry, &key));
        case field_t::CPPTYPE_UINT64:
            return std::to_string(r.GetUInt64(entry, &key));
        case field_t::CPPTYPE_BOOL:
            return r.GetBool(entry, &key) ? "true" : "false";
        default:
            throw refused{"a map keyed by " + std::string(key.type_name())};
        }
    }

    void floating(double value, bool is_float)
    {
        if (std::isnan(value)) {
            m_out += "\"NaN\"";
        } else if (std::isinf(value)) {
            m_out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
        } else if (is_float) {
            append_float(m_out, static_cast<float>(value));
        } else {
            append_double(m_out, value);
        }
    }

    void enumerator(const field_t& field, int number)
    {
        if (const gp::EnumValueDescriptor* value = field.enum_type()->FindValueByNumber(number)) {
            append_string(m_out, value->name());
            return;
        }
        m_out += std::to_string(number);
    }

    const json_print_options& m_options;
    std::string& m_out;
    const gp::DescriptorPool* m_pool = nullptr;
    int m_any_depth = 0;
};

}  // namespace

std::string print_json(const gp::Message& message, const json_print_options& options, std::string& text)
{
    std::string written;
    try {
        writer(options, written).top(message);
    } catch (const refused& r) {
        return "cannot write " + r.why;
    }
    text.swap(written);
    return {};
}

}  // namespace vyro::util::protobuf
