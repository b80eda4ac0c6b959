#pragma once
// One TCP socket of this machine (IPv4, IPv6 or v4-mapped), looked up through
// sock_diag by its two ends: the exact lookup the kernel offers (no table is
// walked).
//
// Threads: thread-safe (each call opens and closes its own netlink socket).

#include <linux/inet_diag.h>

#include <optional>
#include <string>

#include "vyro/kit/loopback_owner.hpp"

namespace vyro::kit::detail {

struct diag_socket {
    // The kernel answered: a socket that is not there is an answer; a
    // kernel without sock_diag, or a broken answer, is not.
    bool answered = false;
    // The socket whose ends are the ones asked, when a process holds it
    // open as a connection: not a listener, not a half-made connection, not
    // an orphan or a TIME_WAIT entry (these have no inode and name uid 0).
    std::optional<inet_diag_msg> found;
    // Asked `with_info`: the socket's tcp_info, as long as this kernel's
    // (shorter on an older kernel, longer on a newer one); empty when the
    // kernel sent none.
    std::string info;
};

// The states of a connection whose socket a process may still hold open.
// TIME_WAIT and an orphan FIN_WAIT2 are kept by the kernel alone; a
// listener or a half-made connection is not the peer asked about.
bool held_state(unsigned state);

diag_socket diag_lookup(tcp_end local, tcp_end remote, bool with_info);

}  // namespace vyro::kit::detail
