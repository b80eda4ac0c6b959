// A folder made for another owner: made under a private name as that owner
// (so that it is never root's, not even for a moment a kill could keep),
// given its mode, then put at its name in one step.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "file_walk.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"

namespace vyro::kit::detail {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// mkdirat with this thread's file-system ids set to `owner`'s for the one
// call (they are the thread's own: no other thread acts as the owner).
// EPERM when the ids cannot be taken; the owner's own refusals (a folder
// of theirs they may not write) as mkdirat gives them.
int mkdir_as(int parent, const std::string& name, const owner_ids& owner)
{
    // Each call answers the id before it: a second call tells whether the
    // first took.
    const int previous_gid = ::setfsgid(static_cast<gid_t>(owner.gid));
    const int previous_uid = ::setfsuid(static_cast<uid_t>(owner.uid));
    int error = 0;
    if (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(owner.uid))) != owner.uid ||
        static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(owner.gid))) != owner.gid)
        error = EPERM;
    else if (::mkdirat(parent, name.c_str(), 0700) != 0)
        error = errno;
    ::setfsuid(static_cast<uid_t>(previous_uid));
    ::setfsgid(static_cast<gid_t>(previous_gid));
    return error;
}

}  // namespace

int place_new_folder(int parent, const std::string& name, unsigned mode, const std::optional<owner_ids>& owner,
                     unique_fd& out)
{
    out.reset();
    const std::uint32_t self = effective_user_id();
    const bool root = self == 0;
    const bool for_another = root && owner && owner->uid != 0 && owner->gid != static_cast<std::uint32_t>(-1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string hidden = "." + name + ".new-" + random_suffix();
        int error = for_another ? mkdir_as(parent, hidden, *owner) : EPERM;
        // Where the owner's own rights do not reach (or root makes its
        // own), root makes it and hands it over below.
        if (error == EPERM || error == EACCES)
            error = ::mkdirat(parent, hidden.c_str(), 0700) != 0 ? errno : 0;
        if (error == EEXIST)
            continue;
        if (error != 0)
            return error;
        unique_fd made(open_retrying(parent, hidden.c_str(), folder_flags));
        struct stat st;
        // Only the folder just made is set up and moved: in a folder others
        // can write, without the sticky bit, a swap could put theirs there.
        if (!made || ::fstat(made.get(), &st) != 0 || (st.st_uid != self && !(for_another && st.st_uid == owner->uid)))
            return made ? EPERM : errno;
        if (root && owner && (st.st_uid != owner->uid || st.st_gid != owner->gid) &&
            ::fchown(made.get(), static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0)
            error = errno;
        if (error == 0 && ::fchmod(made.get(), effective_mode(mode, root)) != 0)
            error = errno;
        if (error == 0 && ::renameat2(parent, hidden.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0)
            error = errno;
        if (error != 0) {
            made.reset();
            ::unlinkat(parent, hidden.c_str(), AT_REMOVEDIR);
            return error;
        }
        out = std::move(made);
        return 0;
    }
    return EEXIST;
}

int create_settled_folder(int parent, const std::string& name, unsigned mode, unique_fd& out)
{
    out.reset();
    if (effective_user_id() == 0) {
        struct stat folder;
        if (::fstat(parent, &folder) != 0)
            return errno;
        const auto owner = owner_for_new_entry(folder.st_uid);
        if (owner && owner->uid != 0)
            return place_new_folder(parent, name, mode, owner, out);
    }
    // Made by and for ourselves: nobody else's until settled, and cheap
    // (an unpacking makes thousands).
    if (::mkdirat(parent, name.c_str(), creation_mode(mode, true)) != 0)
        return errno;
    out.reset(open_retrying(parent, name.c_str(), folder_flags));
    // Gone or swapped since: the name is taken again, as by a racing maker.
    if (!out)
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EEXIST : errno;
    if (const int error = settle_new(parent, out.get(), mode)) {
        out.reset();
        return error;
    }
    return 0;
}

}  // namespace vyro::kit::detail
