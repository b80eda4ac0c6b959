#pragma once
// An owned file descriptor, and whole reads and writes on one.
//
// Every descriptor the kit's file operations hand out is close-on-exec; a
// descriptor adopted by unique_fd is taken as it is. Nothing here throws.
// Failures are reported through the std::error_code argument (the errno
// value in std::generic_category()); on success it is cleared.

#include <cstddef>
#include <system_error>

namespace vyro::kit {

// Closes its descriptor on destruction (close errors are then lost: call
// close() where they matter, e.g. after writing).
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : m_fd(fd) {}
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // Gives up ownership; the object is empty afterwards.
    int release() noexcept;
    // Closes the current descriptor (if any) and adopts `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports close()'s result; an empty object succeeds.
    bool close(std::error_code& ec) noexcept;

private:
    int m_fd = -1;
};

// Writes every byte, retrying interrupted and short writes. False with `ec`
// set when the descriptor fails (a full disk: ENOSPC); what was written
// before stays written.
bool write_all(int fd, const void* data, std::size_t size, std::error_code& ec) noexcept;

// Reads until `size` bytes arrived or the file ended, retrying interrupted
// reads. Returns the bytes read (fewer than `size` only at the end of the
// file). A read error is never an end of file: it returns 0 with `ec` set.
std::size_t read_full(int fd, void* buffer, std::size_t size, std::error_code& ec) noexcept;

}  // namespace vyro::kit
