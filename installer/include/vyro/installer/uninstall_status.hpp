#pragma once
// The stage or failure that the uninstall operations report. Negative values
// are failures, always published with progress 0.

#include <cstdint>

namespace vyro::installer {

enum class uninstall_status : std::int32_t {
    finished = 0,
    stopping_processes = 1,
    removing_components = 2,
    removing_files = 3,
    removing_data = 4,
    processes_killed = -1,
    services_left = -2,
    files_left = -3,
    folders_left = -4,
    product_left = -5,
};

}  // namespace vyro::installer
