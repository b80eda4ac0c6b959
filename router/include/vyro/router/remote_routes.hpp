#pragma once
// Paths of the remote-route protocol, shared by the remote router link and
// the local API server that serves the other end.

#include <string>

namespace vyro::api {

inline const std::string s_remote_router_hello = "/remote_router_hello";
inline const std::string s_remote_router_connection = "/remote_router_connection";
inline const std::string s_remote_router_connections = "/remote_router_connections";
inline const std::string s_register_remote_route_handler = "/register_remote_route";
inline const std::string s_unregister_remote_route_handler = "/unregister_remote_route";

}  // namespace vyro::api
