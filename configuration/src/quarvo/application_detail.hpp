#pragma once
// Pieces of the application preferences that tests drive directly.

#include <functional>
#include <string>

namespace vyro::configuration::application::detail {

// One HTTP GET of `url`, bounded by `time_limit_ms` in total; the brand by the
// rules of current_brand.
std::string lookup_brand(const std::string& url, long time_limit_ms);

// A one-line text loses the white space around it; a body that is empty, all
// white space, or whose text spans a line break comes back unchanged.
std::string trim_brand(const std::string& body);

// The stored brand, or the result of `lookup` (called only when the stored one
// is empty or absent), which is then stored.
std::string brand(const std::function<std::string()>& lookup);

// The language code that the environment asks for, before it is stored.
std::string system_language();

}  // namespace vyro::configuration::application::detail
