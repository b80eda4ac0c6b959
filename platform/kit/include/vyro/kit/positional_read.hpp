#pragma once
// Reading a file by position (pread): the descriptor's own offset is never
// used or moved, so several readers may share one open file.

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vyro::kit {

// Reads up to `size` bytes at `offset` of `fd` into `out`, again and again
// until all are read, the file ends or a read fails (an interrupted read is
// retried). Returns how many bytes were read: fewer than `size` at the end
// of the file or on a failure, which `ec` then holds (cleared otherwise).
// On the caller's thread.
std::size_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset, std::error_code& ec);

}  // namespace vyro::kit
