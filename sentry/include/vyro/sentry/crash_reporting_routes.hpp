#pragma once
// Routes of crash reporting. Each source file that includes this header holds
// its own copy of the constants.

#include <string>

namespace vyro::crash_reporting {

// Answered with a vyro.protocol.crash_reporting.Status: the user's consent.
static const std::string s_crash_reporting_status = "/crash_reporting/status";
static const std::string s_crash_reporting_updater_status = "/crash_reporting/updater/status";
static const std::string s_crash_reporting_manual_event = "/crash_reporting/manual_event";
static const std::string s_crash_reporting_user_id = "/crash_reporting/user_info";

}  // namespace vyro::crash_reporting
