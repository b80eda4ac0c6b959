#pragma once
// TEMPORARY declarations until the well-known conversions land.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
namespace vyro::util::protobuf::well_known {
bool timestamp_from_text(std::string_view text, std::int64_t& seconds, std::int32_t& nanos);
bool duration_from_text(std::string_view text, std::int64_t& seconds, std::int32_t& nanos);
bool field_mask_from_text(std::string_view text, std::vector<std::string>& paths);
}  // namespace vyro::util::protobuf::well_known
