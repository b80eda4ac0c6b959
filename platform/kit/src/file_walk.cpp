#include "file_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/guid.hpp"
#include "vyro/kit/trust.hpp"

namespace vyro::kit {

namespace detail {

namespace {

// Links followed while opening one path by name, as the kernel allows.
constexpr int max_link_hops = 40;
// Folders below the one removed; each level holds one descriptor.
constexpr int max_remove_depth = 256;

}  // namespace

int open_retrying(int folder, const char* name, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

bool is_link(int folder, const std::string& name)
{
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::error_code from_errno(int error) { return std::error_code(error, std::generic_category()); }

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

namespace {

// Who is to own what root creates in `parent`; nothing for a user, who owns
// what it creates.
int new_entry_owner(int parent, bool root, std::optional<owner_ids>& owner)
{
    owner.reset();
    if (!root)
        return 0;
    struct stat folder;
    if (::fstat(parent, &folder) != 0)
        return errno;
    owner = owner_for_new_entry(folder.st_uid);
    if (!owner)
        owner = owner_ids{};
    return 0;
}

}  // namespace

int settle_new(int parent, int fd, unsigned mode)
{
    // The new entry belongs to our file-system user: root is known without
    // asking, anyone else asks once.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    const bool root = st.st_uid == 0 || effective_user_id() == 0;
    const unsigned wanted = effective_mode(mode, root);
    std::optional<owner_ids> owner;
    if (const int error = new_entry_owner(parent, root, owner))
        return error;
    bool chowned = false;
    // Owner first: a change of owner clears set-id bits.
    if (owner &&
        (st.st_uid != owner->uid || (owner->gid != static_cast<std::uint32_t>(-1) && st.st_gid != owner->gid))) {
        if (::fchown(fd, static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0)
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

int create_settled_file(int parent, const std::string& leaf, unsigned mode, unique_fd& out)
{
    out.reset();
    std::optional<owner_ids> owner;
    if (const int error = new_entry_owner(parent, effective_user_id() == 0, owner))
        return error;
    const bool for_another = owner && owner->uid != 0;
    // Root making a file for another owner makes it unnamed, settles it and
    // only then links it in: a run killed between the two leaves nothing of
    // root's at the name for the owner's next run to distrust.
    if (for_another) {
        unique_fd fd(open_retrying(parent, ".", O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, creation_mode(mode, false)));
        if (fd) {
            if (const int error = settle_new(parent, fd.get(), mode))
                return error;
            if (::linkat(fd.get(), "", parent, leaf.c_str(), AT_EMPTY_PATH) != 0) {
                // Without the right to link by descriptor (a namespace
                // without it), the descriptor's name in /proc serves.
                const int error = errno;
                if (error != ENOENT && error != EPERM)
                    return error;
                const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
                if (::linkat(AT_FDCWD, self.c_str(), parent, leaf.c_str(), AT_SYMLINK_FOLLOW) != 0)
                    return errno;
            }
            out = std::move(fd);
            return 0;
        }
        // A file system without unnamed files: made at its name below.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
    }
    unique_fd fd;
    const auto make = [&] {
        fd.reset(open_retrying(parent, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                               creation_mode(mode, false)));
        return fd ? 0 : errno;
    };
    // At its name from its first moment, then: made as the owner, never
    // root's there.
    if (const int error = for_another ? create_as(*owner, make) : make())
        return error;
    if (const int error = settle_new(parent, fd.get(), mode)) {
        fd.reset();
        ::unlinkat(parent, leaf.c_str(), 0);
        return error;
    }
    out = std::move(fd);
    return 0;
}

int create_owned_link(int parent, const std::string& name, const std::string& target)
{
    const auto make = [&] { return ::symlinkat(target.c_str(), parent, name.c_str()) != 0 ? errno : 0; };
    std::optional<owner_ids> owner;
    if (const int error = new_entry_owner(parent, effective_user_id() == 0, owner))
        return error;
    // A link cannot be opened to be handed over: made as root and given
    // away by name, it could be another's file by the time of the chown.
    if (owner && owner->uid != 0)
        return create_as(*owner, make);
    return make();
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
        unique_fd fd;
        if (const int error = create_settled_folder(parent, name, static_cast<unsigned>(create_mode), fd)) {
            if (error == EEXIST || create_first) {
                // Something is there (or may be, for an error the kernel
                // reports before looking): open it as it is.
                create_first = false;
                if (error == EEXIST)
                    continue;
                unique_fd existing(open_retrying(parent, name.c_str(), flags));
                if (existing) {
                    ec.clear();
                    return existing;
                }
            }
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

std::optional<std::uint32_t> users_folder(int folder)
{
    struct stat st;
    if (::fstat(folder, &st) != 0 || st.st_uid == 0)
        return std::nullopt;
    const std::uint32_t self = effective_user_id();
    if (self != 0)
        return st.st_uid == self ? std::optional<std::uint32_t>(self) : std::nullopt;
    return invoking_user_id() == std::optional<std::uint32_t>(st.st_uid) ? std::optional<std::uint32_t>(st.st_uid)
                                                                         : std::nullopt;
}

bool may_follow_link_in(int folder, const std::string& link_path, std::string* why)
{
    std::string untrusted;
    if (!is_trusted_folder(folder, &untrusted)) {
        if (why != nullptr)
            *why = "'" + link_path + "' is a link in a folder that is not trusted (" + untrusted + ")";
        return false;
    }
    if (effective_user_id() != 0)
        return true;
    const auto user = users_folder(folder);
    if (!user)
        return true;
    if (why != nullptr) {
        // Named as the run's one account answer gives the user root works
        // for: no lookup of its own.
        const run_account_answer answer = run_account();
        const bool named = answer.uid == *user && answer.account && !answer.account->name.empty();
        *why =
            "'" + link_path + "' is a link in a folder of " +
            (named ? answer.account->name + " (uid " + std::to_string(*user) + ")" : "uid " + std::to_string(*user)) +
            ", which root does not follow";
    }
    return false;
}

namespace {

// `name` below the folder shown as `folder`, for messages: ".." takes the
// last component off.
std::string shown_below(const std::string& folder, const std::string& name)
{
    if (name != "..")
        return join_path(folder, name);
    const std::size_t slash = folder.find_last_of('/');
    if (folder == "/" || slash == std::string::npos || folder.substr(slash + 1) == "..")
        return join_path(folder, name);
    return slash == 0 ? std::string("/") : folder.substr(0, slash);
}

}  // namespace

unique_fd walk_path(const std::string& path, int create_mode, std::error_code& ec, std::string* problem)
{
    const auto fail = [&](int error, const std::string& shown) {
        ec = from_errno(error);
        if (problem != nullptr)
            *problem = open_problem(shown, error);
        return unique_fd();
    };
    if (path.empty() || path.find('\0') != std::string::npos)
        return fail(path.empty() ? ENOENT : EINVAL, path);
    constexpr int start_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::string shown = path[0] == '/' ? "/" : ".";
    unique_fd current(open_retrying(AT_FDCWD, shown.c_str(), start_flags));
    if (!current)
        return fail(errno, shown);
    std::deque<std::string> pending;
    push_front_components(pending, path);
    int hops = 0;
    // Most of a path from "/" is there already: open first until a folder
    // had to be made.
    bool create_first = false;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        const std::string next_shown = shown_below(shown, name);
        bool created = false;
        unique_fd next =
            open_folder_step(current.get(), name, name == ".." ? -1 : create_mode, create_first, created, ec);
        if (!next && ec.value() == ELOOP && is_link(current.get(), name)) {
            std::string why;
            if (!may_follow_link_in(current.get(), next_shown, &why)) {
                ec = from_errno(ELOOP);
                if (problem != nullptr)
                    *problem = why;
                return unique_fd();
            }
            if (++hops > max_link_hops)
                return fail(ELOOP, next_shown);
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(current.get(), name.c_str(), target, sizeof target);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
                return fail(length < 0 ? errno : ENAMETOOLONG, next_shown);
            const std::string text(target, static_cast<std::size_t>(length));
            if (!text.empty() && text[0] == '/') {
                shown = "/";
                current.reset(open_retrying(AT_FDCWD, "/", start_flags));
                if (!current)
                    return fail(errno, shown);
            }
            push_front_components(pending, text);
            continue;
        }
        if (!next) {
            if (problem != nullptr)
                *problem = open_problem(next_shown, ec.value());
            return unique_fd();
        }
        create_first = created;
        current = std::move(next);
        shown = next_shown;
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

parent_and_leaf open_parent(const unique_fd& base, const std::string& relative, std::error_code& ec)
{
    std::vector<std::string> parts;
    if (!base) {
        ec = from_errno(EBADF);
        return {};
    }
    if (!split_relative(relative, parts) || parts.empty()) {
        ec = from_errno(EINVAL);
        return {};
    }
    parent_and_leaf out;
    if (parts.size() == 1) {
        out.parent = base.get();
        ec.clear();
    } else {
        out.owned = walk_below(base.get(), parts, parts.size() - 1, -1, ec);
        if (!out.owned)
            return {};
        out.parent = out.owned.get();
    }
    out.leaf = parts.back();
    return out;
}

std::string join_path(const std::string& base, const std::string& relative)
{
    if (base.empty())
        return relative;
    return base.back() == '/' ? base + relative : base + "/" + relative;
}

namespace {

const char* kind_text(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISREG(mode))
        return "a file";
    if (S_ISLNK(mode))
        return "a link";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "an entry of unknown kind";
}

}  // namespace

std::string describe(const struct stat& st)
{
    char text[96];
    // A link's mode is always 0777 and grants nothing: what it is and whose.
    if (S_ISLNK(st.st_mode)) {
        std::snprintf(text, sizeof text, "a link owned by uid %u", static_cast<unsigned>(st.st_uid));
        return text;
    }
    std::snprintf(text, sizeof text, "%s owned by uid %u with mode %04o", kind_text(st.st_mode),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::string untrusted_problem(const std::string& path, const struct stat& st, const std::string& writers)
{
    return "'" + path + "' is not a trusted folder: " + describe(st) +
           (writers.empty() ? "" : ", writable by " + writers);
}

std::string open_problem(const std::string& path, int error)
{
    if (error == ENOENT)
        return "'" + path + "' does not exist";
    return "cannot open '" + path + "': " + std::generic_category().message(error);
}

std::string random_suffix()
{
    // A random identifier's first 12 digits are all random.
    return guid::from_random().to_string().substr(0, 8) + guid::from_random().to_string().substr(0, 8);
}

}  // namespace detail

}  // namespace vyro::kit
