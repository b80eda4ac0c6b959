#include "peer_owner.hpp"

#include "vyro/kit/loopback_owner.hpp"

namespace vyro::api::detail {

std::optional<std::uint32_t> peer_owner(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (error || !local.address().is_v4())
        return std::nullopt;
    const auto remote = socket.remote_endpoint(error);
    if (error || !remote.address().is_v4())
        return std::nullopt;
    // The client's socket: its local end is our remote one.
    return vyro::kit::tcp_socket_owner({remote.address().to_v4().to_uint(), remote.port()},
                                       {local.address().to_v4().to_uint(), local.port()});
}

}  // namespace vyro::api::detail
