#pragma once
// Running the system's tools ("/bin/launchctl", "/sbin/kextload", ...)
// from under the file-system root and waiting for them.

#include <string>
#include <vector>

#include "vyro/installer/launcher.hpp"

namespace vyro::installer::detail {

// Runs the tool at `absolute` (resolved with vyro::kit::system_path) with
// the arguments, in "/", and waits without a time limit. A tool that cannot be
// started is logged; the result says what happened. `shown` receives the
// command's text for log lines.
run_result run_tool(const std::string& absolute, const std::vector<std::string>& arguments,
                    std::string* shown = nullptr);

}  // namespace vyro::installer::detail
