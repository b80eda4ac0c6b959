/*
 * Supplies the backend's and updater's port bounds as constants, in four ranges that do not
 * overlap.
 */
#include "vyro/paths/ports.hpp"

namespace vyro::configuration::ports {

std::uint16_t backend_first_port() { return 9010; }
// Equal to the first, so the range is the single port 9010.
std::uint16_t backend_last_port() { return 9010; }

std::uint16_t backend_first_web_server_port() { return 9080; }
std::uint16_t backend_last_web_server_port() { return 9089; }

std::uint16_t updater_first_port() { return 9100; }
std::uint16_t updater_last_port() { return 9109; }

std::uint16_t updater_first_web_server_port() { return 9180; }
std::uint16_t updater_last_web_server_port() { return 9189; }

}  // namespace vyro::configuration::ports
