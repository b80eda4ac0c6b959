#pragma once
// Whom the file operations trust, and the one rule that decides whether a
// folder or file another user could have made first may be used.
//
// Trusted owners: root, the effective user and, in a process whose
// effective user is root and that an elevation started on a user's behalf,
// that user as the elevation itself names them: pkexec's PKEXEC_UID, else
// sudo's SUDO_UID (a decimal user id other than 0). Nobody else. The
// environment is read at each call, so a test sets it before it starts
// threads.
//
// A folder is trusted when fstat on its open descriptor shows a trusted
// owner and no write bit for others; a group write bit only when the
// folder's group is its owner's own primary group. A file is trusted when
// it is a regular file with a trusted owner, no write bit for others (group
// as for folders) and no other hard link. Checking the descriptor, never a
// path looked up again, is what makes the answer hold for what is used.
//
// What to do with a name that is not trusted is directory's
// open_trusted_folder (see directory.hpp): a root process renames it aside
// and never follows, uses or waits on it; any other process reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace vyro::kit {

// The user an elevation started this root process for; nothing when the
// effective user is not root or no elevation names a user.
std::optional<std::uint32_t> invoking_user_id();

// Root, the effective user and the invoking user.
bool is_trusted_owner(std::uint32_t uid);

// Whether the descriptor is a folder, or a regular file, that the rule above
// trusts. False when fstat fails. `why`, when given and the answer is no,
// receives what is wrong ("owned by uid 65534", "writable by others", "a
// link", "2 hard links"), for messages that name the path themselves.
bool is_trusted_folder(int fd, std::string* why = nullptr);
bool is_trusted_file(int fd, std::string* why = nullptr);

// User and group ids.
struct owner_ids {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Who should own a file that root writes and the invoking user must read
// again (a state file of the storage folder): in an elevated root process,
// the invoking user with their primary group (gid (uint32_t)-1, which
// fchown takes as "keep", when the user database does not know them);
// nothing otherwise (the file stays the effective user's).
std::optional<owner_ids> hand_over_owner();

// Gives the open file to hand_over_owner() when there is one; true and
// nothing done otherwise. The mode is left as it is: a 0600 file becomes
// readable by that user and by no other.
bool hand_over(int fd, std::error_code& ec);

}  // namespace vyro::kit
