#pragma once
// Pieces of the folder walk shared by directory and atomic_file.

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/trust.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit::detail {

// openat, retried while interrupted.
int open_retrying(int folder, const char* name, int flags, mode_t mode = 0);
// The errno value in std::generic_category().
std::error_code from_errno(int error);

// `mode` as it is applied to what we create: permission bits only, and
// without group and world write for root.
unsigned effective_mode(unsigned mode, bool root);
// The mode a new file (or folder) is created with before settle_new: the
// final one when it shows the entry's first group (which a set-group-id
// folder chooses) nothing it does not show everyone, with no set-id or
// sticky bit and no group or world write; else owner only (0600, 0700), so
// that no one else can open the entry before it is settled.
unsigned creation_mode(unsigned mode, bool folder);
// Gives a freshly created file or folder, made directly in `parent`, its
// owner (when root: root:root, or the invoking user in a folder of theirs,
// trust.hpp's owner_for_new_entry) and its exact mode, with no call that
// changes nothing; 0 or the errno value.
int settle_new(int parent, int fd, unsigned mode);
// Creates the file `leaf` in `parent` (failing with EEXIST when anything is
// there), opened for reading and writing and settled as settle_new does; no
// one sees it at its name before it is settled. 0 or the errno value.
int create_settled_file(int parent, const std::string& leaf, unsigned mode, unique_fd& out);
// Runs `make`, one call that creates an entry (mkdirat, symlinkat, openat
// with O_CREAT) and answers 0 or an errno value, with this thread's
// file-system ids set to `owner`'s (a gid of -1 keeps the thread's group),
// so that what it creates is the owner's from its first moment: nothing of
// root's is ever at a name in their folder, and nothing is handed over by
// name. Root's right to write any folder, when the thread has it, is kept
// for the call: the entry is made wherever root's own call would make it (a
// folder of the owner's closed to the owner, mode 0555, included). The ids
// and capabilities are the thread's own and are what they were on return,
// also when `make` throws.
// EPERM when the ids cannot be taken, else `make`'s answer. Root only.
int create_as(const owner_ids& owner, const std::function<int()>& make);
// Makes the folder `name` in `parent` under a private name
// (".<name>.new-<16 hex digits>"), given `owner` (root only) and `mode`,
// then moved to `name` with renameat2(RENAME_NOREPLACE): EEXIST when
// anything is there, and nothing of the call is left behind. Root making it
// for another owner makes it as that owner (create_as), so that no moment
// leaves a folder of root's, even under a private name; EPERM when the
// thread cannot take the owner's ids. `out` is the folder made. 0 or the
// errno value.
int place_new_folder(int parent, const std::string& name, unsigned mode, const std::optional<owner_ids>& owner,
                     unique_fd& out);
// A new folder `name` in `parent` for whoever settle_new gives it to: when
// root makes it for another owner (the invoking user in a folder of
// theirs), by place_new_folder; otherwise made at its name and settled.
// EEXIST when something is at the name (also when what was made there is
// gone or swapped before it was opened). 0 or the errno value.
int create_settled_folder(int parent, const std::string& name, unsigned mode, unique_fd& out);
// A new link `name` in `parent` with the text `target`: made as the owner
// settle_new would give it to (create_as) when root makes it for another,
// so that it is never root's; otherwise made as the effective user. EEXIST
// when anything is at the name. 0 or the errno value.
int create_owned_link(int parent, const std::string& name, const std::string& target);
// The components of a relative name ("." and empty ones dropped); false for
// an empty or absolute name, a NUL byte or a ".." component.
bool split_relative(const std::string& relative, std::vector<std::string>& parts);
// The first `count` components below `base`, each opened without following
// links; missing ones created with `create_mode` unless it is negative. A
// walk of at least one step holds no descriptor of `base` of its own.
unique_fd walk_below(int base, const std::vector<std::string>& parts, std::size_t count, int create_mode,
                     std::error_code& ec);
// The user whose folder `folder` is when a walk works for that user in it:
// the effective user in a folder of theirs, or the user root works for
// (trust.hpp) in a folder of that user's. Nothing when the folder is root's
// or anyone else's, or cannot be read.
std::optional<std::uint32_t> users_folder(int folder);
// Whether a walk by path may follow a link found in `folder`: only when the
// folder is trusted (trust.hpp), and for root never in a folder of the user
// it works for (users_folder), who may point a link of hers anywhere, at
// another account's folder or one of root's. Otherwise `why`, when given,
// receives the sentence naming the link at `link_path`: "'<path>' is a link
// in a folder of alice (uid 1000), which root does not follow", "'<path>' is
// a link in a folder that is not trusted: <why not>".
bool may_follow_link_in(int folder, const std::string& link_path, std::string* why = nullptr);
// A folder by path; links followed only where may_follow_link_in allows.
// Every failure fills `problem`, when given, with a sentence naming the
// component (the refused link, or the one that cannot be opened).
unique_fd walk_path(const std::string& path, int create_mode, std::error_code& ec, std::string* problem = nullptr);
// Removes the entry `name` below `parent` and, for a folder, everything
// below it, by descriptor and without following links. `depth` is the
// call's own depth (0 for the entry named); beyond 256 levels the removal
// stops with ELOOP, since each level holds a descriptor. A missing entry is
// no failure.
bool remove_tree(int parent, const std::string& name, int depth, std::error_code& ec);

// The folder holding the last component of `relative` below `base`, and
// that component.
struct parent_and_leaf {
    // The folder's descriptor: the base itself for a one-component name
    // (no descriptor is duplicated then), else one opened for it.
    int parent = -1;
    unique_fd owned;
    std::string leaf;
};
// The folders on the way walked without following links; EINVAL for a name
// split_relative refuses or that has no component, EBADF for an empty base.
parent_and_leaf open_parent(const unique_fd& base, const std::string& relative, std::error_code& ec);
// The components of a path or a link's text ("." and empty ones dropped,
// ".." kept), put in front of `pending` in their order.
void push_front_components(std::deque<std::string>& pending, const std::string& path);
// `relative` joined to `base` with one slash, for messages.
std::string join_path(const std::string& base, const std::string& relative);

// What an entry is, for messages: "a folder owned by uid 65534 with mode
// 0755" (a file, a pipe, a socket, a device); a link without its mode,
// which grants nothing ("a link owned by uid 4300").
std::string describe(const struct stat& st);
// The sentences of the trusted walks, worded one way for every caller: an
// entry the rule refuses ("'<path>' is not a trusted folder: <describe>",
// and ", writable by <writers>" when `writers`, who_else_may_write's
// answer, is not empty),
// and one that cannot be opened ("'<path>' does not exist", "cannot open
// '<path>': <reason>").
std::string untrusted_problem(const std::string& path, const struct stat& st, const std::string& writers = {});
std::string open_problem(const std::string& path, int error);
// 16 random hexadecimal digits for a hidden name of our own.
std::string random_suffix();

}  // namespace vyro::kit::detail
