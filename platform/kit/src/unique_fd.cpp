/*
 * Owns one file descriptor and moves whole buffers through descriptors. A negative number means
 * that nothing is owned. Move assignment and destruction both end in reset(), which drops a close
 * error, while close() reports it. The two transfer loops retry interrupted calls and carry on
 * after partial ones.
 */
#include "vyro/kit/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace vyro::kit {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

unique_fd::~unique_fd() { reset(); }

int unique_fd::release() noexcept
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void unique_fd::reset(int fd) noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool unique_fd::close(std::error_code& ec) noexcept
{
    ec.clear();
    if (m_fd < 0)
        return true;
    // Linux releases the descriptor even when close() fails (EINTR included):
    // never retry.
    if (::close(release()) != 0) {
        // release() has already emptied the object, so the destructor cannot close the same number
        // again after a failure.
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size, std::error_code& ec) noexcept
{
    ec.clear();
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, in, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::generic_category());
            return false;
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A short count with `ec` clear means end of file. An error returns 0 even when bytes were already
// stored, so only `ec` tells it from empty input.
std::size_t read_full(int fd, void* buffer, std::size_t size, std::error_code& ec) noexcept
{
    ec.clear();
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::generic_category());
            return 0;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace vyro::kit
