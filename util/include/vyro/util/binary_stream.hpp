#pragma once
// Raw-byte file streams: binary_input_stream hands a file out in chunks of
// 131,072 bytes, so a large depot can be hashed, decrypted or unpacked
// through a bounded buffer; binary_output_stream writes byte buffers and
// replaces its file only when it is closed.
//
// Every misuse and every input or output failure throws
// binary_stream_exception. A stream has no lock: one thread uses it at a
// time; separate streams are independent.

#include "vyro/util/non_copyable.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vyro::util {

namespace detail {
class output_file;
}

class binary_stream_exception : public std::runtime_error {
public:
    explicit binary_stream_exception(const std::string& message) : std::runtime_error(message) {}
};

class binary_stream : public non_copyable {
public:
    explicit binary_stream(const boost::filesystem::path& path) : m_path(path) {}
    ~binary_stream() override = default;

    const boost::filesystem::path& path() const { return m_path; }

protected:
    boost::filesystem::path m_path;
};

class binary_input_stream : public binary_stream {
public:
    static constexpr std::size_t chunk_size = 131072;

    // Remembers the path; opens nothing.
    explicit binary_input_stream(const boost::filesystem::path& path);
    ~binary_input_stream() override;

    // Opens the file for reading. Only a regular file opens (a folder, a
    // device or a pipe does not). Throws "File already open!" when open (the
    // open handle stays), or "Failed to open file!" (the stream stays closed
    // and may be opened again).
    void open();

    // The file's size in bytes; the read position is unchanged.
    std::uint64_t size();

    // Replaces the buffer's content by the next chunk of up to chunk_size
    // bytes; false (and an empty buffer) at the end of the file. A read error
    // throws "Failed to read from file!": it is never taken for the end. The
    // buffer's capacity is reused from call to call.
    bool read_chunk(std::string& buffer);
    // The next chunk as a new string; empty at the end.
    std::string read_chunk();

    // Reads exactly `count` bytes into the first `count` bytes of `buffer`,
    // whose size is not changed and must be at least `count` (else throws
    // "Buffer is smaller than the requested count!"). Fewer bytes before the
    // end throw "Did not read expected number of bytes!" with what arrived at
    // the start of the buffer; a read error throws "Failed to read from file!".
    void read_exactly(std::string& buffer, std::size_t count);

    // Whether the end of the file was reached.
    bool eof();

private:
    void _require_open(const char* operation) const;

    std::FILE* m_file = nullptr;
};

class binary_output_stream : public binary_stream {
public:
    // Remembers the path; opens nothing.
    explicit binary_output_stream(const boost::filesystem::path& path);

    // Destroying a stream that is open keeps what was written, as close()
    // does, but cannot report a failure (it is logged): callers close()
    // before they count a file as written.
    ~binary_output_stream() override;

    // Starts a new content for the file. The previous file (if any) stays as
    // it was until close() succeeds. Whatever is at the path (a link, a pipe)
    // is replaced, never followed; only a device is written in place. The
    // new file keeps the mode of our own file it replaces (0644 otherwise);
    // written by root, it is root's and never group- or world-writable. Throws "File already open!" when open, or
    // "Failed to open file!" (for instance when the folder does not exist).
    void open();

    // Appends bytes. Throws "File must be open for write() to work!" when not
    // open, and "Failed to write data to file!" when the bytes cannot be
    // written: what was written so far is then dropped, the previous file is
    // untouched, and every later write() or close() throws.
    void write(const std::string& data);
    void write(const void* data, std::size_t count);

    // Flushes, syncs and closes, then puts the new content in place of the
    // file. Throws "Failed to close file!" when any of these fails; the
    // previous file is then untouched and nothing of the new content stays.
    // Closing a stream that is not open does nothing.
    void close();

private:
    std::unique_ptr<detail::output_file> m_file;
    bool m_failed = false;
};

}  // namespace vyro::util
