/*
 * Opens regular files for reading with errno-style results, and writes files that replace their
 * target on commit. An output_file works on either a temporary file or, for a device, the device
 * itself; _fd() picks between them, so buffering and flushing are shared. Data passes from write
 * through a buffer to the descriptor, and commit flushes and syncs before the file is put in
 * place. Failures inside output_file meet in _fail, which records the cause and drops the
 * unfinished work.
 */
#include "posix_file.hpp"

#include "vyro/kit/logger.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vyro::util::detail {

namespace {

constexpr std::size_t buffer_size = 64 * 1024;

// A bare name such as "data.json" has no parent, and an empty path could not be opened as a
// folder, so "." stands for the current one.
std::string folder_of(const boost::filesystem::path& path)
{
    const boost::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::string errno_text(int err)
{
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

unique_fd open_regular_for_read(const boost::filesystem::path& path)
{
    std::error_code ec;
    unique_fd fd = kit::open_file_for_read(path.string(), ec);
    if (fd)
        return fd;
    VYRO_LOG_INFO("util", "Could not open file \"%s\" with mode \"%s\", err=%d\n", path.c_str(), "rb", ec.value());
    // Set after the log call, which may change errno itself.
    errno = ec.value();
    return unique_fd();
}

std::FILE* fopen_regular_for_read(const boost::filesystem::path& path)
{
    unique_fd fd = open_regular_for_read(path);
    if (!fd)
        return nullptr;
    std::FILE* file = ::fdopen(fd.get(), "rb");
    // fdopen takes over the descriptor only when it succeeds. Releasing it earlier would leak it
    // on failure; not releasing it here would close it under the FILE.
    if (file)
        fd.release();
    return file;
}

// On an error the count of bytes read before it is lost; the caller sees only -1 and errno.
ssize_t read_full(int fd, void* buffer, std::size_t size)
{
    std::error_code ec;
    const std::size_t n = kit::read_full(fd, buffer, size, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    return static_cast<ssize_t>(n);
}

output_file::~output_file() { abandon(); }

bool output_file::open(const boost::filesystem::path& target, int mode)
{
    // Stored before anything can fail, because _fail puts the target's name into the error text.
    m_target = target;
    std::error_code ec;
    const kit::directory folder = kit::directory::open(folder_of(target), ec);
    if (!folder)
        return _fail("cannot open the folder of", ec.value());
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/")
        return _fail("cannot write", EISDIR);
    const bool opened = open(folder, name, mode);
    // The other overload rebuilds the target from the folder's own path, so the caller's spelling
    // is put back.
    m_target = target;
    return opened;
}

bool output_file::open(const kit::directory& folder, const std::string& name, int mode)
{
    abandon();
    m_error.clear();
    m_target = boost::filesystem::path(folder.path()) / name;
    std::error_code ec;
    const kit::entry_info previous = folder.info(name, ec);
    if (ec)
        return _fail("cannot look at", ec.value());
    if (previous.kind == kit::entry_info::kind_t::folder)
        return _fail("cannot write", EISDIR);
    if (previous.kind == kit::entry_info::kind_t::other) {
        m_device = folder.open_device_for_write(name, ec);
        if (m_device) {
            m_open = true;
            return true;
        }
        // EINVAL is taken to mean that the entry is not a device, and the code goes on to replace
        // it. Any other error ends the open.
        if (ec.value() != EINVAL)
            return _fail("cannot open", ec.value());
        // A pipe or a socket: replaced like anything else.
    }
    if (mode < 0) {
        // Permission bits are carried over only from a file the effective user owns, so another
        // owner's choice of bits is not copied onto the new file.
        const bool ours = previous.kind == kit::entry_info::kind_t::file && previous.owner == ::geteuid();
        mode = ours ? static_cast<int>(previous.mode) : 0644;
    }
    if (!m_file.open(folder, name, static_cast<unsigned>(mode), ec))
        return _fail("cannot create a temporary file beside", ec.value());
    m_open = true;
    return true;
}

bool output_file::_flush()
{
    if (m_buffer.empty())
        return true;
    std::error_code ec;
    if (!kit::write_all(_fd(), m_buffer.data(), m_buffer.size(), ec))
        return _fail("cannot write", ec.value());
    // Cleared only after the whole buffer was written; clearing keeps the memory for the next
    // writes.
    m_buffer.clear();
    return true;
}

bool output_file::write(const void* data, std::size_t size, std::size_t* written)
{
    if (written)
        *written = 0;
    if (!m_open)
        return _fail("not open for writing:", EBADF);
    if (size == 0)
        return true;
    // With 60000 bytes waiting, 5536 more fill the buffer to exactly 65536 and are kept; 5537
    // would not fit, so the buffer is flushed and the new bytes go straight to the descriptor.
    if (m_buffer.size() + size <= buffer_size) {
        if (m_buffer.capacity() < buffer_size)
            m_buffer.reserve(buffer_size);
        m_buffer.append(static_cast<const char*>(data), size);
        // Counts bytes that are only buffered so far; their write error, if there is one, appears
        // in a later write, finish or commit.
        if (written)
            *written = size;
        return true;
    }
    // The older bytes must go out first, or the direct write below would overtake them.
    if (!_flush())
        return false;
    std::error_code ec;
    if (!kit::write_all(_fd(), data, size, ec)) {
        // How far the kernel took it is not known per call: report none.
        return _fail("cannot write", ec.value());
    }
    if (written)
        *written = size;
    return true;
}

bool output_file::finish()
{
    if (!m_open)
        return _fail("not open for writing:", EBADF);
    if (!_flush())
        return false;
    // Syncing before the rename keeps a crash from leaving the new name on a file whose data never
    // reached the disk. Devices are not synced.
    if (!m_device && ::fsync(_fd()) != 0)
        return _fail("cannot sync", errno);
    return true;
}

bool output_file::commit()
{
    // A repeated commit succeeds without doing anything.
    if (m_committed)
        return true;
    if (!finish())
        return false;
    std::error_code ec;
    if (m_device) {
        if (!m_device.close(ec))
            return _fail("cannot close", ec.value());
    } else if (!m_file.commit(ec)) {
        return _fail("cannot put in place", ec.value());
    }
    m_open = false;
    m_committed = true;
    return true;
}

// Leaves m_error alone, so the cause can still be read after a failure. Bytes already sent to a
// device cannot be taken back.
void output_file::abandon()
{
    m_file.discard();
    m_device.reset();
    m_buffer.clear();
    m_open = false;
}

bool output_file::_fail(const std::string& what, int err)
{
    // The first error is kept, since later ones tend to follow from it.
    if (m_error.empty())
        m_error = what + " '" + m_target.string() + "': " + errno_text(err);
    abandon();
    // Set last, because closing and removing files in abandon() may change errno. The fixed false
    // lets callers fail in one return statement.
    errno = err;
    return false;
}

}  // namespace vyro::util::detail
