#pragma once
// The matcher of one "features.cfg" line.
//
// It accepts exactly the lines that s_features_regex accepts as a whole,
// case-insensitively, in the ECMAScript grammar with the classic locale:
//   ([a-z0-9]+[a-z0-9 ._]*[a-z0-9]+)\s*=\s*(0|1|false|true|off|on|yes|no)\s*
// but in one pass, so a line of any length is handled at once (the standard
// library's matcher recurses once per character).

#include <string>

namespace vyro::util::feature_flags::detail {

// True when the whole line is a definition; then `name` is the flag name as
// written and `value` the value word as written.
bool match_feature_line(const std::string& line, std::string& name, std::string& value);

}  // namespace vyro::util::feature_flags::detail
