#pragma once
// Route paths the local API server knows: the remote-route protocol (shared
// with the router's remote link, defined once in the router's header) and
// the two integration-manager paths the server uses itself.

#include <string>

#include "vyro/provider/integrations/integrations_routes.hpp"
#include "vyro/router/remote_routes.hpp"

namespace vyro::api {

inline const std::string s_integration_activate = vyro::integrations::api::v1::s_integration_activate;
inline const std::string s_integration_deactivate = vyro::integrations::api::v1::s_integration_deactivate;

}  // namespace vyro::api
