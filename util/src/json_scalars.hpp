#pragma once
// One JSON scalar as the JSON reader hands it over, and its conversions to
// the values of schema fields, the protobuf library's way.
//
// What the library reads is the text a strict JSON reader would print again
// (the API's form: the frame parsed, then written out compactly, then read):
// so a number keeps the class that reading gives it (an integer without
// sign, one with a sign, or a floating-point number, as nlohmann/json and
// strtoull/strtoll/strtod classify it), and the conversions below take a
// number of each class as the library takes that class's printed form.
//
// No state: any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyro::util::protobuf::detail {

struct json_scalar {
    enum class kind { null, boolean, unsigned_integer, signed_integer, floating, string };
    kind type = kind::null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double floating_value = 0;
    // A string's content, or a number's own text. Followed by a NUL byte in
    // memory (the JSON reader's buffer), so that C conversions may read it.
    std::string_view text;

    static json_scalar null_value() { return {}; }
    static json_scalar from_bool(bool value);
    // `text` must hold a number of JSON's grammar, followed by a NUL byte.
    // False when it is outside a double's range (the JSON reader refuses it).
    static bool from_number(std::string_view text, json_scalar& out);
    static json_scalar from_string(std::string_view text);

    bool is_number() const
    {
        return type == kind::unsigned_integer || type == kind::signed_integer || type == kind::floating;
    }
};

// The value named in a refusal, bounded: a string's first 61 bytes (cut at a
// character's start) as a JSON string with "..." after it, a number's first
// 64 characters; never the client's whole text.
std::string quoted(const json_scalar& value);
// Any text the same way: a JSON string of its first 61 bytes, with "...".
std::string quoted_text(std::string_view text);

// A decimal integer, the whole text: an optional sign, then digits.
bool parse_integer_text(std::string_view text, std::int32_t& out);
bool parse_integer_text(std::string_view text, std::int64_t& out);
bool parse_integer_text(std::string_view text, std::uint32_t& out);
bool parse_integer_text(std::string_view text, std::uint64_t& out);

// The field conversions: false when the library refuses the value for a
// field of that type.
bool integer_from(const json_scalar& value, std::int32_t& out);
bool integer_from(const json_scalar& value, std::int64_t& out);
bool integer_from(const json_scalar& value, std::uint32_t& out);
bool integer_from(const json_scalar& value, std::uint64_t& out);
bool double_from(const json_scalar& value, double& out);
bool float_from(const json_scalar& value, float& out);
bool bool_from(const json_scalar& value, bool& out);
// A bytes field's text: standard or URL-safe base64, as the library reads it.
bool bytes_from(std::string_view text, std::string& out);

}  // namespace vyro::util::protobuf::detail
