// The directory operations for names another user could have taken first,
// and links below a folder.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_walk.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/kit/write_access.hpp"

namespace vyro::kit {

using detail::from_errno;
using detail::join_path;
using detail::open_parent;
using detail::parent_and_leaf;

namespace {

// Renames that root makes of one name before it gives up on it: each one
// means the name changed again between two of our calls.
constexpr int max_attempts = 4;

// Renames `leaf` below `parent` aside; the new name, or empty with `ec`.
std::string rename_aside_below(int parent, const std::string& leaf, const std::string& path, std::error_code& ec)
{
    struct stat st;
    // Serves only the warning below; when it fails, the rename is still tried and the entry is
    // logged as "unknown".
    const bool known = ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        std::string aside = "." + leaf + ".untrusted-" + detail::random_suffix();
        // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of overwriting what is
        // there, and the loop then draws another suffix. Any other error ends the attempts at
        // once; trusted_step depends on getting ENOENT back unchanged.
        if (::renameat2(parent, leaf.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
            VYRO_LOG_WARNING("global", "Renamed '%s' (%s) aside to '%s'\n", path.c_str(),
                             known ? detail::describe(st).c_str() : "unknown", aside.c_str());
            ec.clear();
            return aside;
        }
        if (errno != EEXIST) {
            ec = from_errno(errno);
            return {};
        }
    }
    ec = from_errno(EEXIST);
    return {};
}

// "'<path>' is owned by root (uid 0), not by nobody (uid 65534)".
std::string roots_problem(const std::string& path, std::uint32_t user)
{
    std::optional<account_record> account;
    // A failed lookup, a missing account and an empty name all fall back to the bare "uid N", so
    // the message can always be built.
    const bool named = current_accounts().find_account(user, account) == 0 && account && !account->name.empty();
    return "'" + path + "' is owned by root (uid 0), not by " +
           (named ? account->name + " (uid " + std::to_string(user) + ")" : "uid " + std::to_string(user)) +
           ", whose folder holds it";
}

// How a trusted walk goes: missing folders created with `create_mode`
// unless it is negative; untrusted entries put aside when root and
// `put_aside`.
struct walk_rule {
    // Negative means a missing component is reported as ENOENT, not created.
    int create_mode = -1;
    bool put_aside = true;
};

// One component below `parent` by the trusted rule. On failure `ec` is set
// and `problem` (when given) names the component.
unique_fd trusted_step(int parent, const std::string& name, const std::string& path, walk_rule rule,
                       std::error_code& ec, std::string* problem)
{
    // O_DIRECTORY refuses a pipe before opening it: nothing here waits.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Without root the rule's wish to put entries aside has no effect: an untrusted entry then
    // ends the walk with EPERM.
    const bool put_aside = rule.put_aside && ::geteuid() == 0;
    const auto fail = [&](int error) {
        ec = from_errno(error);
        if (problem != nullptr)
            *problem = detail::open_problem(path, error);
        return unique_fd();
    };
    // Nothing root makes in a folder of the user it works for is root's:
    // a folder of root's there is what a run stopped half-way left, which
    // that user cannot change.
    const auto user = detail::users_folder(parent);
    // Each pass judges the name afresh. After a successful rename the next pass normally finds
    // nothing there, and so creates the folder or, with a negative create_mode, fails with ENOENT.
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        unique_fd fd(detail::open_retrying(parent, name.c_str(), flags));
        struct stat st;
        std::string writers;
        bool roots = false;
        if (fd) {
            if (::fstat(fd.get(), &st) != 0)
                return fail(errno);
            // Tested before is_trusted_folder, which accepts uid 0 as an owner and would let
            // root's folder through. If the parent belongs to uid 1000, the user worked for, a
            // folder of uid 0 in it counts as untrusted.
            roots = user && st.st_uid == 0;
            if (!roots && is_trusted_folder(fd.get()))
                return fd;
            writers = roots ? std::string() : who_else_may_write(fd.get(), st);
        } else if (errno == ENOENT) {
            if (rule.create_mode < 0)
                return fail(ENOENT);
            // EEXIST means the name appeared after the open above found nothing. The next pass
            // opens and judges that entry like one that had been there all along.
            if (const int error =
                    detail::create_settled_folder(parent, name, static_cast<unsigned>(rule.create_mode), fd)) {
                if (error == EEXIST)
                    continue;
                return fail(error);
            }
            // Ours unless another user swapped it in since mkdirat, which
            // only a parent they can write allows: judged as anything else.
            if (is_trusted_folder(fd.get()))
                return fd;
            if (::fstat(fd.get(), &st) != 0)
                return fail(errno);
            // O_NOFOLLOW with O_DIRECTORY ends here for a symbolic link and for anything else that
            // is not a folder. Such an entry is untrusted whoever owns it, so st is read only to
            // describe it; if it has vanished meanwhile, the next pass starts over.
            writers = who_else_may_write(fd.get(), st);
        } else if (errno == ENOTDIR || errno == ELOOP) {
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return fail(errno);
            }
        } else {
            // A folder we may not open (another user's 0700 squat) is
            // judged by its owner, read from the folder that holds it.
            const int error = errno;
            // The error of the failed open is reported, not that of this call, which overwrites
            // errno.
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(error);
            roots = user && st.st_uid == 0 && S_ISDIR(st.st_mode);
            // With a trusted owner the failure is an ordinary one, such as descriptors running
            // out, and the folder must not be renamed for it.
            if (!roots && is_trusted_owner(st.st_uid))
                return fail(error);
        }
        // From here on only st, writers and roots are needed, so the descriptor is closed before
        // the rename or the next pass.
        fd.reset();
        if (!put_aside) {
            if (problem != nullptr)
                *problem = roots ? roots_problem(path, *user) : detail::untrusted_problem(path, st, writers);
            ec = from_errno(EPERM);
            return unique_fd();
        }
        // ENOENT means the entry went away by itself, which serves as well as a rename: the name
        // is free and the next pass goes on.
        if (rename_aside_below(parent, name, path, ec).empty() && ec.value() != ENOENT) {
            if (problem != nullptr)
                *problem = "cannot rename '" + path + "' aside: " + ec.message();
            return unique_fd();
        }
    }
    ec = from_errno(EBUSY);
    if (problem != nullptr)
        *problem = "'" + path + "' changed again after each of " + std::to_string(max_attempts) + " renames aside";
    return unique_fd();
}

