// Where a download job's bytes go: its own temporary file (written in pieces
// of file_write_size), an owner's content sink, or memory.

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cstring>
#include <memory>

#include "download_content.hpp"
#include "vyro/downloader/download_job.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::downloader {

namespace {
constexpr const char* subsystem = "downloader";
}  // namespace

download_job::file_content::file_content(vyro::kit::directory folder_in, std::string name_in,
                                         vyro::kit::unique_fd fd_in, boost::filesystem::path path_in)
    : folder(std::move(folder_in)), name(std::move(name_in)), path(std::move(path_in)), fd(std::move(fd_in)),
      buffer(new std::uint8_t[file_write_size])
{
}

std::int64_t download_job::file_content::open()
{
    // A new, empty file was made when the job was set up. Without one the
    // first byte fails to be written, as every other write failure.
    return 0;
}

// Bytes collect in the buffer and reach the disk only when it is full, so the last piece stays in
// memory until flush() or finish(). Were a piece 8 bytes long with 5 already buffered, a 10-byte
// call would copy 3, flush, and keep the other 7.
bool download_job::file_content::write(const std::uint8_t* data, std::size_t size)
{
    if (!fd)
        return false;
    while (size > 0) {
        const std::size_t n = std::min(size, file_write_size - filled);
        std::memcpy(buffer.get() + filled, data, n);
        filled += n;
        data += n;
        size -= n;
        if (filled == file_write_size && !flush())
            return false;
    }
    return true;
}

bool download_job::file_content::flush()
{
    // With nothing buffered the answer is whether a file is open, so a job whose file could not be
    // made fails here as well.
    if (filled == 0)
        return static_cast<bool>(fd);
    std::error_code ec;
    if (!fd || !vyro::kit::write_all(fd.get(), buffer.get(), filled, ec)) {
        if (fd)
            VYRO_LOG_ERROR(subsystem, "Downloader: could not write '%s': %s\n", path.string().c_str(),
                           ec.message().c_str());
        return false;
    }
    filled = 0;
    return true;
}

bool download_job::file_content::restart()
{
    // Buffered bytes belong to the content being dropped. ftruncate() leaves the file offset where
    // it was, so without the lseek() the next piece would land behind a gap of zeros.
    filled = 0;
    // The same file, emptied through its descriptor.
    return fd && ::ftruncate(fd.get(), 0) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0;
}

bool download_job::file_content::finish()
{
    if (!flush())
        return false;
    std::error_code ec;
    return fd.close(ec);
}

void download_job::file_content::close()
{
    filled = 0;
    fd.reset();
}

// A failure here is logged but not returned: a file_content without a descriptor is installed all
// the same, and its write() and flush() then report the failure during the transfer. A second call
// returns early and keeps the sink of the first.
void download_job::setup_file_destination()
{
    m_destination = destination::file;
    if (m_sink)
        return;  // the owner's sink takes the content
    std::string folder;
    std::string name;
    try {
        folder = (m_temp_folder.empty() ? boost::filesystem::temp_directory_path() : m_temp_folder).string();
        name = boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(subsystem, "Downloader: %sno temporary folder for %s: %s\n", _lead().c_str(),
                       vyro::kit::printable_url(get_url()).c_str(), e.what());
    }
    std::error_code ec;
    vyro::kit::directory dir;
    vyro::kit::unique_fd fd;
    if (!folder.empty()) {
        dir = vyro::kit::directory::open(folder, ec);
        if (dir)
            fd = dir.create_file(name, 0600, ec);
        if (!fd)
            VYRO_LOG_ERROR(subsystem, "Downloader: cannot create temp file '%s/%s': %s\n", folder.c_str(), name.c_str(),
                           ec.message().c_str());
    }
    // Worked out before fd is moved into the file_content; an empty path marks that no file was
    // made.
    const boost::filesystem::path path = fd ? boost::filesystem::path(folder) / name : boost::filesystem::path();
    auto own = std::make_unique<file_content>(std::move(dir), name, std::move(fd), path);
    // m_sink owns the object. This second pointer reaches the descriptor, folder and name, which
    // an owner's sink does not have, and is null when such a sink is in use.
    m_file_content = own.get();
    m_sink = std::move(own);
    if (!path.empty()) {
        vyro::util::writer_lock_guard guard(m_lock);
        m_tempfile_path = path;
    }
}

void download_job::setup_string_destination() { m_destination = destination::memory; }

void download_job::set_content_sink(std::unique_ptr<content_sink> sink)
{
    // Cleared first, because it may point into the sink that the assignment below destroys.
    m_file_content = nullptr;
    m_sink = std::move(sink);
}

bool download_job::file_destination_open() const { return m_file_content != nullptr && m_file_content->fd; }

// Closes even when the flush failed, so the descriptor is given up either way; the result is true
// only if both worked. The file itself is not removed here.
bool download_job::close_file_content()
{
    if (m_file_content == nullptr)
        return true;
    std::error_code ec;
    const bool flushed = m_file_content->flush();
    const bool closed = m_file_content->fd.close(ec);
    return flushed && closed;
}

std::size_t download_job::write_data(const void* data, std::size_t size, std::size_t count)
{
    VYRO_ASSERT(m_destination != destination::none && "m_content");
    const std::size_t offered = size * count;
    // The bound covers the whole content, bytes of earlier attempts included. With 90 bytes held
    // and a bound of 100, 10 more are taken and 11 are refused whole. Returning 0 makes libcurl
    // end the transfer with a write error, which get_strategy() does not retry.
    if (m_bytes_written + static_cast<std::int64_t>(offered) > m_byte_limit) {
        VYRO_LOG_WARNING(subsystem, "Downloader: %sanswer of %s exceeds the bound of %lld bytes\n", _lead().c_str(),
                         vyro::kit::printable_url(get_url()).c_str(), static_cast<long long>(m_byte_limit));
        return 0;
    }
    if (m_destination == destination::memory) {
        const auto taken =
            m_string_content.sputn(static_cast<const char*>(data), static_cast<std::streamsize>(offered));
        const std::size_t accepted = taken > 0 ? static_cast<std::size_t>(taken) : 0;
        m_bytes_written += static_cast<std::int64_t>(accepted);
        return accepted;
    }
    if (!m_sink || !m_sink->write(static_cast<const std::uint8_t*>(data), offered))
        return 0;
    // This count is also the offset the next attempt resumes from, so it grows only after the sink
    // has taken the bytes.
    m_bytes_written += static_cast<std::int64_t>(offered);
    return offered;
}

bool download_job::_reset_content()
{
    {
        // What the owner samples starts over with the content, at once.
        vyro::util::writer_lock_guard guard(m_lock);
        // Only a restart that discards something counts; emptying a destination that held nothing
        // leaves the figure alone.
        if (m_bytes_written > 0)
            ++m_restarts;
        m_download_now = 0;
    }
    // With the count at zero the next attempt sends no Range and asks for the content from its
    // first byte.
    m_bytes_written = 0;
    if (m_destination == destination::memory) {
        m_string_content.str(std::string());
        return true;
    }
    return m_sink && m_sink->restart();
}

// Memory has nothing to put on disk, so it succeeds at once; a file destination without a sink
// fails.
bool download_job::_flush_content() { return m_destination == destination::memory || (m_sink && m_sink->flush()); }

}  // namespace vyro::downloader
