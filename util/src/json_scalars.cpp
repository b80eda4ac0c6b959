/*
 * Turns JSON scalars into C++ integers, floating-point numbers, booleans and bytes, and renders
 * them as short quotes for messages. The from_ functions of json_scalar tag a value with its kind,
 * and the converters switch on that tag and return false for what the target type cannot hold.
 * Strings are accepted for numbers too and go through text parsers of their own. Number parsing
 * relies on the character after the text ending the number, because the C functions get only a
 * start pointer.
 */
#include "json_scalars.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <locale.h>

namespace vyro::util::protobuf::detail {

namespace {

// The "C" locale fixes the decimal point as '.', whatever locale the process has set. The function
// static makes it once, even when several threads come first together.
locale_t c_locale()
{
    // No destructor: readers may run while the process's exit handlers do.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// How many bytes of a refusal's quote a value gives at most.
constexpr std::size_t quoted_bytes = 61;

// Reads an optional sign and decimal digits, and writes the result only on success. Leading zeros
// are fine, so "007" is 7, but a lone sign is refused, and so is any minus for an unsigned type,
// even "-0".
template <typename T>
bool integer_text(std::string_view digits, T& out)
{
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
            // Tests before multiplying, so the step itself cannot overflow. For int32 and
            // "-2147483648" the value is -214748364 and the last digit 8: (limit + 8) / 10 is also
            // -214748364, so it passes. A last digit 9 gives -214748363 and is refused.
            if (value < (limit + digit) / 10)
                return false;
            value = value * 10 - digit;
        } else {
            // The same test upwards: for int32 with 214748364 read so far, a next digit 7 passes
            // and an 8 is refused.
            if (value > (limit - static_cast<wide>(digit)) / 10)
                return false;
            value = value * 10 + static_cast<wide>(digit);
        }
    }
    out = static_cast<T>(value);
    return true;
}

// strtod's reading, the library's way: up to the first NUL, white space
// around the number allowed (but not a space at either end), any range.
// `text` is followed by a NUL in memory.
bool parse_double_text(std::string_view text, double& out)
{
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return false;
    const char* start = text.data();
    char* end = nullptr;
    out = ::strtod_l(start, &end, c_locale());
    // Tabs and line breaks after the number are skipped, so "1.5" with a trailing tab is read
    // while one with a trailing space was refused above.
    if (end != start)
        while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
            ++end;
    // Empty text fails the first test and text with anything left over the second. strtod also
    // reads "inf" and "nan" and turns overflow into infinity, so callers must check for a finite
    // result themselves.
    return *start != '\0' && *end == '\0';
}

// Converts only when the value is exactly a T: out of range or fractional means false, with `out`
// left alone. Null and booleans are never integers.
template <typename T>
bool integer_of(const json_scalar& value, T& out)
{
    switch (value.type) {
    case json_scalar::kind::unsigned_integer:
        // Compared as 64-bit unsigned, so a large value cannot turn negative first.
        if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(value.unsigned_value);
        return true;
    case json_scalar::kind::signed_integer: {
        const std::int64_t v = value.signed_value;
        // Negative values are gone for unsigned types after this, which makes the cast to unsigned
        // below exact.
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
    case json_scalar::kind::floating: {
        const double v = value.floating_value;
        // Whole, and inside the type: 2^63 and 2^64 are just outside.
        if (!std::isfinite(v) || v != std::trunc(v))
            return false;
        // The upper bound is 2 to the number of value bits, 2147483648.0 for int32, and is itself
        // excluded. The largest 64-bit integers have no exact double and would round up to that
        // power, so a comparison with max() would let it through to a cast that cannot hold it.
        if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
            v >= std::ldexp(1.0, std::numeric_limits<T>::digits))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    case json_scalar::kind::string:
        // Text is stricter than a number: the number 1e3 is 1000, but the string "1e3" is refused
        // at the 'e'.
        return integer_text(value.text, out);
    default:
        return false;
    }
}

// A double read from a string: the words first, then the number, which must
// be finite.
bool double_from_string(std::string_view text, double& out)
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

// The number of bytes of `text`'s first `most` that end on a character's
// start.
std::size_t whole_characters(std::string_view text, std::size_t most)
{
    if (text.size() <= most)
        return text.size();
    std::size_t end = most;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. With a limit of 61 and a three-byte
    // character at 60 to 62, byte 61 is such a byte and byte 60 is not, so 60 bytes are kept and
    // the character is dropped whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return end;
}

}  // namespace

json_scalar json_scalar::from_bool(bool value)
{
    json_scalar scalar;
    scalar.type = kind::boolean;
    scalar.boolean = value;
    return scalar;
}

// Takes the text of a number that is already known to be well formed and not empty. A whole number
// outside 64 bits becomes floating: 18446744073709551615 stays an unsigned integer,
// 18446744073709551616 becomes a double. False means that the number is too large even for a
// double, such as 1e999.
bool json_scalar::from_number(std::string_view text, json_scalar& out)
{
    out = json_scalar();
    out.text = text;
    bool integer = true;
    for (const char c : text)
        if (c == '.' || c == 'e' || c == 'E') {
            integer = false;
            break;
        }
    if (integer) {
        // A whole number keeps its class while it fits 64 bits.
        char* end = nullptr;
        // The C functions set errno on overflow but do not clear it on success, so an old error
        // would look like one of this call.
        errno = 0;
        // The sign alone picks the class: "-0" is a signed integer, "0" an unsigned one.
        if (text.front() == '-') {
            const long long value = std::strtoll(text.data(), &end, 10);
            if (errno == 0) {
                out.type = kind::signed_integer;
                out.signed_value = value;
                return true;
            }
        } else {
            const unsigned long long value = std::strtoull(text.data(), &end, 10);
            if (errno == 0) {
                out.type = kind::unsigned_integer;
                out.unsigned_value = value;
                return true;
            }
        }
    }
    out.type = kind::floating;
    out.floating_value = ::strtod_l(text.data(), nullptr, c_locale());
    // Overflow gives infinity and is refused; a number too small for a double comes out as zero or
    // close to it and is accepted.
    return std::isfinite(out.floating_value);
}

json_scalar json_scalar::from_string(std::string_view text)
{
    json_scalar scalar;
    scalar.type = kind::string;
    scalar.text = text;
    return scalar;
}

std::string quoted_text(std::string_view text)
{
    // The limit counts bytes before escaping, so the quote can come out longer: 61 backslashes
    // give 122.
    const std::size_t kept = whole_characters(text, quoted_bytes);
    std::string out = "\"";
    for (const char c : text.substr(0, kept)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            // Control characters are written as four hex digits, so a line feed, 0x0a, ends in
            // 000a and a message stays on one line.
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    if (kept < text.size())
        out += "...";
    return out;
}

std::string quoted(const json_scalar& value)
{
    switch (value.type) {
    case json_scalar::kind::null:
        return "null";
    case json_scalar::kind::boolean:
        return value.boolean ? "true" : "false";
    case json_scalar::kind::string:
        return quoted_text(value.text);
    // Numbers are shown as they were written, so 1e3 is not turned into 1000.
    default:
        // A number's text is ASCII.
        return value.text.size() > 64 ? std::string(value.text.substr(0, 64)) + "..." : std::string(value.text);
    }
}

// The templates are local to this file; these overloads are how other code reaches them, one for
// each integer type.
bool parse_integer_text(std::string_view text, std::int32_t& out) { return integer_text(text, out); }
bool parse_integer_text(std::string_view text, std::int64_t& out) { return integer_text(text, out); }
bool parse_integer_text(std::string_view text, std::uint32_t& out) { return integer_text(text, out); }
bool parse_integer_text(std::string_view text, std::uint64_t& out) { return integer_text(text, out); }

bool integer_from(const json_scalar& value, std::int32_t& out) { return integer_of(value, out); }
bool integer_from(const json_scalar& value, std::int64_t& out) { return integer_of(value, out); }
bool integer_from(const json_scalar& value, std::uint32_t& out) { return integer_of(value, out); }
bool integer_from(const json_scalar& value, std::uint64_t& out) { return integer_of(value, out); }

// Large integers can lose their last digits: 9007199254740993 becomes 9007199254740992.
bool double_from(const json_scalar& value, double& out)
{
    // An integer converts to the nearest double, as in the library.
    switch (value.type) {
    case json_scalar::kind::unsigned_integer:
        out = static_cast<double>(value.unsigned_value);
        return true;
    case json_scalar::kind::signed_integer:
        out = static_cast<double>(value.signed_value);
        return true;
    case json_scalar::kind::floating:
        out = value.floating_value;
        return true;
    case json_scalar::kind::string:
        return double_from_string(value.text, out);
    default:
        return false;
    }
}

bool float_from(const json_scalar& value, float& out)
{
    constexpr double most = std::numeric_limits<float>::max();
    switch (value.type) {
    case json_scalar::kind::floating:
        // Refused only when it rounds past the largest float.
        out = static_cast<float>(value.floating_value);
        // A number is judged after rounding: 3.4028235e38 lies just above the largest float,
        // rounds down to it and is accepted. The same digits in a string are refused below.
        return !std::isinf(out);
    case json_scalar::kind::unsigned_integer:
        // No range check is needed, since the largest 64-bit integer, about 1.8e19, is far below
        // the largest float.
        out = static_cast<float>(value.unsigned_value);
        return true;
    case json_scalar::kind::signed_integer:
        out = static_cast<float>(value.signed_value);
        return true;
    case json_scalar::kind::string: {
        const std::string_view text = value.text;
        double v = 0;
        // Handled apart because the text path below accepts only finite values.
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
    default:
        return false;
    }
}

// Accepts a JSON boolean or one of ten words in any case. The string "1" is true, but the number 1
// is refused.
bool bool_from(const json_scalar& value, bool& out)
{
    if (value.type == json_scalar::kind::boolean) {
        out = value.boolean;
        return true;
    }
    // The longest word, "false", has five letters. The limit also keeps the copy below inside its
    // six-byte buffer.
    if (value.type != json_scalar::kind::string || value.text.size() > 5)
        return false;
    char word[6] = {};
    for (std::size_t i = 0; i < value.text.size(); ++i) {
        const char c = value.text[i];
        word[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lowered(word, value.text.size());
    for (const char* yes : {"true", "t", "yes", "y", "1"})
        if (lowered == yes) {
            out = true;
            return true;
        }
    for (const char* no : {"false", "f", "no", "n", "0"})
        if (lowered == no) {
            out = false;
            return true;
        }
    return false;
}

namespace {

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
    // Padding is optional but must be exact: three characters pass alone or with one "=", while
    // two characters with one "=" add up to 3 and are refused.
    const std::size_t tail = data.size() % 4;
    // One sextet is no byte; padding, if any, completes the last group.
    if (tail == 1 || (padding != 0 && (tail == 0 || tail + padding != 4)))
        return false;
    // Checked before a byte is kept: a refused text costs no buffer.
    for (const char c : data)
        if (sextet(c) < 0)
            return false;
    std::string decoded;
    // Three bytes for each full group of four, and at most two more from the tail.
    decoded.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : data) {
        // Four sextets make 24 bits, which are cut into three bytes from the top down.
        bits = (bits << 6) | static_cast<std::uint32_t>(sextet(c));
        if (++held == 4) {
            decoded.push_back(static_cast<char>(bits >> 16));
            decoded.push_back(static_cast<char>(bits >> 8));
            decoded.push_back(static_cast<char>(bits));
            bits = 0;
            held = 0;
        }
    }
    // Two sextets hold 12 bits, one byte and 4 spare. "QQ" is 0x410 and gives 0x41; "QR" is 0x411
    // and is refused for its spare bit.
    if (held == 2) {
        if ((bits & 0xf) != 0)
            return false;
        decoded.push_back(static_cast<char>(bits >> 4));
    } else if (held == 3) {
        // Three sextets hold 18 bits, two bytes and 2 spare.
        if ((bits & 0x3) != 0)
            return false;
        decoded.push_back(static_cast<char>(bits >> 10));
        decoded.push_back(static_cast<char>(bits >> 2));
    }
    // Assigned only here, so a refused text leaves the caller's string as it was.
    out = std::move(decoded);
    return true;
}

}  // namespace

// Text without any of the four special characters decodes the same in both alphabets, so the first
// try settles it. Text that mixes them, such as '-' with '+', fails both tries. Empty text
// succeeds with no bytes.
bool bytes_from(std::string_view text, std::string& out)
{
    return base64_decode(text, true, out) || base64_decode(text, false, out);
}

}  // namespace vyro::util::protobuf::detail
