/*
 * Names the kind of an answer from its first bytes by trying the most telling marks first: nothing
 * at all, the capsule's magic, markup, JSON, plain text, and last a short hex dump. The helpers
 * compare without regard to case and test for printable content. No state is kept between calls.
 */
#include "answer_start.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "vyro/util/capsule_format.hpp"

namespace vyro::pipeline {

namespace {

// Only `text` is folded, so the prefix must come in lower case: "<html" matches "<HtMl", while a
// prefix of "<HTML" would match nothing.
bool starts_with_folded(std::string_view text, std::string_view lower_prefix)
{
    if (text.size() < lower_prefix.size())
        return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i])
            return false;
    return true;
}

bool contains_folded(std::string_view text, std::string_view lower_needle)
{
    for (std::size_t at = 0; at + lower_needle.size() <= text.size(); ++at)
        if (starts_with_folded(text.substr(at), lower_needle))
            return true;
    return false;
}

// Printable ASCII, white space, and bytes of UTF-8 sequences.
bool is_text(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (u >= 0x20 && u < 0x7f) || u == '\t' || u == '\n' || u == '\r';
    });
}

}  // namespace

bool begins_as_capsule(std::string_view first_bytes)
{
    if (first_bytes.size() < 4)
        return false;
    std::uint32_t value = 0;
    // The first byte is the lowest: 01 02 03 04 reads as 0x04030201, whatever the host's byte
    // order.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(first_bytes[static_cast<std::size_t>(i)]);
    return value == vyro::util::capsule_format::magic;
}

std::string describe_answer_start(std::string_view first_bytes)
{
    if (first_bytes.empty())
        return "no content";
    if (begins_as_capsule(first_bytes))
        return "the full form's capsule";
    std::string_view text = first_bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '<') {
        // An XHTML page may open with "<?xml" and hold "<html" further on, so HTML is tried first.
        if (starts_with_folded(text, "<!doctype html") || contains_folded(text, "<html"))
            return "an HTML page";
        if (starts_with_folded(text, "<?xml"))
            return "an XML document";
    }
    if (!text.empty() && (text.front() == '{' || text.front() == '[') && is_text(text))
        return "JSON text";
    // Judged on the whole input, not the trimmed `text`; the hex below likewise shows a byte-order
    // mark that was skipped.
    if (is_text(first_bytes))
        return "text";
    std::string out = "bytes beginning";
    const std::size_t shown = std::min<std::size_t>(first_bytes.size(), 8);
    for (std::size_t i = 0; i < shown; ++i) {
        // A space, two digits and the terminator fill the four bytes exactly.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(first_bytes[i]));
        out += hex;
    }
    return out;
}

}  // namespace vyro::pipeline
