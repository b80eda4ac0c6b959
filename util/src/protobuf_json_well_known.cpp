/*
 * Converts instants, durations and lists of field paths to and from the strings JSON carries for
 * them. The readers work through the text with small helpers and store into their outputs only
 * once the whole text is accepted. The time writers check the range, reserve, then append. Dates
 * pass through a count of days since 1970, and a path is written in camelCase only after being
 * converted back to prove that nothing was lost.
 */
#include "protobuf_json_well_known.hpp"

#include <cstddef>

namespace vyro::util::protobuf::well_known {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (the era arithmetic of H. Hinnant's chrono algorithms).
std::int64_t days_from_civil(std::int64_t year, int month, int day)
{
    // Years are counted from March, so that a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. The -399 makes the division round down for negative
    // years: year -1 falls in era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date has era 4 and day
    // 135080 of it, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days before the division by 365. On the last day of an
    // era, 146096, they leave 145999, which gives year 399; without them it would be 400.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // The inverse of the month formula above: day 31 gives (155 + 2) / 153 = 1, which is April,
    // and the next line makes it day 1.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // January and February return to the calendar year that the March count took them from.
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

int days_in_month(std::int64_t year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // `month` must be 1 to 12, as it indexes the table unchecked. By the leap rule February has 29
    // days in 2000 but 28 in 1900.
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads 1 to `width` digits at `at` into `value`, within [min, max].
bool read_field(std::string_view text, std::size_t& at, std::size_t width, int min, int max, int& value)
{
    // Fewer digits than `width` are accepted, so a month may be "1". Digits past `width` stay
    // unread for the next check to refuse. `at` moves even when the value is out of range, so a
    // caller must give up on false.
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && at - start < width && is_digit(text[at]))
        value = value * 10 + (text[at++] - '0');
    return at > start && value >= min && value <= max;
}

bool read_char(std::string_view text, std::size_t& at, char expected)
{
    // A mismatch leaves `at` where it was, which lets the timestamp reader try for an optional '.'
    // or 'Z' and go on.
    if (at >= text.size() || text[at] != expected)
        return false;
    ++at;
    return true;
}

// The fraction's digits: 0, 3, 6 or 9 of them, as few as hold the value.
void append_fraction(std::uint32_t nanos, std::string& text)
{
    if (nanos == 0)
        return;
    // 500000000 gives ".500", 1000 gives ".000001" and 1500 needs all nine digits, ".000001500".
    int digits = 9;
    if (nanos % 1000000 == 0) {
        digits = 3;
        nanos /= 1000000;
    } else if (nanos % 1000 == 0) {
        digits = 6;
        nanos /= 1000;
    }
    char buffer[10];
    buffer[0] = '.';
    // Filled from the right, so leading zeros are kept. `nanos` must be below 1000000000, or its
    // top digits would be lost.
    for (int i = digits; i >= 1; --i) {
        buffer[i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
    }
    text.append(buffer, static_cast<std::size_t>(digits) + 1);
}

void append_two_digits(int value, std::string& text)
{
    // Right for 0 to 99 only; a larger value would give a character that is not a digit.
    text += static_cast<char>('0' + value / 10);
    text += static_cast<char>('0' + value % 10);
}

// The seconds of a duration: spaces around, an optional '+' after the
// leading ones, digits, within 64 bits unsigned.
bool read_duration_seconds(std::string_view text, std::uint64_t& value)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == ' ')
        ++begin;
    while (end > begin && text[end - 1] == ' ')
        --end;
    // The spaces are gone by now, so " +5 " is read but "+ 5" fails at the digit check.
    if (begin < end && text[begin] == '+')
        ++begin;
    if (begin == end)
        return false;
    value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_digit(text[i]))
            return false;
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying: value * 10 + digit fits exactly when value is at most
        // (UINT64_MAX - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// A duration's fraction: digits only, nine at most unless all are zero.
bool read_duration_fraction(std::string_view text, std::int32_t& nanos)
{
    nanos = 0;
    bool zero = true;
    for (const char c : text) {
        if (!is_digit(c))
            return false;
        zero = zero && c == '0';
    }
    // Longer text passes only when it is all zeros, and nanos is still 0 then.
    if (text.size() > 9)
        return zero;
    // Short fractions are padded on the right: "5" becomes 500000000. Nine digits fit in 32 bits.
    for (std::size_t i = 0; i < 9; ++i)
        nanos = nanos * 10 + (i < text.size() ? text[i] - '0' : 0);
    return true;
}

// One '.'-separated part of a mask's JSON text, in snake_case.
void append_snake_part(std::string_view part, std::string& out)
{
    bool after_word_character = false;  // not at the start, not after '_'
    bool after_upper = false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (is_upper(c)) {
            // An upper-case letter starts a word after a lower-case one or a digit, or when it
            // ends a run of capitals: "fooBar" gives "foo_bar", and "HTTPServer" gives
            // "http_server" because 'S' has a lower-case letter after it.
            const bool lower_follows = i + 1 < part.size() && is_lower(part[i + 1]);
            if (after_word_character && (!after_upper || lower_follows))
                out += '_';
            out += to_lower(c);
            after_word_character = true;
            after_upper = true;
        } else {
            out += c;
            // After a '_' no second one is added: "foo_Bar" gives "foo_bar".
            after_word_character = c != '_';
            after_upper = false;
        }
    }
}

// One '.'-separated part of a path, in lowerCamelCase.
void append_camel_part(std::string_view part, std::string& out)
{
    // `out` already holds the earlier parts, so its size is compared with this to tell whether the
    // present part has written anything.
    const std::size_t start = out.size();
    bool raise_next = false;
    bool after_upper = true;
    bool first_word = true;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        const bool upper = is_upper(c);
        if (c == '_') {
            // The underscore itself is dropped. A leading one does not end the first word, so
            // "_foo" gives "foo" with a small 'f'.
            raise_next = true;
            if (out.size() > start)
                first_word = false;
        } else if (first_word) {
            // The first word ends at an upper-case letter after a lower-case
            // one, or before a lower-case one: "fooBar", "HTTPServer".
            const bool lower_follows = i + 1 < part.size() && is_lower(part[i + 1]);
            if (out.size() > start && upper && (!after_upper || lower_follows)) {
                first_word = false;
                out += c;
            } else {
                out += to_lower(c);
            }
        } else if (raise_next) {
            // Used up by whatever character follows, even a digit that has no upper case: "foo_1"
            // gives "foo1".
            raise_next = false;
            out += to_upper(c);
        } else {
            out += to_lower(c);
        }
        after_upper = upper;
    }
}

