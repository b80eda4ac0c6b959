#include "vyro/util/protobuf_json_reader.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include <locale.h>

#include <google/protobuf/descriptor.h>

namespace vyro::util::protobuf {

namespace {

namespace gp = google::protobuf;
using json = nlohmann::json;
using field_t = gp::FieldDescriptor;

// The library's JSON parser refuses a document whose objects nest deeper
// than this (arrays do not count; members the type does not know do).
constexpr int max_depth = 100;
// Arrays in arrays are followed this deep at most (the library reads any
// depth, but a reader that recurses must stop somewhere).
constexpr int max_array_depth = 1000;

bool is_well_known(const gp::Descriptor& type) { return type.file()->package() == "google.protobuf"; }

// Whether the reader reads values of the field's type; the others are
// refused where the document has them.
bool readable(const field_t& field)
{
    if (field.type() == field_t::TYPE_GROUP || field.is_extension())
        return false;
    if (field.is_map())
        return field.message_type()->map_key()->type() == field_t::TYPE_STRING &&
               (field.message_type()->map_value()->cpp_type() != field_t::CPPTYPE_MESSAGE ||
                !is_well_known(*field.message_type()->map_value()->message_type()));
    return field.cpp_type() != field_t::CPPTYPE_MESSAGE || !is_well_known(*field.message_type());
}

// --- numbers, as the library's conversions take them -------------------------

std::string quoted(const json& value)
{
    // Bounded: the refusal names the datum, not the client's whole text.
    if (value.is_object())
        return "an object";
    if (value.is_array())
        return "an array";
    if (value.is_string() && value.get_ref<const std::string&>().size() > 61)
        return json(value.get_ref<const std::string&>().substr(0, 61))
                   .dump(-1, ' ', false, json::error_handler_t::replace) +
               "...";
    return value.dump();
}

// A decimal integer, the whole text: an optional sign, then digits.
template <typename T>
bool parse_integer_text(const std::string& text, T& out)
{
    std::string_view digits(text);
    if (digits.empty() || digits.front() == ' ' || digits.back() == ' ')
        return false;
    bool negative = false;
    if (digits.front() == '-' || digits.front() == '+') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return false;
    using wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    if (negative && !std::is_signed_v<T>)
        return false;
    // Accumulated towards the sign so that the most negative value fits.
    wide value = 0;
    const wide limit =
        negative ? static_cast<wide>(std::numeric_limits<T>::min()) : static_cast<wide>(std::numeric_limits<T>::max());
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        if (negative) {
            if (value < (limit + digit) / 10)
                return false;
            value = value * 10 - digit;
        } else {
            if (value > (limit - static_cast<wide>(digit)) / 10)
                return false;
            value = value * 10 + static_cast<wide>(digit);
        }
    }
    out = static_cast<T>(value);
    return true;
}

locale_t c_locale()
{
    // No destructor: readers may run while the process's exit handlers do.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// strtod's reading, the library's way: up to the first NUL, white space
// around the number allowed (but not a space at either end), any range.
bool parse_double_text(const std::string& text, double& out)
{
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return false;
    const char* start = text.c_str();
    char* end = nullptr;
    out = ::strtod_l(start, &end, c_locale());
    if (end != start)
        while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
            ++end;
    return *start != '\0' && *end == '\0';
}

template <typename T>
bool integer_from(const json& value, T& out)
{
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 && !std::is_signed_v<T>)
            return false;
        if constexpr (std::is_signed_v<T>) {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                return false;
        } else if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Whole, and inside the type: 2^63 and 2^64 are just outside.
        if (!std::isfinite(v) || v != std::trunc(v))
            return false;
        if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
            v >= std::ldexp(1.0, std::numeric_limits<T>::digits))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    if (value.is_string())
        return parse_integer_text(value.get_ref<const std::string&>(), out);
    return false;
}

