#include "protobuf_json_text.hpp"

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vyro::util::protobuf::json_text {

namespace {

// snprintf writes the locale's radix; the text always has '.'.
void delocalize(char* text)
{
    for (char* c = text; *c != '\0'; ++c)
        if (*c != '.' && *c != '-' && *c != '+' && *c != 'e' && (*c < '0' || *c > '9'))
            *c = '.';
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

}  // namespace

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

bool append_string(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (!next_code_point(text, at, cp, length))
            return false;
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
    return true;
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

}  // namespace vyro::util::protobuf::json_text
