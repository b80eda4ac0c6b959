#pragma once
// Who besides an entry's owner and root may change it: the question behind
// every trust judgement (trust.hpp). Mode bits alone do not answer it: a
// group write bit is harmless for a group only its owner has and a hole for
// a group other accounts share, and a POSIX ACL grants write to users and
// groups that the mode does not name.
//
// Someone else may write an entry when
//  - the write bit for others is set (the caller decides what the sticky
//    bit of a folder on the way makes of that);
//  - the group write bit is set for a group that is not provably the
//    owner's alone (below);
//  - an extended ACL holds a named-user entry for another user, or a
//    named-group entry for a group as above, whose permissions together
//    with the ACL's mask grant write. (With an extended ACL the mode's group
//    bits are the mask; the owning group's own entry is judged as the group
//    bit above.)
//
// A group is the owner's alone only when it is the owner's user-private
// group: the owner's primary group, named as the owner, listing no member
// but the owner (and root, who may write anyway), no other account the
// machine lists has it as its primary group, and no live process of another
// account (not root) holds it as a real, effective or supplementary group
// (/proc/<pid>/status: a process keeps a group its user has left). That
// last check sees each process's leader thread at the moment of the check:
// not a process that takes the group afterwards (a set-group-id program of
// the owner's group, run later), nor a thread of a process that changed
// its groups alone. A set-group-id program of the owner's own group is the
// owner's grant of that group, as a group write bit would be; the rule
// answers who holds the group when asked, not who may later. Any
// other group is someone
// else's too, whatever it lists: a network directory answers for a group
// without listing the accounts whose primary group it is, and a process
// keeps a group after its user left it. Whatever cannot be asked (a lookup
// or an account walk that fails, a group or an owner the databases do not
// know) counts as someone else. The databases are asked through
// account_database.hpp. A file system without ACL support has no extended
// entries.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vyro::kit {

// Empty when nobody but the owner and root may write the entry open as `fd`
// whose fstat is `st`; otherwise who may, for messages: "every user (mode
// 0777)", "group 100 (users), which lists user 'carol'", "group 65534
// (nogroup), also uid 4's primary group", "group 1000 (alice), held by
// process 4242 of uid 1001", "group 4321 (staff): its members
// cannot be listed", "group 4242, which the group database does not know",
// "ACL entry 'user:1000:rwx'", "ACL entry 'group:50:rwx' for group 50
// (staff): its members cannot be listed".
std::string who_else_may_write(int fd, const struct stat& st);

// Empty when group `gid` is the user-private group of `owner` as above;
// otherwise why it may hold someone else, in the words above ("group 50
// (staff): its members cannot be listed").
std::string others_in_group(std::uint32_t gid, std::uint32_t owner);

}  // namespace vyro::kit