// A double read from a string: the words first, then the number, which must
// be finite.
bool double_from_string(const std::string& text, double& out)
{
    if (text == "Infinity") {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == "-Infinity") {
        out = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return parse_double_text(text, out) && std::isfinite(out);
}

bool double_from(const json& value, double& out)
{
    // An integer converts to the nearest double, as in the library.
    if (value.is_number()) {
        out = value.get<double>();
        return true;
    }
    if (value.is_string())
        return double_from_string(value.get_ref<const std::string&>(), out);
    return false;
}

bool float_from(const json& value, float& out)
{
    constexpr double most = std::numeric_limits<float>::max();
    if (value.is_number_float()) {
        // Refused only when it rounds past the largest float.
        const double v = value.get<double>();
        out = static_cast<float>(v);
        return !std::isinf(out);
    }
    if (value.is_number()) {
        out = value.get<float>();
        return true;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        double v = 0;
        if (text == "Infinity" || text == "-Infinity" || text == "NaN") {
            double_from_string(text, v);
            out = static_cast<float>(v);
            return true;
        }
        // Text is held to the largest float itself.
        if (!parse_double_text(text, v) || !std::isfinite(v) || v > most || v < -most)
            return false;
        out = static_cast<float>(v);
        return true;
    }
    return false;
}

bool bool_from(const json& value, bool& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>();
        return true;
    }
    if (!value.is_string())
        return false;
    std::string word = value.get_ref<const std::string&>();
    for (auto& c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const char* yes : {"true", "t", "yes", "y", "1"})
        if (word == yes) {
            out = true;
            return true;
        }
    for (const char* no : {"false", "f", "no", "n", "0"})
        if (word == no) {
            out = false;
            return true;
        }
    return false;
}

// --- base64 -------------------------------------------------------------------

// One alphabet, padded or not, no white space, the bits past the last
// byte zero: what the library's unescaping reads.
bool base64_decode(std::string_view text, bool url_safe, std::string& out)
{
    const auto sextet = [url_safe](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == (url_safe ? '-' : '+'))
            return 62;
        if (c == (url_safe ? '_' : '/'))
            return 63;
        return -1;
    };
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const std::string_view data = text.substr(0, text.size() - padding);
    const std::size_t tail = data.size() % 4;
    // One sextet is no byte; padding, if any, completes the last group.
    if (tail == 1 || (padding != 0 && (tail == 0 || tail + padding != 4)))
        return false;
    std::string decoded;
    decoded.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : data) {
        const int v = sextet(c);
        if (v < 0)
            return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++held == 4) {
            decoded.push_back(static_cast<char>(bits >> 16));
            decoded.push_back(static_cast<char>(bits >> 8));
            decoded.push_back(static_cast<char>(bits));
            bits = 0;
            held = 0;
        }
    }
    if (held == 2) {
        if ((bits & 0xf) != 0)
            return false;
        decoded.push_back(static_cast<char>(bits >> 4));
    } else if (held == 3) {
        if ((bits & 0x3) != 0)
            return false;
        decoded.push_back(static_cast<char>(bits >> 10));
        decoded.push_back(static_cast<char>(bits >> 2));
    }
    out = std::move(decoded);
    return true;
}

// --- the reader ---------------------------------------------------------------

class reader {
public:
    explicit reader(const json_read_options& options) : m_options(options) {}

    // `enclosing`: how many objects hold the value.
    std::string message(const json& value, gp::Message& target, int enclosing)
    {
        if (!value.is_object())
            return "expected an object for " + target.GetDescriptor()->full_name() + ", found " + quoted(value);
        const int depth = enclosing + 1;
        if (depth > max_depth)
            return too_deep();
        const gp::Descriptor& type = *target.GetDescriptor();
        std::vector<const gp::OneofDescriptor*> oneofs;
        for (const auto& member : value.items()) {
            const field_t* field = find_field(type, member.key());
            if (field == nullptr) {
                if (!m_options.ignore_unknown_fields)
                    return "no member \"" + member.key() + "\" in " + type.full_name();
                if (depth + object_depth(member.value(), max_depth - depth) > max_depth)
                    return too_deep();
                continue;
            }
            if (!readable(*field))
                return "member \"" + member.key() + "\": its type is not read from JSON here";
            if (member.value().is_null())
                continue;
            if (const gp::OneofDescriptor* oneof = field->containing_oneof()) {
                for (const auto* taken : oneofs)
                    if (taken == oneof)
                        return "member \"" + member.key() + "\": the oneof " + oneof->name() + " is already set";
                oneofs.push_back(oneof);
            }
            std::string error = field->is_map()        ? map(member.value(), target, *field, depth)
                                : field->is_repeated() ? repeated(member.value(), target, *field, depth)
                                                       : singular(member.value(), target, *field, depth);
            if (!error.empty())
                return "member \"" + member.key() + "\": " + error;
        }
        return {};
    }

private:
    static std::string too_deep() { return "objects nested deeper than " + std::to_string(max_depth); }

