#pragma once
// Whole reads of small files through a descriptor that was opened and
// checked before.

#include <cstddef>
#include <string>
#include <system_error>

namespace vyro::installer::detail {

// Reads the open file `fd` from its current offset to its end. False with
// `ec` set when it cannot be read; EFBIG when it holds more than `limit`
// bytes (nothing is kept then).
bool read_bounded(int fd, std::size_t limit, std::string& text, std::error_code& ec);

}  // namespace vyro::installer::detail
