#include "vyro/tools/publisher/names.hpp"

#include <cstdio>

namespace vyro::tools::publisher {

namespace {

// The text as a quoted, printable form for messages: bytes outside printable
// ASCII are written as \xNN.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (unsigned char c : text) {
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

bool is_valid_utf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        unsigned long code = 0;
        unsigned long minimum = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            code = c & 0x1f;
            minimum = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            code = c & 0x0f;
            minimum = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            code = c & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (n - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (s[i + k] & 0x3f);
        }
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

void check_depot_name(const std::string& name)
{
    const std::string prefix = "Depot name " + quoted(name) + " ";
    if (name.empty())
        throw publish_error("Depot name is empty");
    if (name == "." || name == "..")
        throw publish_error(prefix + "is not a name");
    if (name.find('/') != std::string::npos)
        throw publish_error(prefix + "has more than one path component");
    if (name.size() > max_depot_name_size)
        throw publish_error(prefix + "is " + std::to_string(name.size()) + " bytes long, more than " +
                            std::to_string(max_depot_name_size));
    if (!is_valid_utf8(name))
        throw publish_error(prefix + "is not valid UTF-8");
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            throw publish_error(prefix + "contains a control character");
}

void check_url_segment(const std::string& what, const std::string& value)
{
    if (value.empty() || value == "." || value == "..")
        throw publish_error(what + " name " + quoted(value) + " is not a name");
    for (unsigned char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            throw publish_error(what + " name " + quoted(value) + " may hold only letters, digits, '.', '_' and '-'");
    }
}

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
