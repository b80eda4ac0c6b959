#pragma once
// The questions the system asks of the feature flags. Each flag is off unless
// a flag file turns it on. The features singleton must exist.

#include "vyro/util/feature_flag_names.hpp"
#include "vyro/util/feature_flags.hpp"

namespace vyro::util::feature_decisions {

// Crash reporting stays off and consent changes are ignored.
inline bool is_sentry_disabled()
{
    return feature_flags::features::instance()->is_enabled(feature_flag_names::s_sentry_disabled, false);
}

// The crash-reporting kit's debug output is switched on.
inline bool is_logging_enabled()
{
    return feature_flags::features::instance()->is_enabled(feature_flag_names::s_logging_enabled, false);
}

// Content-cache entries expire after an hour instead of a week.
inline bool is_one_hour_cache_enabled()
{
    return feature_flags::features::instance()->is_enabled(feature_flag_names::s_one_hour_cache_enabled, false);
}

// A depot may be fetched as a VCDIFF delta against the current build's depot.
inline bool is_xdelta_enabled()
{
    return feature_flags::features::instance()->is_enabled(feature_flag_names::s_xdelta_enabled, false);
}

// The local API lets through connections that its origin check would refuse
// as remote.
inline bool is_websocket_debug_enabled()
{
    return feature_flags::features::instance()->is_enabled(feature_flag_names::s_websocket_debug_enabled, false);
}

}  // namespace vyro::util::feature_decisions
