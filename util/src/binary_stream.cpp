/*
 * Reads and writes files through streams that are constructed with a path and must be opened
 * before use. Input goes through a FILE that the destructor closes; output goes through
 * detail::output_file, which is completed by commit, either in close or in the destructor.
 * Failures are thrown as binary_stream_exception, except in the output destructor, which only logs
 * them. A failed write marks the output stream, and a marked stream is not committed.
 */
#include "vyro/util/binary_stream.hpp"

#include "posix_file.hpp"
#include "vyro/kit/logger.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace vyro::util {

binary_input_stream::binary_input_stream(const boost::filesystem::path& path) : binary_stream(path) {}

binary_input_stream::~binary_input_stream()
{
    if (m_file)
        std::fclose(m_file);
}

void binary_input_stream::open()
{
    if (m_file)
        throw binary_stream_exception("File already open!");
    m_file = detail::fopen_regular_for_read(m_path);
    if (!m_file)
        throw binary_stream_exception("Failed to open file!");
}

void binary_input_stream::_require_open(const char* operation) const
{
    if (!m_file)
        throw binary_stream_exception(std::string("File must be open for ") + operation + " to work!");
}

std::uint64_t binary_input_stream::size()
{
    if (!m_file)
        throw binary_stream_exception("Cannot determine file size if file is not open!");
    struct stat st;
    if (::fstat(::fileno(m_file), &st) != 0)
        throw binary_stream_exception("Cannot determine file size!");
    return static_cast<std::uint64_t>(st.st_size);
}

// Returns false once nothing is left. The last chunk may be shorter than chunk_size; when the file
// size is an exact multiple of it, the final full chunk still returns true and the next call
// returns false with an empty buffer.
bool binary_input_stream::read_chunk(std::string& buffer)
{
    _require_open("read_chunk()");
    buffer.resize(chunk_size);
    const std::size_t count = std::fread(buffer.data(), 1, chunk_size, m_file);
    buffer.resize(count);
    // A short count is normal at the end of the file, so ferror has to tell a failure from it.
    if (count < chunk_size && std::ferror(m_file)) {
        buffer.clear();
        VYRO_LOG_ERROR("util", "Failed to read '%s': %s\n", m_path.c_str(), detail::errno_text(errno).c_str());
        throw binary_stream_exception("Failed to read from file!");
    }
    return count != 0;
}

std::string binary_input_stream::read_chunk()
{
    std::string buffer;
    read_chunk(buffer);
    return buffer;
}

// Fills the first count bytes and never resizes, so the caller must size the buffer beforehand. A
// count of 0 succeeds even at the end of the file.
void binary_input_stream::read_exactly(std::string& buffer, std::size_t count)
{
    _require_open("read_exactly()");
    if (buffer.size() < count)
        throw binary_stream_exception("Buffer is smaller than the requested count!");
    const std::size_t got = count == 0 ? 0 : std::fread(buffer.data(), 1, count, m_file);
    if (got == count)
        return;
    if (std::ferror(m_file)) {
        VYRO_LOG_ERROR("util", "Failed to read '%s': %s\n", m_path.c_str(), detail::errno_text(errno).c_str());
        throw binary_stream_exception("Failed to read from file!");
    }
    throw binary_stream_exception("Did not read expected number of bytes!");
}

bool binary_input_stream::eof()
{
    _require_open("eof()");
    // Set only by a read that tried to go past the end: after read_exactly has taken precisely the
    // last byte this is still false.
    return std::feof(m_file) != 0;
}

binary_output_stream::binary_output_stream(const boost::filesystem::path& path) : binary_stream(path) {}

binary_output_stream::~binary_output_stream()
{
    if (!m_file || m_failed)
        return;
    if (!m_file->commit()) {
        VYRO_LOG_ERROR("util", "Failed to finish writing '%s': %s\n", m_path.c_str(), m_file->error().c_str());
    }
}

void binary_output_stream::open()
{
    if (m_file)
        throw binary_stream_exception("File already open!");
    auto file = std::make_unique<detail::output_file>();
    if (!file->open(m_path)) {
        VYRO_LOG_INFO("util", "Could not open file \"%s\" with mode \"%s\", err=%d\n", m_path.c_str(), "wb", errno);
        throw binary_stream_exception("Failed to open file!");
    }
    m_file = std::move(file);
    m_failed = false;
}

void binary_output_stream::write(const std::string& data) { write(data.data(), data.size()); }

void binary_output_stream::write(const void* data, std::size_t count)
{
    if (!m_file)
        throw binary_stream_exception("File must be open for write() to work!");
    // After one failure each later write throws without trying the file again, and only the first
    // is logged.
    if (m_failed || !m_file->write(data, count)) {
        if (!m_failed)
            VYRO_LOG_ERROR("util", "Failed to write: %s\n", m_file->error().c_str());
        m_failed = true;
        throw binary_stream_exception("Failed to write data to file!");
    }
}

void binary_output_stream::close()
{
    if (!m_file)
        return;
    // Taken out of the member first, so the stream counts as closed and can be opened again even
    // when the commit fails and this throws.
    std::unique_ptr<detail::output_file> file = std::move(m_file);
    const bool failed = m_failed;
    m_failed = false;
    if (failed || !file->commit()) {
        if (!failed)
            VYRO_LOG_ERROR("util", "Failed to close: %s\n", file->error().c_str());
        throw binary_stream_exception("Failed to close file!");
    }
}

}  // namespace vyro::util