template <typename Part>
void for_each_part(std::string_view text, char separator, Part part)
{
    // Empty pieces are passed on too: "a,,b" gives three calls, and an empty text gives one call
    // with an empty view.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        part(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return;
        start = end + 1;
    }
}

}  // namespace

bool timestamp_from_text(std::string_view text, std::int64_t& seconds, std::int32_t& nanos)
{
    std::size_t at = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The order matters: the month is known to be 1 to 12 before days_in_month uses it, and the
    // day is then held to its month, so 2023-02-29 is refused.
    if (!read_field(text, at, 4, 1, 9999, year) || !read_char(text, at, '-') ||
        !read_field(text, at, 2, 1, 12, month) || !read_char(text, at, '-') || !read_field(text, at, 2, 1, 31, day) ||
        day > days_in_month(year, month) || !read_char(text, at, 'T') || !read_field(text, at, 2, 0, 23, hour) ||
        !read_char(text, at, ':') || !read_field(text, at, 2, 0, 59, minute) || !read_char(text, at, ':') ||
        !read_field(text, at, 2, 0, 59, second))
        return false;
    std::int32_t fraction = 0;
    if (read_char(text, at, '.')) {
        const std::size_t start = at;
        // Digits past the ninth are read but cut off, not rounded. The loop after this pads
        // shorter fractions, so ".5" becomes 500000000.
        for (; at < text.size() && is_digit(text[at]); ++at)
            if (at - start < 9)
                fraction = fraction * 10 + (text[at] - '0');
        if (at == start)
            return false;
        for (std::size_t digits = at - start; digits < 9; ++digits)
            fraction *= 10;
    }
    std::int64_t offset = 0;
    if (!read_char(text, at, 'Z')) {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-'))
            return false;
        const bool ahead = text[at++] == '+';
        int offset_hours = 0;
        int offset_minutes = 0;
        if (!read_field(text, at, 2, 0, 23, offset_hours) || !read_char(text, at, ':') ||
            !read_field(text, at, 2, 0, 59, offset_minutes))
            return false;
        // A time ahead of UTC is an earlier instant.
        offset = (offset_hours * 3600 + offset_minutes * 60) * (ahead ? 1 : -1);
    }
    // Anything left after the zone makes the whole text invalid.
    if (at != text.size())
        return false;
    // "1970-01-01T00:00:00+01:00" has offset 3600 and gives -3600 seconds.
    seconds = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second - offset;
    nanos = fraction;
    return true;
}

bool timestamp_text(std::int64_t seconds, std::int32_t nanos, std::string& text)
{
    if (seconds < timestamp_min_seconds || seconds > timestamp_max_seconds || nanos < 0 || nanos > max_nanos)
        return false;
    std::int64_t days = seconds / seconds_per_day;
    std::int64_t of_day = seconds % seconds_per_day;
    // Division rounds toward zero, so an instant before 1970 needs a step back: -1 gives day -1
    // and second 86399, which is 1969-12-31T23:59:59.
    if (of_day < 0) {
        of_day += seconds_per_day;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, year, month, day);
    // Reserved whole first: a failed allocation leaves `text` as it was.
    text.reserve(text.size() + 19 + 10 + 1);
    // The reserve covers 19 characters of date and time, a fraction of up to 10 with its point,
    // and the 'Z', so none of these appends allocates.
    append_two_digits(static_cast<int>(year / 100), text);
    append_two_digits(static_cast<int>(year % 100), text);
    text += '-';
    append_two_digits(month, text);
    text += '-';
    append_two_digits(day, text);
    text += 'T';
    append_two_digits(static_cast<int>(of_day / 3600), text);
    text += ':';
    append_two_digits(static_cast<int>(of_day / 60 % 60), text);
    text += ':';
    append_two_digits(static_cast<int>(of_day % 60), text);
    append_fraction(static_cast<std::uint32_t>(nanos), text);
    text += 'Z';
    return true;
}

