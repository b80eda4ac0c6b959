#pragma once
// A folder held open by descriptor, and the operations below it that never
// follow a link another user could have planted.
//
// Opening a folder by path (open, create) walks the path one component at a
// time from "/" (or the working folder for a relative path). A component
// that is a link is followed only when the folder holding it is trusted
// (trust.hpp: a trusted owner, and nobody else can write it): the system's
// own links (/lib, /var/run, ...) resolve, a link in a shared folder does
// not and fails with ELOOP. Root working for a user (trust.hpp) follows no
// link in a folder of that user's either, as the trusted walk below does
// not: she could point it at another account's folder or at one of root's,
// and root would make or open its own entries there. Opening below a
// directory object (open_folder, create_folder, the file operations, remove,
// rename, info) follows no link at all: every component is opened with
// O_NOFOLLOW, a link anywhere on the way fails with ELOOP, and a relative
// name that is empty, absolute or holds a ".." component fails with EINVAL,
// so nothing reached this way lies outside the folder.
//
// Failures are reported through the std::error_code argument (the errno
// value in std::generic_category(): ENOENT, ELOOP, ENOTDIR, EACCES, ...);
// on success it is cleared. Nothing throws but std::bad_alloc. Every
// descriptor is close-on-exec. A directory object may be used from several
// threads at once (the descriptor is only read); moving or destroying it is
// not thread-safe.
//
// When the effective user is root, what these operations create belongs to
// root (user and group) and never has a group or world write bit, whatever
// mode the caller asked for: a file root writes into a shared folder cannot
// be changed by another user afterwards.
//
// How a new file or folder gets there. It is made with O_EXCL (mkdirat for a
// folder, then opened with O_NOFOLLOW), so the descriptor is of the entry we
// made, and one fstat of it says who made it (root when it is owned by root;
// anyone else asks for the effective user once), its group (the folder's own
// in a set-group-id folder) and the mode the umask left. Only what differs is
// then changed: fchown to root:root when root and either is not root's,
// fchmod when the mode is not the one asked for (after the fchown, which can
// clear set-id bits). Until then the entry must expose nothing: it is made
// with its final mode when that gives its group nothing that it does not
// give everyone (0644, 0755, 0600, 0711, 0555) and has no set-id or sticky
// bit, and always without group and world write; otherwise it is made
// private (0600, 0700) and opened up only after the owner and group are
// right. A file root makes in an ordinary folder thus costs one open and
// one fstat, nothing more.
//
// What root makes for another owner (the invoking user, in a folder of
// theirs: trust.hpp) is never at its name while it is root's, and never
// handed over by name: a file is made unnamed (O_TMPFILE), settled on its
// descriptor and then linked in; a folder is made under a private name as
// that owner (the thread's file-system ids, for the one call), given its
// mode on its descriptor and then renamed into place with
// renameat2(RENAME_NOREPLACE), which fails with EEXIST as mkdirat would
// when something is there; a link is made at its name as that owner. An
// entry made as the owner is made wherever root's own call would make it:
// a folder of theirs closed to them (mode 0555) included. A thread that
// cannot take the owner's ids makes nothing (EPERM). A run killed at any
// moment leaves nothing of root's in the owner's folder (at most an empty
// private folder of the owner's, ".<name>.new-<16 hex digits>").

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/trust.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

// What a name below a folder is, without following it.
struct entry_info {
    enum class kind_t { missing, file, folder, link, other };
    kind_t kind = kind_t::missing;
    std::uint64_t size = 0;
    unsigned mode = 0;          // permission bits (07777)
    std::uint32_t owner = 0;    // user id
    std::uint64_t links = 0;    // hard link count
    std::int64_t modified = 0;  // last modification, seconds since the epoch
    std::uint64_t inode = 0;    // with the device, which file it is
    std::uint64_t device = 0;
};

// The effective user id, the owner of what the operations below make (one
// system call, not remembered: a process may change it).
std::uint32_t effective_user_id() noexcept;

// The regular file at `path` opened for reading, reached as directory::open
// reaches a folder: a link (the file's own name included) is followed only
// where that walk follows one. The same errors as directory::open_for_read;
// `problem` as directory::open gives it.
unique_fd open_file_for_read(const std::string& path, std::error_code& ec, std::string* problem = nullptr);

class directory {
public:
    directory() = default;
    directory(directory&&) noexcept = default;
    directory& operator=(directory&&) noexcept = default;
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;

