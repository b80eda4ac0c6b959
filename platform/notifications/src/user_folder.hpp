#pragma once
// The folders that hold the observers' sockets, and the socket names and
// addresses in them.
//
// Each user's sockets live in a folder that only that user (and root) can
// enter, chosen in this order:
//   1. "vyro-notifications" in the user's runtime folder /run/user/<uid>;
//   2. the same in $XDG_RUNTIME_DIR, when /run/user/<uid> is missing;
//   3. "/tmp/vyro-notifications-<uid>", or, when another user took that name
//      first, "/tmp/vyro-notifications-<uid>-<random>".
// A runtime folder counts only when it is a real folder owned by the user
// with no access for group or others. /run/user/<uid> goes first because
// every session and service of the user agrees on it, while
// XDG_RUNTIME_DIR is missing from some of their environments. All paths
// lie under the file-system root. The folders in /tmp are recognised by
// their owner, never by their name alone, so a name that another user
// created first is passed over instead of switching notifications off.
//
// A poster reaches every such folder of its own user; root reaches every
// user's (root itself has no XDG_RUNTIME_DIR view of other users: a session
// whose only runtime folder is a non-standard XDG_RUNTIME_DIR is reached by
// its own user alone).

#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <vector>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::notifications::detail {

// An open socket folder and the user who owns it.
struct socket_folder {
    vyro::kit::directory folder;
    uid_t uid = 0;
};

// Opens (creating it when missing) the folder in which this process's
// observers bind, tightening its mode when the user loosened it. An empty
// object after a log line when there is none.
vyro::kit::directory open_listening_folder();

// Every folder a post of this process reaches: the running user's, and for
// root every user's. Each is a real folder owned by its user. Empty when
// there is none (nobody listens yet).
std::vector<socket_folder> open_posting_folders();

// The prefix of every socket name that observes `name`.
std::string socket_prefix(const std::string& name);

// A fresh socket name for an observer of `name` in this process.
std::string new_socket_name(const std::string& name);

// The address of `entry` in the folder open as `folder`: the path goes
// through /proc/self/fd, which keeps it short however deep the root lies.
// False when the entry's name is too long for an address.
bool socket_address(int folder, const std::string& entry, sockaddr_un& address, socklen_t& length);

// Opens the socket `entry` of `folder` for sending without following a
// link: a descriptor (O_PATH) when it is a socket owned by `owner`, else an
// empty one. The socket is then addressed through the descriptor
// (socket_address_of), so an entry swapped for a link meanwhile cannot
// redirect the datagram.
vyro::kit::unique_fd open_socket_entry(const vyro::kit::directory& folder, const std::string& entry, uid_t owner);
bool socket_address_of(int socket_entry, sockaddr_un& address, socklen_t& length);

}  // namespace vyro::notifications::detail
