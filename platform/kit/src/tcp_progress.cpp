#include "vyro/kit/tcp_progress.hpp"

// The C library's tcp_info stops short of the acknowledged-bytes count;
// the kernel's own header has it (and is not to be mixed with
// <netinet/tcp.h>).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vyro::kit {

std::optional<std::uint64_t> tcp_send_edge(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    // An older kernel answers with a shorter structure (zeroes past it).
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return std::nullopt;
    return info.tcpi_bytes_acked + info.tcpi_snd_wnd;
}

}  // namespace vyro::kit
