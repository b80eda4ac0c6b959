#pragma once
// Internal file primitives shared by the whole-file helpers, the binary
// streams, the digests and the flag loader. Nothing here is public: the
// public headers speak in boost::filesystem paths and std::string bytes.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace vyro::util::detail {

// strerror text of an errno value.
std::string errno_text(int err);

// A file descriptor closed on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : m_fd(fd) {}
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release();
    // Closes now and reports close()'s result (errno set on failure).
    bool close();

private:
    int m_fd = -1;
};

// Opens `path` for reading, following links, and requires a regular file:
// a folder, a device or a pipe fails with errno EISDIR / EINVAL (a pipe is
// never waited on). On failure logs the level-3 entry
// "Could not open file ..." with the path, the mode text and errno, and
// returns an empty descriptor with errno set.
unique_fd open_regular_for_read(const boost::filesystem::path& path);

// The same, as a buffered FILE in mode "rb"; null on failure (errno set).
std::FILE* fopen_regular_for_read(const boost::filesystem::path& path);

// read() that retries on EINTR and fills the buffer unless the file ends or
// fails first. Returns the bytes read, or -1 with errno set.
ssize_t read_full(int fd, void* buffer, std::size_t size);

// write() of every byte, retrying on EINTR and short writes.
bool write_full(int fd, const void* data, std::size_t size);

// A fresh name beside `target` for a file that will be renamed over
// something: hidden, named after the target, with a random suffix.
boost::filesystem::path temp_sibling(const boost::filesystem::path& target);

// Best-effort fsync of the folder that holds `path`, so that a rename in it
// is durable.
void sync_parent_folder(const boost::filesystem::path& path);

// A file being written that appears under its target name only when
// committed.
//
// A missing or regular target is written into a fresh sibling (named after
// the target) and renamed over the target by commit(): until then the
// target keeps its previous bytes, and at no moment is it missing. A target
// that is a symbolic link is resolved first, so the file it points to is
// replaced and the link stays. Another kind of existing target (a device, a
// pipe) is written in place and never removed.
//
// Every operation reports failure by false and keeps a text naming the file
// and the system error in error(); after a failure the temporary sibling is
// removed and the object can only be destroyed. Destroying an object that
// was not committed removes the temporary sibling.
class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    // Prepares a replacement of `target`. The parent folder must exist.
    bool open(const boost::filesystem::path& target);
    // Prepares a replacement of `target` through the given temporary path
    // (replaced if present). Links are not resolved.
    bool open_with_temp(const boost::filesystem::path& target, const boost::filesystem::path& temp);

    // On failure *written (when given) is how many bytes the buffered file
    // took before it failed.
    bool write(const void* data, std::size_t size, std::size_t* written = nullptr);
    // Flushes, syncs and closes the temporary file; the target is unchanged.
    bool finish();
    // finish() when not done yet, then renames the temporary file over the
    // target and syncs the folder.
    bool commit();
    // Drops everything written; the target is unchanged.
    void abandon();

    bool is_open() const { return m_file != nullptr; }
    bool in_place() const { return m_in_place; }
    const boost::filesystem::path& target() const { return m_target; }
    const boost::filesystem::path& temp() const { return m_temp; }
    const std::string& error() const { return m_error; }

private:
    bool _open_temp(const boost::filesystem::path& temp, bool exclusive);
    bool _fail(const std::string& what, const boost::filesystem::path& path, int err);

    boost::filesystem::path m_target;
    boost::filesystem::path m_temp;
    std::FILE* m_file = nullptr;
    bool m_in_place = false;
    bool m_finished = false;
    bool m_committed = false;
    bool m_failed = false;
    std::string m_error;
};

}  // namespace vyro::util::detail
