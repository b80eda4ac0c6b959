/*
 * Replaces a file in one step: the content goes to a temporary file beside the target, and a
 * rename then puts it under the final name, so a reader finds either the old file or the whole new
 * one. The calls run open, any number of writes, then one of the commits. The descriptor, the open
 * folder and the temporary name are the state they share; every failure goes through fail, which
 * drops all three, so the object must be opened again. Destroying it uncommitted removes the
 * temporary file.
 */
#include "vyro/kit/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vyro/kit/durability.hpp"
#include "vyro/kit/guid.hpp"

namespace vyro::kit {

namespace {

constexpr int max_name_attempts = 16;

// At most 1 + 200 + 4 + 12 = 217 bytes, however long the leaf is.
std::string temp_name_for(const std::string& leaf)
{
    // Cut so that the whole name stays below NAME_MAX.
    // The first 12 digits of a random identifier are all random.
    return "." + leaf.substr(0, 200) + ".tmp" + guid::from_random().to_string().substr(0, 12);
}

}  // namespace

atomic_file::~atomic_file() { discard(); }

// The error arrives by value, so a caller's errno or ec.value() is read before discard makes
// system calls that could change errno.
bool atomic_file::fail(int error, std::error_code& ec)
{
    discard();
    ec.assign(error, std::generic_category());
    return false;
}

bool atomic_file::open(const directory& folder, const std::string& name, unsigned mode, std::error_code& ec)
{
    discard();
    const std::size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    // A name such as "/a" leaves the parent empty and is refused, since names here are relative to
    // the folder.
    if (leaf.empty() || leaf == "." || leaf == ".." || parent.empty())
        return fail(EINVAL, ec);
    m_folder = folder.open_folder(parent, ec);
    if (!m_folder)
        return fail(ec.value(), ec);
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        std::string temp = temp_name_for(leaf);
        m_fd = m_folder.create_file(temp, mode, ec);
        if (m_fd) {
            struct stat st;
            if (::fstat(m_fd.get(), &st) != 0) {
                // The name is stored before failing so that discard can unlink the file just
                // created.
                m_temp = std::move(temp);
                return fail(errno, ec);
            }
            // Kept so that finish can tell after the rename whether the target is this very file.
            m_device = st.st_dev;
            m_inode = st.st_ino;
            m_temp = std::move(temp);
            m_target = leaf;
            return true;
        }
        if (ec.value() != EEXIST)
            break;
    }
    return fail(ec.value(), ec);
}

bool atomic_file::open(const std::string& path, unsigned mode, std::error_code& ec, unsigned folder_mode)
{
    discard();
    const std::size_t slash = path.rfind('/');
    std::string parent = ".";
    // "/a" gives the parent "/", "d/a" gives "d", and a bare "a" keeps ".".
    if (slash != std::string::npos)
        parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..")
        return fail(EINVAL, ec);
    const directory folder = directory::create(parent, folder_mode, ec);
    if (!folder)
        return fail(ec.value(), ec);
    return open(folder, leaf, mode, ec);
}

bool atomic_file::write(const void* data, std::size_t size, std::error_code& ec)
{
    if (!m_fd)
        return fail(EBADF, ec);
    if (!write_all(m_fd.get(), data, size, ec))
        return fail(ec.value(), ec);
    return true;
}

bool atomic_file::commit(std::error_code& ec) { return finish(true, ec); }

bool atomic_file::commit_without_sync(std::error_code& ec) { return finish(false, ec); }

bool atomic_file::finish(bool durable, std::error_code& ec)
{
    if (!m_fd)
        return fail(EBADF, ec);
    if (durable) {
        if (::fsync(m_fd.get()) != 0)
            return fail(errno, ec);
        report_durability(durability_event::kind_t::file_synced, m_fd.get());
    }
    // Closing can still report a write error, so it comes before the rename, while the old file is
    // in place. The sync above precedes both, so that a crash cannot leave the new name on
    // unwritten data.
    if (!m_fd.close(ec))
        return fail(ec.value(), ec);
    if (::renameat(m_folder.native_handle(), m_temp.c_str(), m_folder.native_handle(), m_target.c_str()) != 0)
        return fail(errno, ec);
    // The temporary name is gone now; clearing it keeps discard from unlinking whatever takes that
    // name later.
    m_temp.clear();
    // Someone who can write the folder may have put their own file in place
    // of ours before the rename: then the target is not what we wrote.
    struct stat st;
    if (::fstatat(m_folder.native_handle(), m_target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint64_t>(st.st_dev) != m_device || static_cast<std::uint64_t>(st.st_ino) != m_inode)
        return fail(EBUSY, ec);
    {
        // A folder opened as "." below another is named "<that>/.".
        std::string folder = m_folder.path();
        // "/srv/." becomes "/srv", so the event names the target as "/srv/name".
        if (folder.size() > 2 && folder.compare(folder.size() - 2, 2, "/.") == 0)
            folder.resize(folder.size() - 2);
        report_durability(durability_event::kind_t::renamed, folder + "/" + m_target);
    }
    // The rename is done; a folder that cannot be synced (some file systems
    // refuse) does not undo it.
    std::error_code ignored;
    if (durable)
        sync_folder(m_folder, ignored);
    m_folder = directory();
    ec.clear();
    return true;
}

void atomic_file::discard() noexcept
{
    m_fd.reset();
    // The unlink needs the open folder, so the folder is released last. Calling this again, or
    // after a commit, finds both empty and removes nothing.
    if (m_folder && !m_temp.empty())
        ::unlinkat(m_folder.native_handle(), m_temp.c_str(), 0);
    m_temp.clear();
    m_folder = directory();
}

}  // namespace vyro::kit
