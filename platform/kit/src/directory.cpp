/*
 * Opens, creates, lists, renames and removes entries relative to a folder held open by descriptor,
 * so a later change to the path that led there does not redirect the work. A directory comes from
 * walking a path or from another directory. The methods that act on a single entry first get its
 * parent from open_parent and then use the last name alone, without following a link there. Errors
 * come back in a std::error_code, and an entry that is absent when removed or queried is not
 * treated as one.
 */
#include "vyro/kit/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_walk.hpp"
#include "vyro/kit/trust.hpp"

namespace vyro::kit {

using detail::from_errno;

std::uint32_t effective_user_id() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

using detail::join_path;
using detail::open_parent;
using detail::parent_and_leaf;

namespace {

// Whose existing file open_for_update takes: the effective user's, and for
// root also the user root hands what it creates in that folder to (a file
// that user's own run made, such as a transfer to resume).
bool is_updatable_owner(int folder, std::uint32_t owner)
{
    if (owner == effective_user_id())
        return true;
    struct stat st;
    if (::fstat(folder, &st) != 0)
        return false;
    // For root, the folder's owner decides which other user's files are accepted; with no
    // hand-over for that owner, only the effective user's own files pass.
    const auto handed = owner_for_new_entry(st.st_uid);
    return handed && handed->uid == owner;
}

}  // namespace

// Follows links in the last name by hand: each round opens the parent, tries the leaf with
// open_for_read, which does not follow links, and on ELOOP puts the link's text in place of the
// path and starts again. An empty descriptor means failure.
unique_fd open_file_for_read(const std::string& path, std::error_code& ec, std::string* problem)
{
    std::string current = path;
    // Hops 0 to 40 make 41 attempts, so a file behind 40 links still opens and one behind 41 ends
    // in ELOOP.
    for (int hop = 0; hop <= 40; ++hop) {
        const std::size_t slash = current.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : current.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? current : current.substr(slash + 1);
        const auto fail = [&](int error) {
            ec = from_errno(error);
            if (problem != nullptr)
                *problem = detail::open_problem(current, error);
            return unique_fd();
        };
        // An empty path is reported as missing; "d/", "." and ".." name folders, hence EISDIR.
        if (leaf.empty() || leaf == "." || leaf == "..")
            return fail(current.empty() ? ENOENT : EISDIR);
        const directory folder = directory::open(parent, ec, problem);
        if (!folder)
            return unique_fd();
        unique_fd fd = folder.open_for_read(leaf, ec);
        if (fd)
            return fd;
        if (ec.value() != ELOOP)
            return fail(ec.value());
        // The file's own name is a link: followed only where the walk by
        // path follows one.
        std::string why;
        // On refusal ec still holds the ELOOP from open_for_read; only the explanation is new.
        if (!detail::may_follow_link_in(folder.native_handle(), current, &why)) {
            if (problem != nullptr)
                *problem = why;
            return unique_fd();
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(folder.native_handle(), leaf.c_str(), target, sizeof target);
        // readlinkat cuts a long target silently and adds no terminator, so a completely filled
        // buffer has to count as too long, and the text is built from the returned length.
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
            return fail(length < 0 ? errno : ENAMETOOLONG);
        const std::string text(target, static_cast<std::size_t>(length));
        // A relative target starts at the folder holding the link: "/d/a" pointing to "b"
        // continues with "/d/b", while a target of "/x" replaces the whole path.
        current = !text.empty() && text[0] == '/' ? text : parent + "/" + text;
    }
    ec = from_errno(ELOOP);
    if (problem != nullptr)
        *problem = detail::open_problem(path, ELOOP);
    return unique_fd();
}

directory directory::open(const std::string& path, std::error_code& ec, std::string* problem)
{
    unique_fd fd = detail::walk_path(path, -1, ec, problem);
    return fd ? directory(std::move(fd), path) : directory();
}

directory directory::create(const std::string& path, unsigned mode, std::error_code& ec, std::string* problem)
{
    // The mask keeps the mode from ever being negative, so it cannot be confused with the -1 that
    // open passes.
    unique_fd fd = detail::walk_path(path, static_cast<int>(mode & 07777), ec, problem);
    return fd ? directory(std::move(fd), path) : directory();
}

directory directory::open_folder(const std::string& relative, std::error_code& ec) const
{
    std::vector<std::string> parts;
    if (!m_fd) {
        ec = from_errno(EBADF);
        return directory();
    }
    if (!detail::split_relative(relative, parts)) {
        ec = from_errno(EINVAL);
        return directory();
    }
    unique_fd fd = detail::walk_below(m_fd.get(), parts, parts.size(), -1, ec);
    return fd ? directory(std::move(fd), join_path(m_path, relative)) : directory();
}

directory directory::create_folder(const std::string& relative, unsigned mode, std::error_code& ec) const
{
    std::vector<std::string> parts;
    if (!m_fd) {
        ec = from_errno(EBADF);
        return directory();
    }
    if (!detail::split_relative(relative, parts)) {
        ec = from_errno(EINVAL);
        return directory();
    }
    unique_fd fd = detail::walk_below(m_fd.get(), parts, parts.size(), static_cast<int>(mode & 07777), ec);
    return fd ? directory(std::move(fd), join_path(m_path, relative)) : directory();
}

unique_fd directory::open_for_read(const std::string& relative, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return unique_fd();
    // O_NONBLOCK: opening a pipe must never wait for a writer.
    unique_fd fd(detail::open_retrying(where.parent, where.leaf.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        ec = from_errno(errno);
        return unique_fd();
    }
    // The type is checked on the open descriptor, not on the name, so the file judged is the file
    // returned even if the name is replaced in between.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        ec = from_errno(errno);
        return unique_fd();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return unique_fd();
    }
    // Only the open needed O_NONBLOCK; it is taken off again so that the caller gets an ordinary
    // blocking descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    ec.clear();
    return fd;
}

unique_fd directory::create_file(const std::string& relative, unsigned mode, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return unique_fd();
    unique_fd fd;
    // EEXIST is passed on unchanged: atomic_file::open relies on it to pick another temporary
    // name.
    if (const int error = detail::create_settled_file(where.parent, where.leaf, mode, fd)) {
        ec = from_errno(error);
        return unique_fd();
    }
    ec.clear();
    return fd;
}

unique_fd directory::open_for_update(const std::string& relative, unsigned mode, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return unique_fd();
    // Opening and creating are separate steps. If the file is missing at the open but someone
    // makes it before the creation, EEXIST leads to another round that opens it. After four such
    // rounds the caller gets EEXIST.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unique_fd fd(detail::open_retrying(where.parent, where.leaf.c_str(),
                                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            const int error = detail::create_settled_file(where.parent, where.leaf, mode, fd);
            if (error == EEXIST)
                continue;
            if (error != 0) {
                ec = from_errno(error);
                return unique_fd();
            }
            ec.clear();
            return fd;
        }
        if (!fd) {
            // O_NOFOLLOW reports a link as ELOOP; it is turned into EPERM, the same answer other
            // unacceptable entries get below.
            ec = from_errno(errno == ELOOP ? EPERM : errno);
            return unique_fd();
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            ec = from_errno(errno);
            return unique_fd();
        }
        // A link count above 1 means that writing here would also change a file known under
        // another name; 0 means the file was deleted after it was opened.
        if (!S_ISREG(st.st_mode) || !is_updatable_owner(where.parent, st.st_uid) || st.st_nlink != 1) {
            ec = from_errno(S_ISDIR(st.st_mode) ? EISDIR : EPERM);
            return unique_fd();
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        ec.clear();
        return fd;
    }
    ec = from_errno(EEXIST);
    return unique_fd();
}

unique_fd directory::open_device_for_write(const std::string& relative, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return unique_fd();
    struct stat st;
    // The type is checked before the open because opening a device can itself have effects, and
    // opening a pipe for writing would wait for a reader.
    if (::fstatat(where.parent, where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = from_errno(errno);
        return unique_fd();
    }
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        ec = from_errno(EINVAL);
        return unique_fd();
    }
    unique_fd fd(detail::open_retrying(where.parent, where.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        ec = from_errno(errno);
        return unique_fd();
    }
    // Checked again on the descriptor, since the name may have come to mean something else after
    // the first check.
    if (::fstat(fd.get(), &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))) {
        ec = from_errno(EINVAL);
        return unique_fd();
    }
    ec.clear();
    return fd;
}

// True means this call removed the entry. False covers both a missing entry and a failure, and
// only a failure sets ec; the ENOENT of a missing parent is cleared for that reason.
bool directory::remove(const std::string& relative, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0) {
        if (ec.value() == ENOENT)
            ec.clear();
        return false;
    }
    struct stat st;
    if (::fstatat(where.parent, where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        ec = from_errno(errno);
        return false;
    }
    // A link is removed itself, not its target. AT_REMOVEDIR works on empty folders only, so a
    // folder with content fails here and needs remove_all.
    if (::unlinkat(where.parent, where.leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        // Someone else may have removed the entry since fstatat; that counts as absent too.
        if (errno == ENOENT)
            return false;
        ec = from_errno(errno);
        return false;
    }
    return true;
}

bool directory::remove_all(const std::string& relative, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0) {
        if (ec.value() == ENOENT)
            ec.clear();
        return false;
    }
    struct stat st;
    if (::fstatat(where.parent, where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        ec = from_errno(errno);
        return false;
    }
    // Anything but a folder is unlinked directly, so a link to a folder loses just the link and
    // the folder's content stays.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(where.parent, where.leaf.c_str(), 0) != 0) {
            if (errno == ENOENT)
                return false;
            ec = from_errno(errno);
            return false;
        }
        return true;
    }
    return detail::remove_tree(where.parent, where.leaf, 0, ec);
}

