/*
 * Checks names before they are used in paths or URLs and escapes text for URLs. A depot name is
 * one path component and may hold any valid UTF-8 without control characters, while
 * check_url_segment accepts only a small ASCII set that needs no escaping. The checks return
 * nothing and throw publish_error at the first broken rule, with the name passed through quoted()
 * so that raw bytes stay out of messages.
 */
#include "vyro/tools/publisher/names.hpp"

#include "vyro/kit/names.hpp"

#include <cstdio>

namespace vyro::tools::publisher {

namespace {

// The text as a quoted, printable form for messages: bytes outside printable
// ASCII are written as \xNN.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (unsigned char c : text) {
        // The backslash is escaped as well, to \x5c, so that a name containing the four characters
        // \x0a cannot be confused with a real line feed.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "'";
}

}  // namespace

void check_depot_name(const std::string& name)
{
    const std::string prefix = "Depot name " + quoted(name) + " ";
    if (name.empty())
        throw publish_error("Depot name is empty");
    if (name == "." || name == "..")
        throw publish_error(prefix + "is not a name");
    if (name.find('/') != std::string::npos)
        throw publish_error(prefix + "has more than one path component");
    // The limit counts bytes, not characters: "é" takes two.
    if (name.size() > max_depot_name_size)
        throw publish_error(prefix + "is " + std::to_string(name.size()) + " bytes long, more than " +
                            std::to_string(max_depot_name_size));
    if (!vyro::kit::is_valid_utf8(name))
        throw publish_error(prefix + "is not valid UTF-8");
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            throw publish_error(prefix + "contains a control character");
}

void check_url_segment(const std::string& what, const std::string& value)
{
    // These need a test of their own: an empty value would pass the loop below untouched, and dots
    // are allowed characters there.
    if (value.empty() || value == "." || value == "..")
        throw publish_error(what + " name " + quoted(value) + " is not a name");
    for (unsigned char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            throw publish_error(what + " name " + quoted(value) + " may hold only letters, digits, '.', '_' and '-'");
    }
}

// Works byte by byte, so a character outside ASCII becomes several escapes: "a é" gives
// "a%20%C3%A9". A '/' is escaped too, which makes the result a single segment rather than a path.
std::string url_escape(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

}  // namespace vyro::tools::publisher
