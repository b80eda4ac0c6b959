/*
 * Reads a descriptor in 64 KiB chunks and stops as soon as the total would pass the caller's
 * limit.
 */
#include "bounded_read.hpp"

#include <cerrno>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::installer::detail {

bool read_bounded(int fd, std::size_t limit, std::string& text, std::error_code& ec)
{
    text.clear();
    char buffer[65536];
    for (;;) {
        const std::size_t got = vyro::kit::read_full(fd, buffer, sizeof buffer, ec);
        if (ec)
            return false;
        if (text.size() + got > limit) {
            text.clear();
            ec = std::error_code(EFBIG, std::generic_category());
            return false;
        }
        text.append(buffer, got);
        // A short chunk marks the end; a file of exactly 65536 bytes takes a second read that
        // returns 0.
        if (got < sizeof buffer)
            return true;
    }
}

}  // namespace vyro::installer::detail
