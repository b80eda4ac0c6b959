#pragma once
// File access the reporting code needs beyond the kit's directory operations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "vyro/kit/directory.hpp"

namespace vyro::crashkit {

// The last `limit` bytes of the regular file at `path` (all of it when
// smaller); `file_size` (may be null) receives the file's whole size. A link
// as the last component is not followed (ELOOP); folders on the way are
// walked as directory::open walks them. nullopt with `ec` set on failure.
std::optional<std::string> read_file_tail(const std::string& path, std::size_t limit, std::error_code& ec,
                                          std::uint64_t* file_size = nullptr);

// Copies the regular file at `source` (reached as read_file_tail reaches it,
// read through the one descriptor it opens) whole and unchanged to `name`
// below `folder`, through atomic_file with exactly `mode`: the target holds
// the whole copy or keeps what it held. False with `ec` set on failure.
bool copy_file_into(const std::string& source, const vyro::kit::directory& folder, const std::string& name,
                    unsigned mode, std::error_code& ec);

// The folder "<parent>/<name>-<effective uid>", created 0700 when missing and
// used only when it is a real folder that belongs to the effective user and
// that no one else can enter (EPERM otherwise: another user made it first).
// `path` receives its path.
vyro::kit::directory private_folder(const std::string& parent, const std::string& name, std::string& path,
                                    std::error_code& ec);

}  // namespace vyro::crashkit
