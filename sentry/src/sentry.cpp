#include "vyro/sentry/sentry.hpp"

namespace vyro::crash_reporting {

// No reporter exists, so nothing is formatted or sent.

void sentry::breadcrumb(level_t, const char*, const char*, ...) {}

void sentry::simple_event(level_t, const char*, const char*, ...) {}

void sentry::exception_event(level_t, const char*, const char*, const char*, ...) {}

}  // namespace vyro::crash_reporting
