/*
 * Writes numbers, text and bytes as JSON tokens at the end of a string, and accounts for the
 * memory the output takes. string_size and append_string decode and classify code points through
 * the same helpers, so the size found first is the size written after. growing_text charges the
 * meter for a new block before taking it and releases the old one last; the meter asks the room
 * only when its total passes what was granted.
 */
#include "protobuf_json_text.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

namespace vyro::util::protobuf::json_text {

namespace {

// snprintf writes the locale's radix; the text always has '.'.
void delocalize(char* text)
{
    // Any other byte becomes a '.', one for one, so "1,5" ends as "1.5". Infinity's "inf" would
    // turn into "...", hence finite values only.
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
    // The lead byte is read unchecked: `at` must be inside the text.
    const unsigned char lead = byte(at);
    // The smallest code point that needs this length. Without it an overlong form such as e0 80 80
    // would pass as U+0000.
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
    // Checked before the continuation bytes are read, so a sequence cut off by the end fails
    // without reading past it.
    if (at + length > text.size())
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return false;
        // For e2 82 ac the value goes 0x2, 0x82, 0x20ac.
        cp = (cp << 6) | (byte(at + i) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return false;
    at += length;
    return true;
}

// The letter of a two-character escape (\" \\ \b \t \n \f \r), or 0.
char letter_escape(std::uint32_t cp)
{
    switch (cp) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return 0;
    }
}

// Whether the library writes `cp` (with no letter escape) as \u escapes.
bool u_escaped(std::uint32_t cp)
{
    return cp < 0x20 || cp == '<' || cp == '>' || (cp >= 0x7f && cp <= 0x9f) || escaped_beyond_latin1(cp);
}

}  // namespace

void append_double(std::string& out, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*g", DBL_DIG, value);
    delocalize(buffer);
    // 0.1 + 0.2 prints as "0.3" with 15 digits, which reads back as another double, so 17 digits
    // follow: "0.30000000000000004".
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
    // Read back as a float, not a double: 16777216 first gives "1.67772e+07", which is 16777200,
    // so nine digits are written.
    if (std::strtof(buffer, nullptr) != value) {
        std::snprintf(buffer, sizeof buffer, "%.*g", FLT_DIG + 3, static_cast<double>(value));
        delocalize(buffer);
    }
    out += buffer;
}

bool append_string(std::string& out, std::string_view text)
{
    // Written before the text is checked, so a false return leaves the quote and the part read so
    // far in `out`.
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (!next_code_point(text, at, cp, length))
            return false;
        // Letters go first, as u_escaped is also true for '\n' and the other controls below 0x20.
        if (const char letter = letter_escape(cp); letter != 0) {
            out += '\\';
            out += letter;
        } else if (u_escaped(cp)) {
            if (cp >= 0x10000) {
                append_u_escape(out, 0xd800 + ((cp - 0x10000) >> 10));
                append_u_escape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                append_u_escape(out, cp);
            }
        } else {
            out.append(text.substr(start, length));
        }
    }
    out += '"';
    return true;
}

std::size_t string_size(std::string_view text)
{
    std::size_t size = 2;
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (!next_code_point(text, at, cp, length))
            return std::string::npos;
        // The branches must match append_string's in order and width, or the room made from this
        // size would be wrong: "a<" counts 2 + 1 + 6 = 9.
        if (letter_escape(cp) != 0)
            size += 2;
        else if (u_escaped(cp))
            size += cp >= 0x10000 ? 12 : 6;
        else
            size += length;
    }
    return size;
}

void append_base64(std::string& out, std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out += '"';
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from sign-extending over their neighbours. Bytes 01 02
        // 03 give "AQID".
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
        // One byte left gives two letters and "==", two give three letters and "="; the bits not
        // filled are zero.
        if (i + 1 < bytes.size())
            bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    out += '"';
}

std::size_t string_block(std::size_t capacity)
{
    // A default string's capacity is its object's own buffer.
    return capacity <= std::string().capacity() ? 0 : capacity + 1 + 16;
}

void meter::charge(std::size_t bytes)
{
    // The sum stops at the largest size_t, as a wrapped total would look small and pass the check
    // below.
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t held = m_held > most - bytes ? most : m_held + bytes;
    if (held > m_granted) {
        if (m_room == nullptr) {
            m_granted = most;
        } else {
            // The room is asked for a new total, not an increment: a first charge of 1000 asks for
            // 66536.
            const std::size_t step = std::max<std::size_t>(held / 4, 64 * 1024);
            const std::size_t wanted = held > most - step ? held : held + step;
            if (!m_room->grow_to(wanted))
                throw out_of_room{};
            m_granted = wanted;
        }
    }
    m_held = held;
    m_peak = std::max(m_peak, m_held);
}

void growing_text::_grow(std::size_t more)
{
    const std::size_t size = m_text.size();
    const std::size_t most = m_text.max_size();
    // A text past what a string can hold: memory the process cannot have.
    if (more > most - size)
        throw std::bad_alloc();
    const std::size_t needed = size + more;
    constexpr std::size_t doubled_up_to = 64 * 1024;
    // For 1000 bytes needed the block is 2000, for 100000 it is 165536, for 1000000 it is 1250000.
    const std::size_t step = std::max(needed / 4, std::min(needed, doubled_up_to));
    _move_to(needed > most - step ? most : needed + step);
}

void growing_text::fit()
{
    constexpr std::size_t kept_past_end = 64 * 1024;
    if (m_text.capacity() - m_text.size() > kept_past_end)
        _move_to(m_text.size());
}

void growing_text::_move_to(std::size_t capacity)
{
    // A fresh string's reserve takes what it is asked (growing a used one
    // may take twice its old capacity instead): charged before it is made.
    std::size_t charged = string_block(capacity);
    m_meter.charge(charged);
    std::string next;
    try {
        // Both the reserve and the second charge can throw. `charged` is raised only after that
        // charge succeeds, so the handler gives back exactly what was taken, and m_text is still
        // untouched.
        next.reserve(capacity);
        // Rounded up by the library (a short block): charged as it is.
        if (const std::size_t block = string_block(next.capacity()); block > charged) {
            m_meter.charge(block - charged);
            charged = block;
        }
    } catch (...) {
        m_meter.release(charged);
        throw;
    }
    next.append(m_text);
    const std::size_t old_block = string_block(m_text.capacity());
    m_text.swap(next);
    // Frees the old block here rather than at the end of the function, so that the release below
    // follows the real freeing.
    std::string().swap(next);
    m_meter.release(old_block);
}

}  // namespace vyro::util::protobuf::json_text
