// A folder made for another owner: made under a private name as that owner
// (so that it is never root's, not even for a moment a kill could keep),
// given its mode, then put at its name in one step; and the step that makes
// an entry as another owner.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "file_walk.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"

namespace vyro::kit::detail {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The thread's capability sets (capget and capset act on the calling
// thread alone, as setfsuid does: no other thread is touched).
struct thread_capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};

    bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
    bool write() { return ::syscall(SYS_capset, &header, data) == 0; }
    bool effective(int capability) const
    {
        return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
    }
};

}  // namespace

namespace {

// The thread's file-system ids and capability sets as they were when it was
// made, put back when it goes, however the scope is left (a `make` that
// throws included): a thread left at another user's file-system id with
// CAP_DAC_OVERRIDE raised would make root's next entries as that user,
// anywhere.
class restored_ids {
public:
    explicit restored_ids(bool group) : m_group(group) { m_known = m_before.read(); }
    restored_ids(const restored_ids&) = delete;
    restored_ids& operator=(const restored_ids&) = delete;
    ~restored_ids()
    {
        if (m_previous_uid >= 0)
            ::setfsuid(static_cast<uid_t>(m_previous_uid));
        if (m_group && m_previous_gid >= 0)
            ::setfsgid(static_cast<gid_t>(m_previous_gid));
        // Back at uid 0 the kernel raised every file-system capability the
        // thread may hold: the sets it had come back exactly.
        if (m_known)
            m_before.write();
    }

    // Each call answers the id before it: a second call tells whether the
    // first took. The ids to go back to are kept before either changes.
    bool take(const owner_ids& owner)
    {
        if (m_group)
            m_previous_gid = ::setfsgid(static_cast<gid_t>(owner.gid));
        m_previous_uid = ::setfsuid(static_cast<uid_t>(owner.uid));
        return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(owner.uid))) == owner.uid &&
               (!m_group || static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(owner.gid))) == owner.gid);
    }

    // Root's right to write any folder, raised again when the thread had it.
    void keep_override()
    {
        if (!m_known || !m_before.effective(CAP_DAC_OVERRIDE))
            return;
        thread_capabilities now;
        if (now.read()) {
            now.data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective |= CAP_TO_MASK(CAP_DAC_OVERRIDE);
            now.write();
        }
    }

private:
    thread_capabilities m_before;
    bool m_known = false;
    bool m_group;
    int m_previous_uid = -1;
    int m_previous_gid = -1;
};

}  // namespace

int create_as(const owner_ids& owner, const std::function<int()>& make)
{
    // A group of -1 is no group: the thread's own stays.
    restored_ids restore(owner.gid != static_cast<std::uint32_t>(-1));
    if (!restore.take(owner))
        return EPERM;
    // Leaving file-system uid 0 dropped root's right to write any folder;
    // root had it for its own call, so the owner's call keeps it: what is
    // made is the owner's, where it is made is root's choice, as before (a
    // folder of the owner's closed to the owner, mode 0555, included).
    restore.keep_override();
    return make();
}

int place_new_folder(int parent, const std::string& name, unsigned mode, const std::optional<owner_ids>& owner,
                     unique_fd& out)
{
    out.reset();
    const std::uint32_t self = effective_user_id();
    const bool root = self == 0;
    const bool for_another = root && owner && owner->uid != 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string hidden = "." + name + ".new-" + random_suffix();
        const auto make = [&] { return ::mkdirat(parent, hidden.c_str(), 0700) != 0 ? errno : 0; };
        // Made as the owner, never as root and handed over: a kill between
        // the two would leave root's folder for good in theirs.
        int error = for_another ? create_as(*owner, make) : make();
        if (error == EEXIST)
            continue;
        if (error != 0)
            return error;
        unique_fd made(open_retrying(parent, hidden.c_str(), folder_flags));
        struct stat st;
        // Only the folder just made is set up and moved: in a folder others
        // can write, without the sticky bit, a swap could put theirs there.
        if (!made || ::fstat(made.get(), &st) != 0 || st.st_uid != (for_another ? owner->uid : self))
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
