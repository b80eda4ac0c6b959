/*
 * Turns raw header lines into a validated byte range. answer_headers::on_line takes one line at a
 * time, clears its state at a status line and passes a Content-Range line to parse_content_range,
 * which moves a cursor through the text with small helpers. The result is written only once the
 * whole value has passed, so a failed parse leaves the caller's range as it was.
 */
#include "http_answer.hpp"

#include <cctype>
#include <cstring>

namespace vyro::downloader::detail {

namespace {

// A decimal number at `p`; false when there is none or it does not fit.
bool read_number(const char*& p, const char* end, std::int64_t& out)
{
    const char* start = p;
    std::int64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // Checked before multiplying, so no digit can overflow: the largest value let through,
        // 922337203685477579, grows to at most 9223372036854775799.
        if (value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*p - '0');
        ++p;
    }
    out = value;
    return p != start;
}

void skip_blanks(const char*& p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
}

}  // namespace

bool starts_with_ci(const char* data, std::size_t size, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (size < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i])
            return false;
    }
    return true;
}

bool parse_content_range(const char* line, std::size_t size, content_range& out)
{
    static const char name[] = "content-range:";
    if (!starts_with_ci(line, size, name))
        return false;
    // sizeof counts the terminating NUL, hence the minus one: the cursor lands just after the
    // colon.
    const char* p = line + sizeof name - 1;
    const char* end = line + size;
    skip_blanks(p, end);
    if (!starts_with_ci(p, static_cast<std::size_t>(end - p), "bytes "))
        return false;
    p += 6;
    skip_blanks(p, end);
    content_range range;
    if (p < end && *p == '*') {
        ++p;
    } else {
        if (!read_number(p, end, range.first) || p >= end || *p != '-')
            return false;
        ++p;
        if (!read_number(p, end, range.last) || range.last < range.first)
            return false;
    }
    if (p >= end || *p != '/')
        return false;
    ++p;
    if (p < end && *p == '*') {
        ++p;
    } else if (!read_number(p, end, range.size)) {
        return false;
    }
    // Only the line's end may follow.
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    if (p != end)
        return false;
    // Positions count from zero: with a size of 100, "0-99" passes and "0-100" fails.
    if (range.size >= 0 && range.first >= 0 && range.last >= range.size)
        return false;
    if (range.first < 0 && range.size < 0)
        return false;  // "bytes */*" says nothing
    out = range;
    return true;
}

void answer_headers::on_line(const char* data, std::size_t size)
{
    if (starts_with_ci(data, size, "http/")) {
        range_given = false;
        range = content_range();
        return;
    }
    if (!starts_with_ci(data, size, "content-range:"))
        return;
    // Set before parsing, so a malformed line still differs from an absent one: range_given is
    // true while range keeps its -1 defaults.
    range_given = true;
    range = content_range();
    content_range parsed;
    if (parse_content_range(data, size, parsed))
        range = parsed;
}

}  // namespace vyro::downloader::detail
