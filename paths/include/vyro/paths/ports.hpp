#pragma once
// The product's local port ranges. Each range is inclusive; a range whose
// first and last port are equal holds exactly one port.
//
// Free functions without state: callable from any thread, also before any
// singleton exists.

#include <cstdint>

namespace vyro::configuration::ports {

// The agent's local websocket API server (the local API server's default).
std::uint16_t backend_first_port();
std::uint16_t backend_last_port();

// The agent's local web server.
std::uint16_t backend_first_web_server_port();
std::uint16_t backend_last_web_server_port();

// The updater's local API server.
std::uint16_t updater_first_port();
std::uint16_t updater_last_port();

// The updater's local web server.
std::uint16_t updater_first_web_server_port();
std::uint16_t updater_last_web_server_port();

}  // namespace vyro::configuration::ports
