#pragma once
// Who besides an entry's owner and root may change it: the question behind
// every trust judgement (trust.hpp). Mode bits alone do not answer it: a
// group write bit is harmless for a group only its owner has and a hole for
// a group many accounts share, and a POSIX ACL grants write to users and
// groups that the mode does not name.
//
// Someone else may write an entry when
//  - the write bit for others is set (the caller decides what the sticky
//    bit of a folder on the way makes of that);
//  - the group write bit is set and the group has a member besides the
//    owner: a user the group database lists as a member, or an account
//    whose primary group it is (root does not count: it may write anyway);
//  - an extended ACL holds a named-user entry for another user, or a
//    named-group entry for a group as above, whose permissions together
//    with the ACL's mask grant write. (With an extended ACL the mode's group
//    bits are the mask; the owning group's own entry is judged as the group
//    bit above.)
// The user and group databases are asked through the system's lookups
// (getpwent_r, getgrgid_r), so every source the machine has configured
// counts; a group the database does not know has no listed member. A file
// system without ACL support has no extended entries.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vyro::kit {

// Empty when nobody but the owner and root may write the entry open as `fd`
// whose fstat is `st`; otherwise who may, for messages: "every user (mode
// 0777)", "group 65534 (nogroup), also uid 4's primary group", "group 100
// (users), which lists user 'carol'", "ACL entry 'user:1000:rwx'".
std::string who_else_may_write(int fd, const struct stat& st);

// Whether some account besides `owner` (and root) is in group `gid`: listed
// as a member, or having it as its primary group. `who`, when given and the
// answer is yes, receives the phrase used above.
bool group_has_other_member(std::uint32_t gid, std::uint32_t owner, std::string* who = nullptr);

}  // namespace vyro::kit
