#pragma once
// The text forms of protobuf's well-known types google.protobuf.Timestamp,
// Duration and FieldMask in the JSON mapping, read and written as protobuf
// 3.21's `JsonStringToMessage` and `MessageToJsonString` read and write them
// (Debian 12's library; the tests hold each function against it). The JSON
// reader and printer of this folder call them on a string's content: JSON
// quoting and escapes are theirs.
//
// Where these differ from the library, on purpose (a refusal where the
// library takes or writes a text that does not stand for the value):
// - a Timestamp text with a NUL byte is refused (the library reads up to the
//   NUL and takes "...Z\0anything");
// - a Duration whose seconds reach 2^64 - 315576000000 is refused (the
//   library wraps them round to a small duration of the other sign:
//   "18446744073709551615s" reads as -1 s there);
// - a Duration whose seconds and nanos have opposite signs is not written
//   (the library refuses seconds < 0 < nanos but writes 1 s and -1 ns as
//   "1.294967295s");
// - a FieldMask whose text would not read back as its own paths is not
//   written (the library writes "foo__bar" and "fooBar" both as "fooBar",
//   "a,b" as two paths, "" as none).
//
// Pure functions: no state, any thread. Each is linear in its input; a
// failed allocation is a std::bad_alloc, and nothing else, with the out
// parameters as they were.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::util::protobuf::well_known {

// The range the mapping gives both types.
constexpr std::int64_t timestamp_min_seconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t timestamp_max_seconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t duration_max_seconds = 315576000000;   // 10,000 years
constexpr std::int32_t max_nanos = 999999999;

// An RFC 3339 time as the library reads it: YYYY-MM-DDThh:mm:ss, then an
// optional '.' and one or more digits (the first nine count, any further are
// read and dropped), then 'Z' or an offset +hh:mm / -hh:mm. Upper-case 'T'
// and 'Z' only; each field takes one digit up to its width (year 1 to 4,
// the others 1 or 2), in its range (year 1-9999, the day of that month,
// hours 0-23, minutes and seconds 0-59: no leap second, no 24:00); offsets
// up to 23:59. Nothing before or after it, no space. An offset may carry the
// instant past the range the printer writes (0001-01-01T00:00:00+01:00):
// read as the library reads it. On success sets `seconds` and `nanos`
// (0 to 999,999,999) and returns true; else returns false, both untouched.
bool timestamp_from_text(std::string_view text, std::int64_t& seconds, std::int32_t& nanos);

// Appends the UTC form "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]Z" (the
// fewest groups of three digits that hold `nanos`) to `text` and returns
// true; or returns false with `text` untouched when the value is out of the
// range above (nanos 0 to 999,999,999), which the library refuses too.
bool timestamp_text(std::int64_t seconds, std::int32_t nanos, std::string& text);

// A duration as the library reads it: an optional '-', seconds, optionally
// '.' and a fraction, then 's'. The seconds: spaces around them allowed, an
// optional '+' after the spaces, at least one digit ("1.s" is read, ".5s"
// is not); the last '.' splits seconds from the fraction. The fraction: up to
// nine digits, or more when all of them are zero; no sign, no space. Both
// take the sign ("-0.5s" is seconds 0, nanos -500,000,000). At most
// 315,576,000,000 seconds either way. On success sets `seconds` and `nanos`
// and returns true; else returns false, both untouched.
bool duration_from_text(std::string_view text, std::int64_t& seconds, std::int32_t& nanos);

// Appends "[-]seconds[.fff|.ffffff|.fffffffff]s" to `text` and returns true;
// or returns false with `text` untouched when the value is out of range
// (|seconds| up to 315,576,000,000, |nanos| up to 999,999,999) or seconds
// and nanos have opposite signs.
bool duration_text(std::int64_t seconds, std::int32_t nanos, std::string& text);

// Paths separated by ',', each in lowerCamelCase read back into snake_case
// as the library does: the text is split at every ',' and empty pieces are
// dropped; each piece is split at '.' and in each part an upper-case ASCII
// letter becomes '_' and its lower case, without the '_' at the part's start,
// after a '_', or after an upper-case letter unless a lower-case one follows
// ("fooBar" foo_bar, "FooBar" foo_bar, "aBC" a_bc, "ABc" a_bc, "a.B" a.b).
// Every other byte, '_' and spaces included, stays as it is. Replaces
// `paths` with what it read and returns true: the library reads every text
// (even "" and ","), and so does this.
bool field_mask_from_text(std::string_view text, std::vector<std::string>& paths);

// Appends one path in the mapping's lowerCamelCase to `text` and returns
// true; or returns false with `text` untouched when that text would not read
// back as `path` (above): an empty path, one with ',', or one the conversion
// changes irreversibly ("foo__bar", "FooBar", "foo_", "a_1"). The conversion
// is the library's, in each '.'-separated part: every '_' is dropped and a
// lower-case letter after it raised; the part's first word (up to a '_', or
// to an upper-case letter after a lower-case one or before one) is lowered,
// and so is any later upper-case letter that does not follow a '_'
// ("foo_bar" fooBar, "HTTPServer" httpServer, "aBCd" aBcd).
bool field_mask_path_text(std::string_view path, std::string& text);

// The paths of a mask, each as above, joined by ','. False, `text` then
// untouched, when one of them is refused.
bool field_mask_text(const std::vector<std::string>& paths, std::string& text);

}  // namespace vyro::util::protobuf::well_known