    // The folder at `path`, walked as described above. An empty object with
    // `ec` set on failure, and `problem`, when given, naming the component:
    // "'/home/alice/Library' is a link in a folder of alice (uid 1000),
    // which root does not follow", "'/tmp/x' is a link in a folder that is
    // not trusted (writable by every user (mode 1777))", "'/srv/a' does not
    // exist", "cannot open '/srv/a': <reason>".
    static directory open(const std::string& path, std::error_code& ec, std::string* problem = nullptr);
    // The same, creating each missing folder with `mode` (exact, not masked by
    // the umask; see root above).
    static directory create(const std::string& path, unsigned mode, std::error_code& ec,
                            std::string* problem = nullptr);

    // A folder below this one, no link followed.
    directory open_folder(const std::string& relative, std::error_code& ec) const;
    // The same, creating each missing folder with `mode`. The walk expects
    // to create: the first missing folder costs no failed open, an existing
    // one a failed mkdirat.
    directory create_folder(const std::string& relative, unsigned mode, std::error_code& ec) const;

    // An existing regular file opened for reading. A folder fails with
    // EISDIR, any other kind (pipe, device, socket) with EINVAL; a pipe is
    // never waited on.
    unique_fd open_for_read(const std::string& relative, std::error_code& ec) const;
    // A new regular file for reading and writing with `mode` (exact; see root
    // above). EEXIST when anything, a link included, is at the name.
    unique_fd create_file(const std::string& relative, unsigned mode, std::error_code& ec) const;
    // A regular file for reading and writing, created with `mode` when
    // missing, kept (not truncated) when present. An existing file must be a
    // regular file that belongs to the effective user (for root, also to the
    // invoking user in a folder of theirs: trust.hpp) and has no other hard
    // link; anything else fails with EPERM (EISDIR for a folder) and is left
    // as it is.
    unique_fd open_for_update(const std::string& relative, unsigned mode, std::error_code& ec) const;

    // An existing character or block device opened for writing, no link
    // followed; anything else fails with EINVAL. (Only root makes device
    // nodes: one in a shared folder is never another user's plant.)
    unique_fd open_device_for_write(const std::string& relative, std::error_code& ec) const;

    // Removes the file, link or empty folder at `relative` (a link itself,
    // never what it points to). True when something was removed; a missing
    // name is false without an error.
    bool remove(const std::string& relative, std::error_code& ec) const;
    // Removes `relative` and, for a folder, everything below it, walking by
    // descriptor without following links. True when something was removed;
    // a missing name is false without an error. On failure what could be
    // removed is gone and the rest stays.
    bool remove_all(const std::string& relative, std::error_code& ec) const;
    // Renames `from` to `to`, both below this folder or `from` below this one
    // and `to` below `to_folder` (same file system). Whatever is at `to` (a
    // link included) is replaced, never followed.
    bool rename(const std::string& from, const std::string& to, std::error_code& ec) const;
    bool rename(const std::string& from, const directory& to_folder, const std::string& to, std::error_code& ec) const;

    // ---- names another user could have taken first (see trust.hpp) -------

    // What a trusted walk does with an entry the rule refuses: a root
    // process renames it aside (inside folders it works in, which only it
    // should write) or leaves it and reports it (anywhere else: nothing of
    // another user's outside our own folders is ever moved). A process
    // that is not root always reports.
    enum class untrusted_entries { put_aside_as_root, report };

    // The folder `relative` below this one, each component opened without
    // following a link and used only when it is a trusted folder; a missing
    // one is created with `mode` (exact; see root above). This folder itself
    // is not judged: a shared folder (mode 1777) is a fine place to start.
    // What is at a component and is not a trusted folder (another user's
    // folder, one others can write, a file, a link, a pipe) is never
    // followed, used or waited on:
    //  - put aside (root only, see untrusted_entries): renamed aside
    //    (rename_aside, logged) and a fresh folder is made in its place;
    //  - otherwise the call fails with EPERM.
    // In a folder of the user the walk works for (the effective user, or
    // the user root works for: trust.hpp) a folder of root's is not used
    // either: nothing root makes there is root's, so it is what a run
    // stopped half-way left, which that user could not change. It is put
    // aside or reported as above, the report naming its owner: "'<path>'
    // is owned by root (uid 0), not by nobody (uid 65534), whose folder
    // holds it".
    // Every failure fills `problem`, when given, with a sentence naming the
    // component: "'/srv/QUARVO/downloads' is not a trusted folder: a folder
    // owned by uid 65534 with mode 0777", "'/srv/QUARVO/depots' does not
    // exist", "cannot open '...': <reason>". A name that root finds changed
    // again after each of a few renames fails with EBUSY. Other failures as
    // create_folder.
    directory open_trusted_folder(const std::string& relative, unsigned mode, std::error_code& ec,
                                  std::string* problem = nullptr,
                                  untrusted_entries untrusted = untrusted_entries::put_aside_as_root) const;
    // The same, creating nothing: a missing component fails with ENOENT (as
    // root after an untrusted one was renamed aside too).
    directory find_trusted_folder(const std::string& relative, std::error_code& ec, std::string* problem = nullptr,
                                  untrusted_entries untrusted = untrusted_entries::put_aside_as_root) const;
    // The folder at `path`: the folders above its last component opened as
    // create() does (missing ones made with mode 0755), the last one by the
    // rule of open_trusted_folder. For a folder of the caller's own below a
    // folder every user can write (a cache, a state file's folder).
    static directory open_trusted(const std::string& path, unsigned mode, std::error_code& ec,
                                  std::string* problem = nullptr);

