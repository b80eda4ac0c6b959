/*
 * Checks names, UTF-8 text and link targets, and turns raw bytes into text fit to show on one
 * line. One sequence decoder serves both the validity check and the display: its 0 fails the first
 * and makes the second escape a single byte. The display goes in steps, each appending one
 * character's form and answering how many input bytes it used. The link check works on the path
 * text alone and asks the file system nothing.
 */
#include "vyro/kit/names.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyro::kit {

namespace {

// The components of a "/"-separated name, without empty and "." ones.
std::vector<std::string_view> components(std::string_view name)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        const std::string_view part = name.substr(start, end - start);
        // ".." is kept for the caller to judge: "a//./../b/" gives "a", ".." and "b".
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The length of the well-formed UTF-8 sequence at `at`; 0 when the bytes
// there are none (a stray continuation, an impossible lead byte, a sequence
// cut short, an overlong form, a surrogate, a code point past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const unsigned char lead = bytes[at];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // `at` must be below the size, so this cannot wrap; it comes before any continuation byte is
    // read.
    if (size - at < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[at + k] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (bytes[at + k] & 0x3Fu);
    }
    // The lead byte alone does not settle these: E0 80 80 decodes to 0, under 0x800, and F4 90 80
    // 80 to 0x110000.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

bool is_one_path_component(std::string_view name)
{
    // A NUL would end the name early in a C call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::size_t append_shown(std::string& out, std::string_view text, std::size_t at)
{
    static const char digits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
        switch (byte) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
        return 1;
    }
    // Stays 0 for lengths 1 and 4: the characters hidden below all take two or three bytes, so the
    // others need no decoding.
    std::uint32_t code = 0;
    if (length == 2)
        code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
    else if (length == 3)
        code = ((byte & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
               (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
    // C1 controls, the line and paragraph separators, and the bidirectional controls, which could
    // break the line or reorder what is read around them.
    const bool hidden = (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
                        (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    if (!hidden) {
        out.append(text.substr(at, length));
        return length;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(code >> shift) & 0x0F];
    return length;
}

std::string printable_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        i += append_shown(out, text, i);
    return out;
}

bool link_stays_inside(std::string_view entry_name, std::string_view target)
{
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string_view::npos)
        return false;
    // The folders the link sits in: the named components before its leaf.
    const std::vector<std::string_view> entry_parts = components(entry_name);
    if (entry_parts.empty())
        return false;
    // For "a/b/link" this is 2: "../../x" stays inside, "../../../x" does not.
    std::size_t depth = entry_parts.size() - 1;
    for (const std::string_view part : entry_parts)
        if (part == "..")
            return false;
    bool named = false;
    for (const std::string_view part : components(target)) {
        if (part == "..") {
            // After a named component ".." is refused even where it would cancel out, as in
            // "x/../y": x may itself be a link, and its parent then lies elsewhere.
            if (named || depth == 0)
                return false;
            --depth;
        } else {
            named = true;
        }
    }
    return true;
}

}  // namespace vyro::kit
