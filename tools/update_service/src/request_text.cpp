/*
 * Turns the raw text of a request into values the service can act on: a number, decoded text,
 * query pairs or a byte range. Malformed input shows in the return value, except in parse_query,
 * which keeps whatever part of a key or value could be decoded. parse_query relies on
 * percent_decode, and parse_range on parse_int for both of its bounds.
 */
#include "request_text.hpp"

#include <algorithm>

#include "vyro/kit/format.hpp"

namespace vyro::tools::detail {

bool parse_int(const std::string& text, std::int64_t& out)
{
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the loop cannot overflow and
    // needs no check of its own.
    if (text.empty() || text.size() > 18)
        return false;
    std::int64_t value = 0;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
        if (text.size() == 1)
            return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    out = negative ? -value : value;
    return true;
}

bool percent_decode(const std::string& in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must exist: for "%4" i + 2 equals the size, so the escape is refused.
        if (i + 2 >= in.size())
            return false;
        const int hi = vyro::kit::hex_digit_value(in[i + 1]);
        const int lo = vyro::kit::hex_digit_value(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::map<std::string, std::string> parse_query(const std::string& query)
{
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            // Without '=' eq is npos, so the whole pair becomes the key and the value stays empty:
            // "a&b=2" gives a="" and b="2".
            const auto eq = pair.find('=');
            std::string key;
            std::string value;
            percent_decode(pair.substr(0, eq), key);
            if (eq != std::string::npos)
                percent_decode(pair.substr(eq + 1), value);
            out[key] = value;
        }
        start = end + 1;
    }
    return out;
}

// One range of the "bytes" unit; anything else (several ranges, another
// unit, bad syntax) is ignored as RFC 9110 allows.
range_kind parse_range(const std::string& header, std::uint64_t size, byte_range& out)
{
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0)
        return range_kind::none;
    const std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos)
        return range_kind::none;
    const auto dash = spec.find('-');
    if (dash == std::string::npos)
        return range_kind::none;
    const std::string a = spec.substr(0, dash);
    const std::string b = spec.substr(dash + 1);
    std::int64_t first = 0;
    std::int64_t last = 0;
    if (a.empty()) {
        if (!parse_int(b, last) || last < 0)
            return range_kind::none;
        if (last == 0 || size == 0)
            return range_kind::unsatisfiable;
        // The last N bytes, at most the whole file: of 1000 bytes, "-200" gives 800-999 and
        // "-5000" gives 0-999.
        const auto suffix = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
        out = {size - suffix, size - 1};
        return range_kind::satisfiable;
    }
    if (!parse_int(a, first) || first < 0)
        return range_kind::none;
    if (b.empty()) {
        last = static_cast<std::int64_t>(size) - 1;
    } else if (!parse_int(b, last) || last < first) {
        return range_kind::none;
    }
    // An open range may arrive here with last below first, as "1000-" does for 1000 bytes. The
    // test also keeps size - 1 below from wrapping when the file is empty.
    if (static_cast<std::uint64_t>(first) >= size)
        return range_kind::unsatisfiable;
    out = {static_cast<std::uint64_t>(first), std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1)};
    return range_kind::satisfiable;
}

bool header_safe(const std::string& value)
{
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get refused.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

}  // namespace vyro::tools::detail