    // The folder at the absolute `path`, reached from "/" one descriptor at
    // a time (openat with O_NOFOLLOW and O_DIRECTORY), each folder on the
    // way, "/" and the last one included, judged on its descriptor before
    // the next step is taken:
    //  - its owner is trusted (trust.hpp);
    //  - nobody else may write it (write_access.hpp) unless it is sticky:
    //    then only an entry's owner can move it, and the entry the walk
    //    takes next must have a trusted owner too (/tmp and a machine's
    //    "/Users/Shared", root's with mode 1777, pass; another user's folder
    //    below them does not);
    //  - a link on the way is followed (at most 40 of them) only when the
    //    folder holding it is root's and nobody else may write it: the
    //    system's own links (/lib, /var/run) resolve, a link in /tmp or in a
    //    user's folder does not (ELOOP).
    // With `create_mode` >= 0 a missing folder is made with it (see root
    // above) and then judged like the others; otherwise ENOENT. A folder
    // that fails the rule is never renamed or changed: EPERM, and `problem`
    // names it as the trusted walk does ("'/srv/Users' is not a trusted
    // folder: a folder owned by uid 65534 with mode 0755"). Every failure
    // fills `problem`.
    static directory open_checked(const std::string& path, int create_mode, std::error_code& ec,
                                  std::string* problem = nullptr);

    // Makes the folder `name` in this one in a single step that no other
    // user can get between, also in a folder every user can write: a folder
    // with a private name (".<name>.new-<16 hex digits>", mode 0700) is
    // made, given `owner` (root only, which makes it as that owner
    // wherever root could make it, see root above; otherwise it is the
    // effective user's) and `mode`, then moved to `name` with
    // renameat2(RENAME_NOREPLACE). The folder returned is the one made, with
    // its path. When anything is at `name` already: EEXIST, and nothing of
    // this call is left behind.
    directory make_folder_at_once(const std::string& name, unsigned mode, const std::optional<owner_ids>& owner,
                                  std::error_code& ec) const;

    // A regular file below this folder opened for reading, only when the
    // descriptor shows a trusted file (trust.hpp); EPERM with `problem`
    // otherwise, other failures as open_for_read. The folders on the way
    // are the caller's to trust.
    unique_fd open_trusted_file(const std::string& relative, std::error_code& ec, std::string* problem = nullptr) const;

    // Renames whatever is at `relative` (a link itself, never its target) to
    // a new hidden name beside it, ".<name>.untrusted-<16 hex digits>",
    // which never replaces anything, and logs a warning naming both and what
    // was there. Returns the new name; empty with `ec` set on failure
    // (ENOENT when nothing is there).
    std::string rename_aside(const std::string& relative, std::error_code& ec) const;

    // ---- links --------------------------------------------------------------

    // The text of the link at `relative` (the folders on the way are walked
    // without following links); EINVAL when it is not a link.
    std::string read_link(const std::string& relative, std::error_code& ec) const;
    // A new link at `relative` with the text `target`, taken as it is (never
    // resolved here), its owner's from its first moment (see root above);
    // EEXIST when anything is at the name.
    bool create_link(const std::string& relative, const std::string& target, std::error_code& ec) const;

    // What is at `relative`, not following a link there. A missing name is
    // kind missing without an error.
    entry_info info(const std::string& relative, std::error_code& ec) const;
    // The names in this folder ("." and ".." left out), in no set order.
    std::vector<std::string> list(std::error_code& ec) const;
    // fsync of the folder, making renames and removals in it durable.
    bool sync(std::error_code& ec) const;

    bool is_open() const noexcept { return static_cast<bool>(m_fd); }
    explicit operator bool() const noexcept { return is_open(); }
    // The descriptor, for calls the kit does not wrap (a socket bound below
    // the folder); stays owned by the object.
    int native_handle() const noexcept { return m_fd.get(); }
    // The path the folder was reached by, for messages only.
    const std::string& path() const noexcept { return m_path; }

private:
    directory(unique_fd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}

    unique_fd m_fd;
    std::string m_path;
};

}  // namespace vyro::kit
