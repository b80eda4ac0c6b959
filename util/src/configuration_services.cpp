#include "vyro/util/configuration_services.hpp"

#include <atomic>

namespace vyro::util::configuration_services {

namespace {

std::atomic<bool> g_low_disk_space{false};

}  // namespace

std::string product_bundle_prefix() { return product_bundle_prefix_text; }

void low_disk_space_warning(bool raised) { g_low_disk_space.store(raised, std::memory_order_release); }

bool low_disk_space_warning_raised() { return g_low_disk_space.load(std::memory_order_acquire); }

}  // namespace vyro::util::configuration_services