bool duration_from_text(std::string_view text, std::int64_t& seconds, std::int32_t& nanos)
{
    if (text.empty() || text.back() != 's')
        return false;
    std::string_view body = text.substr(0, text.size() - 1);
    // The sign is taken off once and applied to both results, so "-0.5s" gives 0 seconds and
    // -500000000 nanos.
    const bool negative = !body.empty() && body.front() == '-';
    if (negative)
        body.remove_prefix(1);
    // With no point, substr(0, npos) takes the whole body. With two, as in "1.2.3s", the first one
    // stays in `whole` and fails the digit check.
    const std::size_t dot = body.rfind('.');
    const std::string_view whole = body.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
    std::uint64_t whole_seconds = 0;
    std::int32_t fraction_nanos = 0;
    // The limit is checked while the value is unsigned, before the casts and the negation below.
    if (!read_duration_seconds(whole, whole_seconds) || !read_duration_fraction(fraction, fraction_nanos) ||
        whole_seconds > static_cast<std::uint64_t>(duration_max_seconds))
        return false;
    seconds = negative ? -static_cast<std::int64_t>(whole_seconds) : static_cast<std::int64_t>(whole_seconds);
    nanos = negative ? -fraction_nanos : fraction_nanos;
    return true;
}

bool duration_text(std::int64_t seconds, std::int32_t nanos, std::string& text)
{
    // Seconds and nanos may not have opposite signs; with zero seconds the nanos alone carry the
    // sign, as in -0.5s.
    if (seconds < -duration_max_seconds || seconds > duration_max_seconds || nanos < -max_nanos || nanos > max_nanos ||
        (seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0))
        return false;
    const bool negative = seconds < 0 || nanos < 0;
    std::uint64_t whole = static_cast<std::uint64_t>(negative ? -seconds : seconds);
    char digits[20];
    std::size_t count = 0;
    // Runs at least once, so zero is written as "0". The digits come out lowest first and are
    // appended in reverse; 20 of them hold any 64-bit value.
    do {
        digits[count++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    // Reserved whole first: a failed allocation leaves `text` as it was.
    text.reserve(text.size() + 1 + count + 10 + 1);
    if (negative)
        text += '-';
    while (count > 0)
        text += digits[--count];
    append_fraction(static_cast<std::uint32_t>(negative ? -nanos : nanos), text);
    text += 's';
    return true;
}

bool field_mask_from_text(std::string_view text, std::vector<std::string>& paths)
{
    // Built aside and swapped in at the end, so an exception leaves `paths` as it was, and success
    // replaces its old content.
    std::vector<std::string> read;
    for_each_part(text, ',', [&](std::string_view piece) {
        // Empty pieces are skipped, so an empty text gives an empty list.
        if (piece.empty())
            return;
        std::string path;
        // At most one '_' is added for each character, so twice the size is enough.
        path.reserve(piece.size() * 2);
        bool first = true;
        for_each_part(piece, '.', [&](std::string_view part) {
            if (!first)
                path += '.';
            first = false;
            append_snake_part(part, path);
        });
        read.push_back(std::move(path));
    });
    paths.swap(read);
    return true;
}

bool field_mask_path_text(std::string_view path, std::string& text)
{
    // A comma inside a path would be read back as the border between two paths.
    if (path.empty() || path.find(',') != std::string_view::npos)
        return false;
    std::string camel;
    camel.reserve(path.size());
    bool first = true;
    for_each_part(path, '.', [&](std::string_view part) {
        if (!first)
            camel += '.';
        first = false;
        append_camel_part(part, camel);
    });
    // Written only when it reads back as the same path.
    std::string back;
    back.reserve(camel.size() * 2);
    first = true;
    for_each_part(camel, '.', [&](std::string_view part) {
        if (!first)
            back += '.';
        first = false;
        append_snake_part(part, back);
    });
    // "foo_bar" becomes "fooBar" and returns intact. "foo_1" becomes "foo1" and stays so, and a
    // path with a capital comes back without it; both are refused.
    if (back != path)
        return false;
    text += camel;
    return true;
}

bool field_mask_text(const std::vector<std::string>& paths, std::string& text)
{
    // Joined aside, so that one refused path leaves `text` unchanged. An empty list appends
    // nothing and succeeds.
    std::string joined;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0)
            joined += ',';
        if (!field_mask_path_text(paths[i], joined))
            return false;
    }
    text += joined;
    return true;
}

}  // namespace vyro::util::protobuf::well_known
