/*
 * Each reader defined here returns false for any text and leaves its out parameters as the caller
 * set them.
 */
#include "protobuf_json_well_known.hpp"
namespace vyro::util::protobuf::well_known {
bool timestamp_from_text(std::string_view, std::int64_t&, std::int32_t&) { return false; }
bool duration_from_text(std::string_view, std::int64_t&, std::int32_t&) { return false; }
bool field_mask_from_text(std::string_view, std::vector<std::string>&) { return false; }
}  // namespace vyro::util::protobuf::well_known
