#include "vyro/api/server.hpp"

#include "server_impl.hpp"
#include "vyro/api/server_endpoint.hpp"

namespace vyro::api {

server::server(const server_parameters* parameters) : m_impl(std::make_unique<impl>(parameters)) {}

server::~server() = default;

void server::start() { m_impl->start(); }
void server::wait_until_started() { m_impl->wait_until_started(); }
void server::stop_accepting_new_connections() { m_impl->stop_accepting_new_connections(); }
void server::stop() { m_impl->stop(); }
void server::wait_until_stopped() { m_impl->wait_until_stopped(); }

std::shared_ptr<server_endpoint> create_endpoint() { return std::make_shared<server_endpoint>(); }

}  // namespace vyro::api
