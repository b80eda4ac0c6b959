#pragma once
// The names of the flags that "features.cfg" files may set. Each source file
// that includes this header has its own copy of each constant.

#include <string>

namespace vyro::util::feature_flag_names {

// The trailing dot is part of this name.
static const std::string s_device_enabled = "device_enabled.";
static const std::string s_logging_enabled = "logging_enabled";
static const std::string s_logging_to_file_enabled = "logging_to_file_enabled";
static const std::string s_remember_account_enabled = "remember_account_enabled";
static const std::string s_show_all_applications = "show_all_applications";
static const std::string s_dfu_enabled = "dfu_enabled";
static const std::string s_websocket_debug_enabled = "websocket_debug_enabled";
static const std::string s_xdelta_enabled = "xdelta_enabled";
static const std::string s_one_hour_cache_enabled = "one_hour_cache_enabled";
static const std::string s_sentry_disabled = "sentry_disabled";
static const std::string s_devio_debug_enabled = "devio_debug_enabled";
static const std::string s_dx9_enforced = "dx9_enforced";

}  // namespace vyro::util::feature_flag_names
