#pragma once
// The HTTP request behind the brand lookup, for programs that want the brand
// service's answer as it came (the installer shows it untrimmed) rather than
// current_brand's trimmed form.

#include <string>

namespace vyro::configuration::application {

// One GET of `url` with libcurl's defaults for redirects (up to 50) and user
// agent ("curl/<version>"), bounded by `time_limit_ms` in all. A 200 answer
// gives its body unchanged; any other status, a failed transfer, a body that
// is not valid UTF-8 or is longer than 64 KiB give default_brand. Reports
// nothing. Blocks the calling thread for the transfer; any thread; needs no
// settings store.
std::string fetch_brand(const std::string& url, long time_limit_ms);

}  // namespace vyro::configuration::application
