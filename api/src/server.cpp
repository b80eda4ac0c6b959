/*
 * Forwards the public server interface to the implementation object it owns, which does the work;
 * the content calls go on to that object's HTTP content server, and their returned strings come
 * back unchanged.
 */
#include "vyro/api/server.hpp"

#include "server_gate.hpp"
#include "server_impl.hpp"
#include "vyro/api/server_endpoint.hpp"

namespace vyro::api {

server::server(const server_parameters* parameters) : m_impl(std::make_unique<impl>(parameters))
{
    // The initializer list has already built m_impl, so the gate is given a server that can
    // forward calls. Should this throw, the destructor does not run, but m_impl is still freed.
    detail::server_gate::open(*this);
}

server::~server()
{
    // The stop goes in as a callback that uses m_impl, which is destroyed only after this body
    // ends.
    detail::server_gate::close(*this, [this] { m_impl->stop(); });
}

void server::start() { m_impl->start(); }
void server::wait_until_started() { m_impl->wait_until_started(); }
void server::stop_accepting_new_connections() { m_impl->stop_accepting_new_connections(); }
void server::stop() { m_impl->stop(); }
void server::wait_until_stopped() { m_impl->wait_until_stopped(); }
std::uint16_t server::listening_port() { return m_impl->listening_port(); }

std::string server::add_content(const std::string& content, const std::string& mime_type)
{
    return m_impl->content_server().add_content(content, mime_type);
}

std::string server::add_content_at(const std::string& name, const std::string& content, const std::string& mime_type,
                                   bool no_cache)
{
    return m_impl->content_server().add_content_at(name, content, mime_type, no_cache);
}

std::string server::add_local_content(const std::string& name, const std::string& local_file_path)
{
    return m_impl->content_server().add_local_content(name, local_file_path);
}

std::string server::get_proper_url(const std::string& path) { return m_impl->content_server().get_proper_url(path); }

http_server& server::content_server() { return m_impl->content_server(); }

// Each call makes a new endpoint, attached to no server here.
std::shared_ptr<server_endpoint> create_endpoint() { return std::make_shared<server_endpoint>(); }

}  // namespace vyro::api
