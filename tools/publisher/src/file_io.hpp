#pragma once
// File reading and writing for the publisher: regular files only, never
// through a link, every write, sync and close checked. Failures throw
// publish_error naming the file and the system's reason.

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyro::tools::publisher {

// A regular file opened for reading without following a link.
class input_file {
public:
    explicit input_file(const boost::filesystem::path& path);
    ~input_file();
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    std::uint64_t size() const { return m_size; }
    // Up to `size` bytes; 0 at the end of the file.
    std::size_t read(void* data, std::size_t size);
    const boost::filesystem::path& path() const { return m_path; }

private:
    boost::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

// A new file (it must not exist; a link in its place is not followed).
// Removed again unless commit() succeeded.
class output_file {
public:
    output_file(const boost::filesystem::path& path, mode_t mode);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void write(const void* data, std::size_t size);
    void write(const std::string& data) { write(data.data(), data.size()); }
    // Syncs and closes the file.
    void commit();

private:
    boost::filesystem::path m_path;
    int m_fd = -1;
    bool m_committed = false;
};

// The whole content of a regular file.
std::string read_file(const boost::filesystem::path& path);
// A new file with `content`.
void write_new_file(const boost::filesystem::path& path, const std::string& content, mode_t mode);
// Replaces `target` (or creates it) with `content`, mode 0644, through a
// unique temporary file in the same folder renamed over it: readers see the
// old or the new content, never a mix.
void replace_file(const boost::filesystem::path& target, const std::string& content);
// Copies a regular file into a new file.
void copy_file(const boost::filesystem::path& from, const boost::filesystem::path& to, mode_t mode);
// The SHA-256 of a regular file as 64 lower-case hex digits.
std::string sha256_file(const boost::filesystem::path& path);
// A new folder, mode 0700, named from `prefix` and six random characters,
// inside `parent`.
boost::filesystem::path make_temp_folder(const boost::filesystem::path& parent, const std::string& prefix);

}  // namespace vyro::tools::publisher
