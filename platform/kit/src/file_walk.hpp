#pragma once
// Pieces of the folder walk shared by directory and atomic_file.

#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit::detail {

// Whether no one but root and the effective user can change the folder's
// entries, so that a link in it is the system's own.
bool trusted_folder(int fd);
// `mode` as it is applied to what we create: permission bits only, and
// without group and world write when the effective user is root.
unsigned effective_mode(unsigned mode);
// Gives a freshly created file or folder to root (when root) and its mode;
// 0 or the errno value.
int settle_new(int fd, unsigned mode);
// The components of a relative name ("." and empty ones dropped); false for
// an empty or absolute name, a NUL byte or a ".." component.
bool split_relative(const std::string& relative, std::vector<std::string>& parts);
// The first `count` components below `base`, each opened without following
// links; missing ones created with `create_mode` unless it is negative.
unique_fd walk_below(int base, const std::vector<std::string>& parts, std::size_t count, int create_mode,
                     std::error_code& ec);
// A folder by path; links followed only in trusted folders.
unique_fd walk_path(const std::string& path, int create_mode, std::error_code& ec);

}  // namespace vyro::kit::detail