// Walks `relative` one component at a time, each opened below the descriptor of the one before, so
// a folder already judged is not looked up by name again. `make` is called only once every
// component has passed. For "a/b" below "/x", trusted_step sees "/x/a" and then "/x/a/b".
directory trusted_walk(const unique_fd& base, const std::string& base_path, const std::string& relative, walk_rule rule,
                       std::error_code& ec, std::string* problem, directory (*make)(unique_fd, std::string))
{
    std::vector<std::string> parts;
    if (!base) {
        ec = from_errno(EBADF);
        return directory();
    }
    // An empty list of parts is refused too: the walk would otherwise end without a descriptor to
    // hand over.
    if (!detail::split_relative(relative, parts) || parts.empty()) {
        ec = from_errno(EINVAL);
        if (problem != nullptr)
            *problem = "'" + relative + "' is not a name below '" + base_path + "'";
        return directory();
    }
    unique_fd current;
    // Borrowed, not owned: first the caller's base, later the descriptor that `current` holds.
    int parent = base.get();
    std::string path = base_path;
    for (const auto& name : parts) {
        path = join_path(path, name);
        unique_fd next = trusted_step(parent, name, path, rule, ec, problem);
        if (!next)
            return directory();
        // The previous folder is closed here, after the next one was opened through it; `parent`
        // must be read again right afterwards, as its old number is no longer valid.
        current = std::move(next);
        parent = current.get();
    }
    ec.clear();
    return make(std::move(current), join_path(base_path, relative));
}

}  // namespace

