#include "vyro/kit/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "file_walk.hpp"

namespace vyro::kit {

namespace detail {

namespace {

// Links followed while opening one path by name, as the kernel allows.
constexpr int max_link_hops = 40;
// Folders below the one removed; each level holds one descriptor.
constexpr int max_remove_depth = 256;

int open_retrying(int folder, const char* name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool is_link(int folder, const std::string& name)
{
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

void push_front_components(std::deque<std::string>& pending, const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::error_code from_errno(int error) { return std::error_code(error, std::generic_category()); }

}  // namespace

bool trusted_folder(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    return (st.st_uid == 0 || st.st_uid == effective_user_id()) && (st.st_mode & 022) == 0;
}

unsigned effective_mode(unsigned mode, bool root)
{
    mode &= 07777;
    if (root)
        mode &= ~022u;
    return mode;
}

unsigned creation_mode(unsigned mode, bool folder)
{
    const unsigned private_mode = folder ? 0700u : 0600u;
    // Group and world write are left for settle_new: root never gives them,
    // and a moment of them would let a writer keep an open descriptor.
    const unsigned initial = mode & 0755u;
    const unsigned group = (initial >> 3) & 07u;
    const unsigned other = initial & 07u;
    if ((mode & 07000u) != 0 || (group & ~other) != 0)
        return private_mode;
    // A folder must stay open to us until it is settled.
    if (folder && (initial & 0500u) != 0500u)
        return private_mode;
    return initial;
}

int settle_new(int fd, unsigned mode)
{
    // The new entry belongs to our file-system user: root is known without
    // asking, anyone else asks once.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    const bool root = st.st_uid == 0 || effective_user_id() == 0;
    const unsigned wanted = effective_mode(mode, root);
    bool chowned = false;
    // Owner first: a change of owner clears set-id bits.
    if (root && (st.st_uid != 0 || st.st_gid != 0)) {
        if (::fchown(fd, 0, 0) != 0)
            return errno;
        chowned = true;
    }
    // The umask may have taken bits, a set-group-id folder given its bit.
    if ((st.st_mode & 07777) != wanted || (chowned && (wanted & 06000) != 0)) {
        if (::fchmod(fd, wanted) != 0)
            return errno;
    }
    return 0;
}

bool split_relative(const std::string& relative, std::vector<std::string>& parts)
{
    parts.clear();
    if (relative.empty() || relative[0] == '/' || relative.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        std::string part = relative.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// One folder below `parent`. With `create_mode` >= 0 a missing one is
// created: after trying to open it, or, when `create_first` says it is
// likely missing, straight away (a failed mkdirat then costs what a failed
// open would have). `created` tells which happened.
unique_fd open_folder_step(int parent, const std::string& name, int create_mode, bool create_first, bool& created,
                           std::error_code& ec)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    created = false;
    if (create_mode < 0)
        create_first = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!create_first) {
            unique_fd fd(open_retrying(parent, name.c_str(), flags));
            if (fd) {
                ec.clear();
                return fd;
            }
            if (errno != ENOENT || create_mode < 0) {
                // O_DIRECTORY meets a link with ENOTDIR: name the link.
                ec = from_errno(errno == ENOTDIR && is_link(parent, name) ? ELOOP : errno);
                return unique_fd();
            }
        }
        const unsigned mode = static_cast<unsigned>(create_mode);
        if (::mkdirat(parent, name.c_str(), creation_mode(mode, true)) != 0) {
            const int error = errno;
            if (error == EEXIST || create_first) {
                // Something is there (or may be, for an error the kernel
                // reports before looking): open it as it is.
                create_first = false;
                if (error == EEXIST)
                    continue;
                unique_fd fd(open_retrying(parent, name.c_str(), flags));
                if (fd) {
                    ec.clear();
                    return fd;
                }
            }
            ec = from_errno(error);
            return unique_fd();
        }
        unique_fd fd(open_retrying(parent, name.c_str(), flags));
        if (!fd) {
            ec = from_errno(errno);
            return unique_fd();
        }
        if (const int error = settle_new(fd.get(), mode)) {
            ec = from_errno(error);
            return unique_fd();
        }
        created = true;
        ec.clear();
        return fd;
    }
    ec = from_errno(EEXIST);
    return unique_fd();
}

unique_fd walk_below(int base, const std::vector<std::string>& parts, std::size_t count, int create_mode,
                     std::error_code& ec)
{
    unique_fd current;
    if (count == 0) {
        // The caller gets a descriptor of its own.
        current.reset(open_retrying(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current)
            ec = from_errno(errno);
        else
            ec.clear();
        return current;
    }
    int parent = base;
    // Asked to create, the walk expects to: below a folder it made, all is new.
    bool create_first = create_mode >= 0;
    for (std::size_t i = 0; i < count; ++i) {
        bool created = false;
        unique_fd next = open_folder_step(parent, parts[i], create_mode, create_first, created, ec);
        if (!next)
            return unique_fd();
        create_first = created;
        current = std::move(next);
        parent = current.get();
    }
    ec.clear();
    return current;
}

unique_fd walk_path(const std::string& path, int create_mode, std::error_code& ec)
{
    if (path.empty() || path.find('\0') != std::string::npos) {
        ec = from_errno(path.empty() ? ENOENT : EINVAL);
        return unique_fd();
    }
    constexpr int start_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    unique_fd current(open_retrying(AT_FDCWD, path[0] == '/' ? "/" : ".", start_flags));
    if (!current) {
        ec = from_errno(errno);
        return unique_fd();
    }
    std::deque<std::string> pending;
    push_front_components(pending, path);
    int hops = 0;
    // Most of a path from "/" is there already: open first until a folder
    // had to be made.
    bool create_first = false;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        bool created = false;
        unique_fd next =
            open_folder_step(current.get(), name, name == ".." ? -1 : create_mode, create_first, created, ec);
        if (!next && ec.value() == ELOOP && is_link(current.get(), name)) {
            if (!trusted_folder(current.get()) || ++hops > max_link_hops) {
                ec = from_errno(ELOOP);
                return unique_fd();
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(current.get(), name.c_str(), target, sizeof target);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
                ec = from_errno(length < 0 ? errno : ENAMETOOLONG);
                return unique_fd();
            }
            const std::string text(target, static_cast<std::size_t>(length));
            if (!text.empty() && text[0] == '/') {
                current.reset(open_retrying(AT_FDCWD, "/", start_flags));
                if (!current) {
                    ec = from_errno(errno);
                    return unique_fd();
                }
            }
            push_front_components(pending, text);
            continue;
        }
        if (!next)
            return unique_fd();
        create_first = created;
        current = std::move(next);
    }
    ec.clear();
    return current;
}

bool remove_tree(int parent, const std::string& name, int depth, std::error_code& ec)
{
    if (depth > max_remove_depth) {
        ec = from_errno(ELOOP);
        return false;
    }
    unique_fd folder(open_retrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT)
            return true;
        if (errno != ELOOP && errno != ENOTDIR) {
            ec = from_errno(errno);
            return false;
        }
        // Not a folder (any more): the entry itself goes.
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
            ec = from_errno(errno);
            return false;
        }
        return true;
    }
    std::vector<std::string> names;
    {
        const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (listing == nullptr) {
            ec = from_errno(errno);
            if (copy >= 0)
                ::close(copy);
            return false;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const std::string entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..")
                names.push_back(entry_name);
        }
        ::closedir(listing);
    }
    for (const auto& entry_name : names) {
        if (::unlinkat(folder.get(), entry_name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            ec = from_errno(errno);
            return false;
        }
        // unlink of a folder fails with EISDIR (EPERM on some file systems).
        if (!remove_tree(folder.get(), entry_name, depth + 1, ec))
            return false;
    }
    folder.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ec = from_errno(errno);
        return false;
    }
    return true;
}

}  // namespace detail

using detail::from_errno;

std::uint32_t effective_user_id() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

namespace {

// The folder holding the last component of `relative`, and that component.
struct parent_and_leaf {
    // The folder's descriptor: the base itself for a one-component name
    // (no descriptor is duplicated then), else one opened for it.
    int parent = -1;
    unique_fd owned;
    std::string leaf;
};

parent_and_leaf open_parent(const unique_fd& base, const std::string& relative, std::error_code& ec)
{
    std::vector<std::string> parts;
    if (!base) {
        ec = from_errno(EBADF);
        return {};
    }
    if (!detail::split_relative(relative, parts) || parts.empty()) {
        ec = from_errno(EINVAL);
        return {};
    }
    parent_and_leaf out;
    if (parts.size() == 1) {
        out.parent = base.get();
        ec.clear();
    } else {
        out.owned = detail::walk_below(base.get(), parts, parts.size() - 1, -1, ec);
        if (!out.owned)
            return {};
        out.parent = out.owned.get();
    }
    out.leaf = parts.back();
    return out;
}

std::string join(const std::string& base, const std::string& relative)
{
    if (base.empty())
        return relative;
    return base.back() == '/' ? base + relative : base + "/" + relative;
}

}  // namespace

unique_fd open_file_for_read(const std::string& path, std::error_code& ec)
{
    std::string current = path;
    for (int hop = 0; hop <= 40; ++hop) {
        const std::size_t slash = current.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : current.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? current : current.substr(slash + 1);
        if (leaf.empty() || leaf == "." || leaf == "..") {
            ec = from_errno(current.empty() ? ENOENT : EISDIR);
            return unique_fd();
        }
        const directory folder = directory::open(parent, ec);
        if (!folder)
            return unique_fd();
        unique_fd fd = folder.open_for_read(leaf, ec);
        if (fd || ec.value() != ELOOP)
            return fd;
        // The file's own name is a link: followed only where no one else
        // could have put it.
        if (!detail::trusted_folder(folder.native_handle()))
            return unique_fd();
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(folder.native_handle(), leaf.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
            ec = from_errno(length < 0 ? errno : ENAMETOOLONG);
            return unique_fd();
        }
        const std::string text(target, static_cast<std::size_t>(length));
        current = !text.empty() && text[0] == '/' ? text : parent + "/" + text;
    }
    ec = from_errno(ELOOP);
    return unique_fd();
}

directory directory::open(const std::string& path, std::error_code& ec)
{
    unique_fd fd = detail::walk_path(path, -1, ec);
    return fd ? directory(std::move(fd), path) : directory();
}

directory directory::create(const std::string& path, unsigned mode, std::error_code& ec)
{
    unique_fd fd = detail::walk_path(path, static_cast<int>(mode & 07777), ec);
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
    return fd ? directory(std::move(fd), join(m_path, relative)) : directory();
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
    return fd ? directory(std::move(fd), join(m_path, relative)) : directory();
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
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        ec = from_errno(errno);
        return unique_fd();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return unique_fd();
    }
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
    unique_fd fd(detail::open_retrying(where.parent, where.leaf.c_str(),
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                       detail::creation_mode(mode, false)));
    if (!fd) {
        ec = from_errno(errno);
        return unique_fd();
    }
    if (const int error = detail::settle_new(fd.get(), mode)) {
        fd.reset();
        ::unlinkat(where.parent, where.leaf.c_str(), 0);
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
    for (int attempt = 0; attempt < 4; ++attempt) {
        unique_fd fd(detail::open_retrying(where.parent, where.leaf.c_str(),
                                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            fd.reset(detail::open_retrying(where.parent, where.leaf.c_str(),
                                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                           detail::creation_mode(mode, false)));
            if (!fd && errno == EEXIST)
                continue;
            if (!fd) {
                ec = from_errno(errno);
                return unique_fd();
            }
            if (const int error = detail::settle_new(fd.get(), mode)) {
                fd.reset();
                ::unlinkat(where.parent, where.leaf.c_str(), 0);
                ec = from_errno(error);
                return unique_fd();
            }
            ec.clear();
            return fd;
        }
        if (!fd) {
            ec = from_errno(errno == ELOOP ? EPERM : errno);
            return unique_fd();
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            ec = from_errno(errno);
            return unique_fd();
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != effective_user_id() || st.st_nlink != 1) {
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
    if (::fstat(fd.get(), &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))) {
        ec = from_errno(EINVAL);
        return unique_fd();
    }
    ec.clear();
    return fd;
}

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
    if (::unlinkat(where.parent, where.leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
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
    if (::renameat(source.parent, source.leaf.c_str(), target.parent, target.leaf.c_str()) != 0) {
        ec = from_errno(errno);
        return false;
    }
    return true;
}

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
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.links = st.st_nlink;
    out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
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
    const int copy = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        ec = from_errno(errno);
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    // A duplicate shares the position of an earlier listing: start over.
    ::rewinddir(listing);
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        ec = from_errno(errno);
    ::closedir(listing);
    return names;
}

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