bool directory::rename(const std::string& from, const std::string& to, std::error_code& ec) const
{
    return rename(from, *this, to, ec);
}

bool directory::rename(const std::string& from, const directory& to_folder, const std::string& to,
                       std::error_code& ec) const
{
    parent_and_leaf source = open_parent(m_fd, from, ec);
    if (source.parent < 0)
        return false;
    parent_and_leaf target = open_parent(to_folder.m_fd, to, ec);
    if (target.parent < 0)
        return false;
    // An existing target file is replaced in one step, which atomic replacement depends on. Both
    // folders must lie on the same file system, otherwise this fails with EXDEV.
    if (::renameat(source.parent, source.leaf.c_str(), target.parent, target.leaf.c_str()) != 0) {
        ec = from_errno(errno);
        return false;
    }
    return true;
}

// A missing entry or parent gives back a default entry_info without setting an error, so callers
// must look at ec to tell absence from failure. A link is described as itself, not as its target.
entry_info directory::info(const std::string& relative, std::error_code& ec) const
{
    entry_info out;
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0) {
        if (ec.value() == ENOENT)
            ec.clear();
        return out;
    }
    struct stat st;
    if (::fstatat(where.parent, where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            ec = from_errno(errno);
        return out;
    }
    if (S_ISREG(st.st_mode))
        out.kind = entry_info::kind_t::file;
    else if (S_ISDIR(st.st_mode))
        out.kind = entry_info::kind_t::folder;
    else if (S_ISLNK(st.st_mode))
        out.kind = entry_info::kind_t::link;
    else
        out.kind = entry_info::kind_t::other;
    out.size = static_cast<std::uint64_t>(st.st_size);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.links = st.st_nlink;
    out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    return out;
}

std::vector<std::string> directory::list(std::error_code& ec) const
{
    std::vector<std::string> names;
    ec.clear();
    if (!m_fd) {
        ec = from_errno(EBADF);
        return names;
    }
    // closedir also closes the descriptor behind the listing, so it gets a duplicate and m_fd
    // stays open.
    const int copy = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        // errno is read before close can change it. The duplicate is closed by hand only here,
        // because fdopendir did not take it over.
        ec = from_errno(errno);
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    // A duplicate shares the position of an earlier listing: start over.
    ::rewinddir(listing);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset before each call, as the string work in the loop may change it.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    // Names read before the error are still returned, so a list with ec set may be incomplete.
    if (errno != 0)
        ec = from_errno(errno);
    ::closedir(listing);
    return names;
}

// Makes the folder's entries durable, such as a creation or rename in it; the content of its files
// needs an fsync of its own.
bool directory::sync(std::error_code& ec) const
{
    ec.clear();
    if (!m_fd) {
        ec = from_errno(EBADF);
        return false;
    }
    if (::fsync(m_fd.get()) != 0) {
        ec = from_errno(errno);
        return false;
    }
    return true;
}

}  // namespace vyro::kit
