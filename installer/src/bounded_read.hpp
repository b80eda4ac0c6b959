#pragma once
// Whole reads of small files that may lie in a folder another user can write.

#include <cstddef>
#include <string>
#include <system_error>

namespace vyro::installer::detail {

// The regular file at `path`, opened without following a link another user
// could have planted (vyro::kit::open_file_for_read), read whole. False with
// `ec` set when it cannot be opened or read; EFBIG when it holds more than
// `limit` bytes (nothing is kept then).
bool read_bounded(const std::string& path, std::size_t limit, std::string& text, std::error_code& ec);

}  // namespace vyro::installer::detail
