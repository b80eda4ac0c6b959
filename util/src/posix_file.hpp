#pragma once
// Internal file primitives shared by the whole-file helpers, the binary
// streams, the digests and the flag loader, built on the kit's file
// operations. Nothing here is public: the public headers speak in
// boost::filesystem paths and std::string bytes.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::util::detail {

using kit::unique_fd;

// strerror text of an errno value.
std::string errno_text(int err);

// Opens `path` for reading and requires a regular file: a folder, a device
// or a pipe fails with errno EISDIR / EINVAL (a pipe is never waited on). A
// link is followed only in a folder no one but root and the effective user
// can write (see vyro::kit::open_file_for_read). On failure logs the
// level-3 entry "Could not open file ..." with the path, the mode text and
// errno, and returns an empty descriptor with errno set.
unique_fd open_regular_for_read(const boost::filesystem::path& path);

// The same, as a buffered FILE in mode "rb"; null on failure (errno set).
std::FILE* fopen_regular_for_read(const boost::filesystem::path& path);

// vyro::kit::read_full with errno: the bytes read, or -1 with errno set.
ssize_t read_full(int fd, void* buffer, std::size_t size);

// The mode a replacement file gets when the caller names none: the mode of
// the file it replaces when that is the effective user's own regular file,
// else 0644 (for root both without group and world write).
constexpr int keep_mode = -1;

// A file being written that appears under its target name only when
// committed, through vyro::kit::atomic_file: a unique temporary file beside
// the target, renamed over it by commit(). Until then the target keeps its
// previous bytes, and at no moment is it missing. Whatever is at the target
// (a file, a link, a pipe) is replaced, never followed or written into;
// only a character or block device is written in place and never removed.
// Writes are buffered.
//
// Every operation reports failure by false and keeps a text naming the file
// and the system error in error() (errno is set too); after a failure the
// temporary file is removed and the object can only be destroyed.
// Destroying an object that was not committed removes the temporary file.
class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    // Prepares a replacement of `target`, whose folder must exist (reached
    // as vyro::kit::directory::open reaches it). `mode`: the new file's
    // permission bits, or keep_mode.
    bool open(const boost::filesystem::path& target, int mode = keep_mode);
    // The same for `name` (one component) below an open folder.
    bool open(const kit::directory& folder, const std::string& name, int mode = keep_mode);

    // On failure *written (when given) is how many of these bytes reached
    // the file before it failed.
    bool write(const void* data, std::size_t size, std::size_t* written = nullptr);
    // Writes out the buffer and syncs the file; the target is unchanged.
    bool finish();
    // finish(), then puts the file in place of the target and syncs the
    // folder.
    bool commit();
    // Drops everything written; the target is unchanged.
    void abandon();

    bool is_open() const { return m_open; }
    const boost::filesystem::path& target() const { return m_target; }
    const std::string& error() const { return m_error; }

private:
    bool _flush();
    bool _fail(const std::string& what, int err);
    int _fd() const { return m_device ? m_device.get() : m_file.native_handle(); }

    boost::filesystem::path m_target;
    kit::atomic_file m_file;
    unique_fd m_device;
    std::string m_buffer;
    bool m_open = false;
    bool m_committed = false;
    std::string m_error;
};

}  // namespace vyro::util::detail