directory directory::open_trusted_folder(const std::string& relative, unsigned mode, std::error_code& ec,
                                         std::string* problem, untrusted_entries untrusted) const
{
    // The mask drops file type bits, 0100755 becoming 0755, and keeps the mode from turning
    // negative, which would mean "do not create".
    const walk_rule rule{static_cast<int>(mode & 07777), untrusted == untrusted_entries::put_aside_as_root};
    return trusted_walk(m_fd, m_path, relative, rule, ec, problem,
                        [](unique_fd fd, std::string path) { return directory(std::move(fd), std::move(path)); });
}

directory directory::find_trusted_folder(const std::string& relative, std::error_code& ec, std::string* problem,
                                         untrusted_entries untrusted) const
{
    const walk_rule rule{-1, untrusted == untrusted_entries::put_aside_as_root};
    return trusted_walk(m_fd, m_path, relative, rule, ec, problem,
                        [](unique_fd fd, std::string path) { return directory(std::move(fd), std::move(path)); });
}

// Splits off the last component and puts that one through the trusted walk; the folders above it
// come from create() with mode 0755. "/a/b//" gives parent "/a" and leaf "b", "/b" gives "/" and
// "b", and a plain "b" is taken below ".".
directory directory::open_trusted(const std::string& path, unsigned mode, std::error_code& ec, std::string* problem)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // "/" keeps its one slash and so leaves an empty leaf. It is refused along with "." and "..",
    // which name no entry of their own to create or rename.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        ec = from_errno(EINVAL);
        return directory();
    }
    const std::string parent_path =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : trimmed.substr(0, slash));
    const directory parent = create(parent_path, 0755, ec, problem);
    if (!parent)
        return directory();
    return parent.open_trusted_folder(leaf, mode, ec, problem);
}

// Opens first and judges the open descriptor, so the file that was checked is the one returned
// even if the name changes meanwhile. An untrusted file is left where it is and reported as EPERM.
unique_fd directory::open_trusted_file(const std::string& relative, std::error_code& ec, std::string* problem) const
{
    unique_fd fd = open_for_read(relative, ec);
    if (!fd)
        return fd;
    std::string why;
    if (!is_trusted_file(fd.get(), &why)) {
        if (problem != nullptr)
            *problem = "'" + join_path(m_path, relative) + "' is not a trusted file: " + why;
        ec = from_errno(EPERM);
        return unique_fd();
    }
    return fd;
}

// Renames whatever entry has the name, without judging it or asking for root. The result is the
// new last component only, not a path: "a/b" yields a name starting with ".b.untrusted-", still
// inside "a".
std::string directory::rename_aside(const std::string& relative, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return {};
    return rename_aside_below(where.parent, where.leaf, join_path(m_path, relative), ec);
}

std::string directory::read_link(const std::string& relative, std::error_code& ec) const
{
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return {};
    std::string text(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(where.parent, where.leaf.c_str(), text.data(), text.size());
        if (length < 0) {
            ec = from_errno(errno);
            return {};
        }
        // readlinkat cuts a long target short without an error, so a completely filled buffer may
        // hold only part of it. Only a length below the buffer's size proves the text whole.
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            ec.clear();
            return text;
        }
        // The buffer grows from 256 to 1024 to 4096 bytes; with Linux's PATH_MAX of 4096, a target
        // that fills the last one is given up.
        if (text.size() >= PATH_MAX) {
            ec = from_errno(ENAMETOOLONG);
            return {};
        }
        text.resize(text.size() * 4);
    }
}

bool directory::create_link(const std::string& relative, const std::string& target, std::error_code& ec) const
{
    // The system takes the target as a C string, so a NUL inside would silently shorten it.
    if (target.empty() || target.find('\0') != std::string::npos) {
        ec = from_errno(EINVAL);
        return false;
    }
    parent_and_leaf where = open_parent(m_fd, relative, ec);
    if (where.parent < 0)
        return false;
    if (const int error = detail::create_owned_link(where.parent, where.leaf, target)) {
        ec = from_errno(error);
        return false;
    }
    ec.clear();
    return true;
}

}  // namespace vyro::kit