    static const field_t* find_field(const gp::Descriptor& type, const std::string& key)
    {
        for (int i = 0; i < type.field_count(); ++i)
            if (type.field(i)->json_name() == key)
                return type.field(i);
        return type.FindFieldByName(key);
    }

    // How many objects nest in a skipped value, counted up to just past
    // `room`; past max_array_depth arrays in arrays, counted as too deep.
    static int object_depth(const json& value, int room, int arrays = 0)
    {
        if (!value.is_structured() || room < 0)
            return 0;
        if (value.is_array() && arrays >= max_array_depth)
            return room + 1;
        const int own = value.is_object() ? 1 : 0;
        int deepest = 0;
        for (const auto& element : value) {
            deepest = std::max(deepest, object_depth(element, room - own, value.is_array() ? arrays + 1 : 0));
            if (own + deepest > room)
                break;
        }
        return own + deepest;
    }

    std::string singular(const json& value, gp::Message& target, const field_t& field, int enclosing)
    {
        const gp::Reflection& r = *target.GetReflection();
        if (field.cpp_type() == field_t::CPPTYPE_MESSAGE)
            return message(value, *r.MutableMessage(&target, &field), enclosing);
        return scalar(value, field, [&](auto&& v) { set(r, target, field, v); });
    }

    // Arrays inside the array are read as their elements, and a value that
    // is not an array as the one element; a null element is left out.
    std::string repeated(const json& value, gp::Message& target, const field_t& field, int enclosing, int arrays = 0)
    {
        if (value.is_null())
            return {};
        if (!value.is_array()) {
            const gp::Reflection& r = *target.GetReflection();
            if (field.cpp_type() == field_t::CPPTYPE_MESSAGE)
                return message(value, *r.AddMessage(&target, &field), enclosing);
            return scalar(value, field, [&](auto&& v) { add(r, target, field, v); });
        }
        if (arrays >= max_array_depth)
            return "arrays nested deeper than " + std::to_string(max_array_depth);
        for (const auto& element : value) {
            std::string error = repeated(element, target, field, enclosing, arrays + 1);
            if (!error.empty())
                return error;
        }
        return {};
    }

    std::string map(const json& value, gp::Message& target, const field_t& field, int enclosing)
    {
        if (!value.is_object())
            return "expected an object for a map, found " + quoted(value);
        const int depth = enclosing + 1;
        if (depth > max_depth)
            return too_deep();
        const gp::Reflection& r = *target.GetReflection();
        const field_t& key_field = *field.message_type()->map_key();
        const field_t& value_field = *field.message_type()->map_value();
        for (const auto& member : value.items()) {
            gp::Message& entry = *r.AddMessage(&target, &field);
            const gp::Reflection& er = *entry.GetReflection();
            er.SetString(&entry, &key_field, member.key());
            // A null value is the type's default.
            if (member.value().is_null()) {
                if (value_field.cpp_type() == field_t::CPPTYPE_MESSAGE)
                    er.MutableMessage(&entry, &value_field);
                continue;
            }
            std::string error =
                value_field.cpp_type() == field_t::CPPTYPE_MESSAGE
                    ? message(member.value(), *er.MutableMessage(&entry, &value_field), depth)
                    : scalar(member.value(), value_field, [&](auto&& v) { set(er, entry, value_field, v); });
            if (!error.empty())
                return "map key \"" + member.key() + "\": " + error;
        }
        return {};
    }

