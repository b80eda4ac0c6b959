/*
 * Reads a range of a file at a given offset without moving the descriptor's own position, going on
 * after short reads and interrupted calls.
 */
#include "vyro/kit/positional_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace vyro::kit {

std::size_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset, std::error_code& ec)
{
    ec.clear();
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Fewer than `size` with `ec` clear means end of file.
    return got;
}

}  // namespace vyro::kit
