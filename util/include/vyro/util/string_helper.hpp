#pragma once
// Small text helpers: hexadecimal encoding, dotted version numbers,
// replace-all, remote routes and a number test.
//
// Header-only and stateless: every function is reentrant and may run on any
// thread. Only decode_hex and decode_hex_nibble throw (std::runtime_error).

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyro::util::string_helper {

// Two hexadecimal digits per byte, in byte order; upper-case digits when
// `upper_case` is set.
inline std::string to_hex_string(const std::string& bytes, bool upper_case)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    const char* digits = upper_case ? upper : lower;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

// The value 0..15 of one hexadecimal digit (either case); throws
// std::runtime_error("not a hexadecimal digit!") for anything else.
inline std::uint8_t decode_hex_nibble(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::runtime_error("not a hexadecimal digit!");
}

// The bytes of a hexadecimal text, one per pair of digits. Throws
// std::runtime_error: "hex_string has an odd number of digits!" before
// decoding anything, or "not a hexadecimal digit!" for the first bad digit.
// No partial result is ever returned.
inline std::string decode_hex(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        throw std::runtime_error("hex_string has an odd number of digits!");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto high = decode_hex_nibble(hex[i]);
        const auto low = decode_hex_nibble(hex[i + 1]);
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

// True only when `lhs` is a strictly lower version than `rhs` with the same
// number of dot-separated components (runs of dots count as one separator).
// Components are read as `stoi` reads them; a component that cannot be read
// gives false unless an earlier component already decided. Never throws.
inline bool compare_version_number(const std::string& lhs, const std::string& rhs)
{
    std::vector<std::string> left;
    std::vector<std::string> right;
    boost::algorithm::split(left, lhs, boost::algorithm::is_any_of("."), boost::algorithm::token_compress_on);
    boost::algorithm::split(right, rhs, boost::algorithm::is_any_of("."), boost::algorithm::token_compress_on);
    if (left.size() != right.size())
        return false;
    try {
        for (std::size_t i = 0; i < left.size(); ++i) {
            const int l = std::stoi(left[i], nullptr, 10);
            const int r = std::stoi(right[i], nullptr, 10);
            if (l > r)
                return false;
            if (l < r)
                return true;
        }
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

// A copy of `text` with every occurrence of `from` replaced by `to`, searched
// left to right; replaced text is never searched again. An empty `from`
// leaves the text unchanged.
inline std::string replace_all(const std::string& text, const char* from, const char* to)
{
    std::string result = text;
    const std::size_t from_length = std::strlen(from);
    if (from_length == 0)
        return result;
    const std::size_t to_length = std::strlen(to);
    std::size_t position = 0;
    while ((position = result.find(from, position, from_length)) != std::string::npos) {
        result.replace(position, from_length, to, to_length);
        position += to_length;
    }
    return result;
}

// The origin immediately followed by the path.
inline std::string format_remote_route(const std::string& path, const std::string& origin) { return origin + path; }

// Whether the whole text reads as a number for strtod (sign, decimal point,
// exponent and hexadecimal forms included), and does not begin with white
// space or a letter (so "inf" and "nan" are not numbers).
inline bool is_numeric(const std::string& text)
{
    if (text.empty())
        return false;
    const auto first = static_cast<unsigned char>(text.front());
    if (std::isspace(first) || std::isalpha(first))
        return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    // An embedded zero byte ends strtod's view of the text early; such a text
    // is not a number.
    return end == text.c_str() + text.size();
}

}  // namespace vyro::util::string_helper
