#pragma once
// The per-user folder that holds the observers' sockets, and the socket
// names and addresses in it.

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace vyro::notifications::detail {

// Opens (creating it when missing) the current user's notification folder
// and checks that it is a real folder owned by the user with no access for
// anyone else (tightening the mode of the user's own folder). Returns a
// descriptor to close, or -1 after a log line.
int open_user_folder();

// The prefix of every socket name that observes `name`.
std::string socket_prefix(const std::string& name);

// A fresh socket name for an observer of `name` in this process.
std::string new_socket_name(const std::string& name);

// The address of `entry` in the folder open as `folder`: the path goes
// through /proc/self/fd, which keeps it short however deep the root lies.
// False when the entry's name is too long for an address.
bool socket_address(int folder, const std::string& entry, sockaddr_un& address, socklen_t& length);

}  // namespace vyro::notifications::detail
