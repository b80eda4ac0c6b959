#pragma once
// The texts of the installer window, computed without touching it: brand
// substitution, error texts by update error code, the progress line and the
// reading of a legacy product's version. Pure functions; any thread.

#include <cstdint>
#include <string>

#include "vyro/appkit/strings_table.hpp"

namespace vyro::osx {

// The maker's names that the brand replaces.
inline constexpr char maker_name_first[] = "Dravenco";
inline constexpr char maker_name_second[] = "Tessorin";
inline constexpr char default_brand[] = "Dravenco";

// `text` with "Dravenco" replaced by `brand`, then "DRAVENCO" by the brand in
// upper case, then "Tessorin" and "TESSORIN" likewise; literal, case-
// sensitive. Upper case is ASCII upper case (other characters are kept).
std::string with_brand(const std::string& text, const std::string& brand);

// The strings-table key of the error text for an update error code.
std::string error_message_key(std::int32_t code);

// `format` with its first integer conversion ("%d", "%i", "%u" or "%@")
// replaced by `value` and each "%%" by "%"; every other '%' stays as
// written. A localised format is data: it never reaches printf.
std::string format_count(const std::string& format, long long value);

// What a progress report changes: an empty text leaves its field unchanged.
struct progress_texts {
    std::string description;
    std::string transfer;
};

progress_texts make_progress_texts(const vyro::appkit::strings_table& strings, std::int32_t type, float percent,
                                   float rate, float downloaded, float total, std::int32_t error_code,
                                   std::uint32_t retry_countdown);

// The bar's next value: the whole part of `percent` (0 to 100), but never
// below `current`: over the whole run the bar only moves on, whichever phase
// reports. Unpacking runs beside the download, so its percent, reported once
// every transfer has ended, starts below the download's last one; the bar
// waits for it to pass instead of moving back.
int next_progress_value(int current, float percent);

// The leading decimal digits of `text` as a number (0 when there are none),
// saturating instead of overflowing.
long long leading_integer(const std::string& text);

// A legacy version: the major number is the first character alone, the
// minor number the four characters from the third. Texts shorter than that
// are read as far as they go (a missing part is 0).
struct legacy_version {
    long long major = 0;
    long long minor = 0;
};
legacy_version read_legacy_version(const std::string& text);
// Whether that legacy version is older than 8.98 and so blocks the install.
bool legacy_version_blocks(const std::string& text);

}  // namespace vyro::osx
