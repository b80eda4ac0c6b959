#pragma once
// Route paths the local API server knows: the remote-route protocol (shared
// with the router's remote link, defined once in the router's header), the
// two integration-manager paths the server uses itself, and the paths no
// client may serve.

#include <string>

#include "vyro/provider/integrations/integrations_routes.hpp"
#include "vyro/router/remote_routes.hpp"

namespace vyro::api {

inline const std::string s_integration_activate = vyro::integrations::api::v1::s_integration_activate;
inline const std::string s_integration_deactivate = vyro::integrations::api::v1::s_integration_deactivate;

// The user's consent to crash reporting: only the product's own endpoint in
// this process answers it (the crash-reporting wrapper asks it).
inline const std::string s_consent_route = "/crash_reporting/status";

// Paths that no websocket client may announce as a route of its own,
// whatever the verb: the consent, and the server's own protocol paths.
inline bool is_reserved_route(const std::string& path)
{
    return path == s_consent_route || path == s_remote_router_hello || path == s_remote_router_connection ||
           path == s_remote_router_connections || path == s_register_remote_route_handler ||
           path == s_unregister_remote_route_handler;
}

}  // namespace vyro::api
