/*
 * Turns progress figures, error codes, brand names and version strings into the texts and values
 * the installer's window shows and its launch check decides by. The functions share no state.
 * make_progress_texts draws on two of the others: error_message_key picks the text for an error
 * and format_count puts the countdown into it. The legacy check goes from legacy_version_blocks
 * through read_legacy_version to leading_integer. Odd input gives a default or a clamped value,
 * not an error.
 */
#include "vyro/osx/window_texts.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "vyro/pipeline/status_codes.hpp"

namespace vyro::osx {

namespace {

// Copies into a new string in one pass from left to right, so a replacement that itself contains
// the searched text is not replaced again.
void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // An empty search text is found at each position without moving the start on, so the loop
    // would not end.
    if (from.empty())
        return;
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto found = text.find(from, start);
        if (found == std::string::npos)
            break;
        out.append(text, start, found - start);
        out += to;
        start = found + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Changes ASCII letters only; the bytes of a multi-byte UTF-8 character pass through as they are.
std::string upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string printf_float(const char* format, float value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, static_cast<double>(value));
    return buffer;
}

}  // namespace

// Matches each maker's name in two spellings, as stored and in capitals, so that a title in
// capitals gets the brand in capitals. The second name's passes also read what the first name's
// put in.
std::string with_brand(const std::string& text, const std::string& brand)
{
    std::string out = text;
    const std::string brand_upper = upper(brand);
    replace_all(out, maker_name_first, brand);
    replace_all(out, upper(maker_name_first), brand_upper);
    replace_all(out, maker_name_second, brand);
    replace_all(out, upper(maker_name_second), brand_upper);
    return out;
}

// A code without a text of its own, such as 904, gets the generic message.
std::string error_message_key(std::int32_t code)
{
    switch (code) {
    case 2:
    case 8:
    case 9:
        return "INSTALLER_ERROR_INITIALIZE";
    case 5:
        return "INSTALLER_ERROR_WRITE";
    case 6:
        return "INSTALLER_ERROR_TIMEOUT";
    case vyro::pipeline::summary_empty:
    case vyro::pipeline::summary_unreadable:
    case vyro::pipeline::summary_invalid:
        return "INSTALLER_ERROR_SUMMARY";
    default:
        return "INSTALLER_ERROR_GENERIC";
    }
}

// Fills in the first number placeholder by hand, so a translated text with a wrong placeholder
// cannot upset printf. "%%" becomes "%"; a second placeholder or a lone "%" at the end stays as
// written.
std::string format_count(const std::string& format, long long value)
{
    std::string out;
    bool replaced = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char next = format[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (!replaced && (next == 'd' || next == 'i' || next == 'u' || next == '@')) {
                out += std::to_string(value);
                replaced = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

// An error outranks unpacking, which outranks the bytes left. Below 25 percent the description
// stays empty, and without error, unpacking or total so does the transfer.
progress_texts make_progress_texts(const vyro::appkit::strings_table& strings, std::int32_t type, float percent,
                                   float rate, float downloaded, float total, std::int32_t error_code,
                                   std::uint32_t retry_countdown)
{
    progress_texts texts;
    if (percent >= 75.0f || type == 1)
        texts.description = strings.localized("INSTALLER_DESCRIPTION_DOWNLOADING_3");
    else if (percent >= 50.0f)
        texts.description = strings.localized("INSTALLER_DESCRIPTION_DOWNLOADING_2");
    else if (percent >= 25.0f)
        texts.description = strings.localized("INSTALLER_DESCRIPTION_DOWNLOADING_1");

    auto speed = [rate] {
        const float kilobytes = rate / 1024.0f;
        // Exactly 1000 still reads "1000KB/s"; a rate of 2048000 reads "2.00MB/s".
        if (kilobytes > 1000.0f)
            return printf_float("%.02f", kilobytes / 1000.0f) + "MB/s";
        return printf_float("%.0f", kilobytes) + "KB/s";
    };
    if (error_code != 0) {
        texts.transfer = strings.localized(error_message_key(error_code));
        if (retry_countdown != 0)
            texts.transfer += " " + format_count(strings.localized("INSTALLER_RETRY_COUNTDOWN"), retry_countdown);
        // One transfer waits while others go on: their rate (0 while every
        // transfer waits).
        if (type != 1 && rate > 0.0f)
            texts.transfer += "   -   " + speed();
    } else if (type == 1) {
        // Whole part, truncated toward zero; out-of-range values are clamped
        // rather than converted with undefined behaviour.
        long long whole = 0;
        // NaN fails all three tests and leaves 0.
        if (percent >= 1e9f)
            whole = 1000000000;
        else if (percent <= -1e9f)
            whole = -1000000000;
        else if (percent == percent)
            whole = static_cast<long long>(percent);
        texts.transfer = strings.localized("INSTALLER_UNCOMPRESSING") + " - " + std::to_string(whole) + "%";
    } else if (total != 0.0f) {
        // 9728000 bytes left give 9.5, shown as "9.50"; from ten on the decimals go.
        const float remaining = (total - downloaded) / 1024000.0f;
        const std::string size = remaining < 10.0f ? printf_float("%.02f", remaining) : printf_float("%.0f", remaining);
        texts.transfer = size + "MB " + strings.localized("INSTALLER_TRANSFER_REMAINING") + "   -   " + speed();
    }
    return texts;
}

// The bar never moves back: at 40, a report of 10 percent leaves 40.
int next_progress_value(int current, float percent)
{
    auto whole = [](float value) {
        if (!(value == value))
            return 0;
        // The largest int rounds up to 2147483648 as a float, which no longer fits an int, hence
        // ">=".
        if (value >= static_cast<float>(std::numeric_limits<int>::max()))
            return std::numeric_limits<int>::max();
        if (value <= static_cast<float>(std::numeric_limits<int>::min()))
            return std::numeric_limits<int>::min();
        return static_cast<int>(value);
    };
    return std::clamp(std::max(current, whole(percent)), 0, 100);
}

long long leading_integer(const std::string& text)
{
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        // Tested before multiplying, so that value * 10 + 9 still fits.
        if (value > (std::numeric_limits<long long>::max() - 9) / 10)
            return std::numeric_limits<long long>::max();
        value = value * 10 + (c - '0');
    }
    return value;
}

// Expects a major number of one digit: "8.97.12" gives 8, then "97.1", which reads as 97.
legacy_version read_legacy_version(const std::string& text)
{
    legacy_version version;
    version.major = leading_integer(text.substr(0, 1));
    if (text.size() > 2)
        version.minor = leading_integer(text.substr(2, 4));
    return version;
}

// Versions from 8.98 on let the installer go on. An empty text reads as major 0 and blocks.
bool legacy_version_blocks(const std::string& text)
{
    const auto version = read_legacy_version(text);
    if (version.major > 8)
        return false;
    if (version.major == 8 && version.minor >= 98)
        return false;
    return true;
}

}  // namespace vyro::osx
