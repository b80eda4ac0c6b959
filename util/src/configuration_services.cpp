/*
 * Holds the process-wide low disk space flag in one atomic, so threads can raise, clear and read
 * it without a lock.
 */
#include "vyro/util/configuration_services.hpp"

#include <atomic>

namespace vyro::util::configuration_services {

std::string product_bundle_prefix() { return product_bundle_prefix_text; }

std::atomic<bool>& low_disk_space_flag()
{
    static std::atomic<bool> flag{false};
    return flag;
}

void low_disk_space_warning(bool raised) { low_disk_space_flag().store(raised); }

bool low_disk_space_warning_raised() { return low_disk_space_flag().load(); }

}  // namespace vyro::util::configuration_services