    // Converts `value` for the scalar field and hands it to `store`, or says
    // why not. An enum name the type lacks, when unknown names are skipped,
    // stores nothing.
    template <typename Store>
    std::string scalar(const json& value, const field_t& field, Store&& store)
    {
        const auto refused = [&] { return "cannot read " + quoted(value) + " as " + field.type_name(); };
        switch (field.cpp_type()) {
        case field_t::CPPTYPE_INT32: {
            std::int32_t v = 0;
            if (!integer_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_INT64: {
            std::int64_t v = 0;
            if (!integer_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_UINT32: {
            std::uint32_t v = 0;
            if (!integer_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_UINT64: {
            std::uint64_t v = 0;
            if (!integer_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_DOUBLE: {
            double v = 0;
            if (!double_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_FLOAT: {
            float v = 0;
            if (!float_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_BOOL: {
            bool v = false;
            if (!bool_from(value, v))
                return refused();
            store(v);
            return {};
        }
        case field_t::CPPTYPE_STRING: {
            if (!value.is_string())
                return refused();
            if (field.type() == field_t::TYPE_STRING) {
                store(value.get_ref<const std::string&>());
                return {};
            }
            const auto& text = value.get_ref<const std::string&>();
            std::string bytes;
            if (!base64_decode(text, true, bytes) && !base64_decode(text, false, bytes))
                return refused();
            store(bytes);
            return {};
        }
        case field_t::CPPTYPE_ENUM:
            return enumerator(value, field, store);
        case field_t::CPPTYPE_MESSAGE:
            break;
        }
        return refused();
    }

    template <typename Store>
    std::string enumerator(const json& value, const field_t& field, Store&& store)
    {
        const gp::EnumDescriptor& type = *field.enum_type();
        if (!value.is_string()) {
            std::int32_t number = 0;
            if (!integer_from(value, number))
                return "cannot read " + quoted(value) + " as enum " + type.full_name();
            store(enum_number{number});
            return {};
        }
        std::string name = value.get_ref<const std::string&>();
        if (const auto* found = type.FindValueByName(name)) {
            store(enum_number{found->number()});
            return {};
        }
        std::int32_t number = 0;
        if (parse_integer_text(name, number) && type.FindValueByNumber(number) != nullptr) {
            store(enum_number{number});
            return {};
        }
        if (m_options.case_insensitive_enums) {
            for (auto& c : name)
                c = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            if (const auto* found = type.FindValueByName(name)) {
                store(enum_number{found->number()});
                return {};
            }
        }
        if (m_options.ignore_unknown_fields)
            return {};
        return "no value " + quoted(value) + " in enum " + type.full_name();
    }

    struct enum_number {
        int value;
    };

    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, std::int32_t v)
    {
        r.SetInt32(&m, &f, v);
    }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, std::int64_t v)
    {
        r.SetInt64(&m, &f, v);
    }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, std::uint32_t v)
    {
        r.SetUInt32(&m, &f, v);
    }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, std::uint64_t v)
    {
        r.SetUInt64(&m, &f, v);
    }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, double v) { r.SetDouble(&m, &f, v); }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, float v) { r.SetFloat(&m, &f, v); }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, bool v) { r.SetBool(&m, &f, v); }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, const std::string& v)
    {
        r.SetString(&m, &f, v);
    }
    static void set(const gp::Reflection& r, gp::Message& m, const field_t& f, enum_number v)
    {
        r.SetEnumValue(&m, &f, v.value);
    }

    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, std::int32_t v)
    {
        r.AddInt32(&m, &f, v);
    }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, std::int64_t v)
    {
        r.AddInt64(&m, &f, v);
    }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, std::uint32_t v)
    {
        r.AddUInt32(&m, &f, v);
    }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, std::uint64_t v)
    {
        r.AddUInt64(&m, &f, v);
    }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, double v) { r.AddDouble(&m, &f, v); }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, float v) { r.AddFloat(&m, &f, v); }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, bool v) { r.AddBool(&m, &f, v); }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, const std::string& v)
    {
        r.AddString(&m, &f, v);
    }
    static void add(const gp::Reflection& r, gp::Message& m, const field_t& f, enum_number v)
    {
        r.AddEnumValue(&m, &f, v.value);
    }

    const json_read_options& m_options;
};

}  // namespace

std::string read_json(const json& document, gp::Message& message, const json_read_options& options)
{
    if (is_well_known(*message.GetDescriptor()))
        return "the well-known type " + message.GetDescriptor()->full_name() + " is not read from JSON here";
    // Filled apart, so that a refusal or a failed allocation leaves the
    // message as it was.
    std::unique_ptr<gp::Message> read(message.New());
    std::string error = reader(options).message(document, *read, 0);
    if (!error.empty())
        return error;
    message.GetReflection()->Swap(&message, read.get());
    return {};
}

}  // namespace vyro::util::protobuf
