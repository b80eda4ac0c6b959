// A folder reached from "/" with every folder on the way judged, and a
// folder made in one step that no other user can get between.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "file_walk.hpp"
#include "vyro/kit/checked_program.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/kit/write_access.hpp"

namespace vyro::kit {

using detail::from_errno;

namespace {

constexpr int max_link_hops = 40;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folders open so far, "/" first; ".." in a link's text steps back one.
struct chain {
    struct step {
        unique_fd fd;
        std::string path;
    };
    std::vector<step> steps;

    int top() const { return steps.back().fd.get(); }
    const std::string& path() const { return steps.back().path; }
    std::string below(const std::string& name) const { return detail::join_path(path(), name); }
};

// Whether the folder open as `fd` may lie on the way; `problem` says why
// not.
bool may_pass(int fd, const std::string& path, std::error_code& ec, std::string* problem)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ec = from_errno(errno);
        if (problem != nullptr)
            *problem = detail::open_problem(path, errno);
        return false;
    }
    // In a sticky folder only an entry's owner can move it: the next step's
    // owner is judged in its turn.
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    const std::string writers = sticky ? std::string() : who_else_may_write(fd, st);
    if (!is_trusted_owner(st.st_uid) || !writers.empty()) {
        ec = from_errno(EPERM);
        if (problem != nullptr)
            *problem = detail::untrusted_problem(path, st, writers);
        return false;
    }
    return true;
}

// A link may be followed from a folder only nobody but root can change.
bool may_follow_links_in(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && who_else_may_write(fd, st).empty();
}

// The next folder below the chain's last one: opened, or made with
// `create_mode` when missing. -1 and errno when it cannot be had.
int open_or_make(const chain& at, const std::string& name, int create_mode)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = detail::open_retrying(at.top(), name.c_str(), folder_flags);
        if (fd >= 0 || errno != ENOENT || create_mode < 0)
            return fd;
        unique_fd made;
        if (const int error = detail::create_settled_folder(at.top(), name, static_cast<unsigned>(create_mode), made)) {
            if (error == EEXIST)
                continue;
            errno = error;
            return -1;
        }
        return made.release();
    }
    errno = EEXIST;
    return -1;
}

// Walks `path` (absolute) from "/" as open_checked describes, leaving the
// folders on the way open in `walked`, "/" first. False with `ec` and
// `problem` set when a folder fails the rule or cannot be had.
bool walk_checked(const std::string& path, int create_mode, chain& walked, std::error_code& ec, std::string* problem)
{
    const auto fail = [&](int error, const std::string& shown) {
        ec = from_errno(error);
        if (problem != nullptr)
            *problem = detail::open_problem(shown, error);
        return false;
    };
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        ec = from_errno(EINVAL);
        if (problem != nullptr)
            *problem = "'" + path + "' is not an absolute path";
        return false;
    }
    const auto start_over = [&]() {
        walked.steps.clear();
        walked.steps.push_back(
            {unique_fd(detail::open_retrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "/"});
        return walked.steps.back().fd && may_pass(walked.top(), "/", ec, problem);
    };
    if (!start_over())
        return walked.steps.back().fd ? false : fail(errno, "/");
    std::deque<std::string> pending;
    detail::push_front_components(pending, path);
    int hops = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (walked.steps.size() > 1)
                walked.steps.pop_back();
            continue;
        }
        const std::string shown = walked.below(name);
        unique_fd next(open_or_make(walked, name, create_mode));
        if (!next) {
            const int error = errno;
            struct stat st;
            const bool link = (error == ENOTDIR || error == ELOOP) &&
                              ::fstatat(walked.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            if (!link) {
                // A folder we may not open (another user's 0700 folder)
                // is named by its owner, read from the folder holding it.
                if (error != ENOENT && ::fstatat(walked.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    !is_trusted_owner(st.st_uid)) {
                    ec = from_errno(EPERM);
                    if (problem != nullptr)
                        *problem = detail::untrusted_problem(shown, st);
                    return false;
                }
                return fail(error, shown);
            }
            if (!may_follow_links_in(walked.top()) || ++hops > max_link_hops) {
                fail(ELOOP, shown);
                if (problem != nullptr)
                    *problem = "'" + shown + "' is a link in a folder that someone besides root can change";
                return false;
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(walked.top(), name.c_str(), target, sizeof target);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
                return fail(length < 0 ? errno : ENAMETOOLONG, shown);
            const std::string text(target, static_cast<std::size_t>(length));
            if (!text.empty() && text[0] == '/' && !start_over())
                return false;
            detail::push_front_components(pending, text);
            continue;
        }
        if (!may_pass(next.get(), shown, ec, problem))
            return false;
        walked.steps.push_back({std::move(next), shown});
    }
    ec.clear();
    return true;
}

}  // namespace

directory directory::open_checked(const std::string& path, int create_mode, std::error_code& ec, std::string* problem)
{
    chain walked;
    if (!walk_checked(path, create_mode, walked, ec, problem))
        return directory();
    return directory(std::move(walked.steps.back().fd), path);
}

directory directory::make_folder_at_once(const std::string& name, unsigned mode, const std::optional<owner_ids>& owner,
                                         std::error_code& ec) const
{
    if (!m_fd) {
        ec = from_errno(EBADF);
        return directory();
    }
    std::vector<std::string> parts;
    if (!detail::split_relative(name, parts) || parts.size() != 1) {
        ec = from_errno(EINVAL);
        return directory();
    }
    unique_fd made;
    if (const int error = detail::place_new_folder(m_fd.get(), name, mode, owner, made)) {
        ec = from_errno(error);
        return directory();
    }
    ec.clear();
    return directory(std::move(made), detail::join_path(m_path, name));
}

bool start_by_checked_path(child_process& program, int checked_file, const directory& working, std::error_code& ec,
                           std::string* problem)
{
    const std::string& path = program.path();
    const auto fail = [&](int error, const std::string& why) {
        ec = from_errno(error);
        if (problem != nullptr)
            *problem = why;
        return false;
    };
    const std::size_t slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (path.empty() || path[0] != '/' || leaf.empty() || leaf == "." || leaf == "..")
        return fail(EINVAL, "'" + path + "' does not name a program by an absolute path");
    if (!working)
        return fail(EBADF, "no working folder is open for '" + path + "'");
    struct stat checked;
    if (::fstat(checked_file, &checked) != 0)
        return fail(errno, "the checked file of '" + path + "' cannot be read");

    // The folders and the working folder's duplicate, owned together by
    // the description's working folder.
    struct held_path {
        chain folders;
        unique_fd working;
    };
    auto held = std::make_shared<held_path>();
    if (!walk_checked(slash == 0 ? std::string("/") : path.substr(0, slash), -1, held->folders, ec, problem))
        return false;
    struct stat named;
    if (::fstatat(held->folders.top(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno, detail::open_problem(path, errno));
    if (S_ISLNK(named.st_mode))
        return fail(ELOOP, "'" + path + "' is a link");
    if (named.st_dev != checked.st_dev || named.st_ino != checked.st_ino)
        return fail(EPERM, "'" + path + "' is not the file that was checked: " + detail::describe(named));
    held->working.reset(::fcntl(working.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!held->working)
        return fail(errno, "cannot keep the working folder of '" + path + "' open");
    program.set_program_file(nullptr);
    program.set_working_folder(std::shared_ptr<const unique_fd>(held, &held->working));
    ec.clear();
    return true;
}

}  // namespace vyro::kit
