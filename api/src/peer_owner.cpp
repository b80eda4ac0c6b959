/*
 * Finds the uid behind a client connection by asking who owns the socket's far end; an endpoint
 * that cannot be read gives an empty result.
 */
#include "peer_owner.hpp"

#include "vyro/kit/loopback_owner.hpp"

namespace vyro::api::detail {

namespace {

vyro::kit::tcp_end end_of(const boost::asio::ip::tcp::endpoint& endpoint)
{
    if (endpoint.address().is_v4())
        return {endpoint.address().to_v4().to_uint(), endpoint.port()};
    return vyro::kit::tcp_end_v6(endpoint.address().to_v6().to_bytes(), endpoint.port());
}

}  // namespace

std::optional<std::uint32_t> peer_owner(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (error)
        return std::nullopt;
    const auto remote = socket.remote_endpoint(error);
    if (error)
        return std::nullopt;
    // The client's socket: its local end is our remote one.
    return vyro::kit::tcp_socket_owner(end_of(remote), end_of(local));
}

}  // namespace vyro::api::detail
