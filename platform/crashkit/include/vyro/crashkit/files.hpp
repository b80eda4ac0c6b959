#pragma once
// File access the reporting code needs beyond the kit's directory operations.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "vyro/kit/directory.hpp"

namespace vyro::crashkit {

// The last `limit` bytes of the regular file at `path` (all of it when
// smaller). A link as the last component is not followed (ELOOP); folders on
// the way are walked as directory::open walks them. nullopt with `ec` set on
// failure.
std::optional<std::string> read_file_tail(const std::string& path, std::size_t limit, std::error_code& ec);

// The folder "<parent>/<name>-<effective uid>", created 0700 when missing and
// used only when it is a real folder that belongs to the effective user and
// that no one else can enter (EPERM otherwise: another user made it first).
// `path` receives its path.
vyro::kit::directory private_folder(const std::string& parent, const std::string& name, std::string& path,
                                    std::error_code& ec);

}  // namespace vyro::crashkit
