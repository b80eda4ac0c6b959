#pragma once
// Posting one envelope to the collector named by a DSN.
//
// One blocking HTTP POST over libcurl to dsn::envelope_url(), with the
// authentication header, content type "application/x-sentry-envelope", no
// redirects followed, only http and https, and bounded connect and total
// times. Runs on the caller's thread; safe to call from several threads.

#include <chrono>
#include <string>

#include "vyro/crashkit/dsn.hpp"

namespace vyro::crashkit {

struct post_limits {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{15000};
};

enum class post_result {
    sent,      // the collector answered 2xx
    rejected,  // the collector answered 4xx other than 429: sending again will not help
    retry,     // no answer, 429 or 5xx: keep the envelope for later
};

// `error` names the URL (never the secret) and the failure for anything but
// `sent`.
post_result post_envelope(const dsn& target, const std::string& envelope, std::string& error,
                          const post_limits& limits = {});

}  // namespace vyro::crashkit
