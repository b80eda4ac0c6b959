#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vyro::pipeline::state_file {
namespace {

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

class descriptor {
public:
    explicit descriptor(int fd) : m_fd(fd) {}
    ~descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now; false when the close reported an error.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

}  // namespace

read_result read_trusted(const boost::filesystem::path& path, std::size_t max_size, std::string& content,
                         std::string& reason)
{
    content.clear();
    // O_NONBLOCK: a planted pipe must not block the reader.
    descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return read_result::missing;
        if (errno == ELOOP) {
            reason = "it is a symbolic link";
            return read_result::untrusted;
        }
        reason = errno_text("open");
        return read_result::failed;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        reason = errno_text("fstat");
        return read_result::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "it is not a regular file";
        return read_result::untrusted;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        reason = "it is owned by uid " + std::to_string(info.st_uid);
        return read_result::untrusted;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = "it is writable by group or others";
        return read_result::untrusted;
    }
    if (static_cast<std::size_t>(info.st_size) > max_size) {
        reason = "it is larger than " + std::to_string(max_size) + " bytes";
        return read_result::failed;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            reason = errno_text("read");
            content.clear();
            return read_result::failed;
        }
        if (got == 0)
            break;
        if (content.size() + static_cast<std::size_t>(got) > max_size) {
            reason = "it is larger than " + std::to_string(max_size) + " bytes";
            content.clear();
            return read_result::failed;
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return read_result::ok;
}

bool write_atomically(const boost::filesystem::path& path, const std::string& content, unsigned mode,
                      std::string& reason)
{
    const boost::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error) {
        reason = "cannot create '" + folder.string() + "': " + error.message();
        return false;
    }
    std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp creates exclusively: an existing name or a link there fails.
    descriptor fd(::mkostemp(&name[0], O_CLOEXEC));
    if (fd.get() < 0) {
        reason = errno_text("mkostemp");
        return false;
    }
    auto fail = [&](const std::string& text) {
        reason = text;
        ::unlink(name.c_str());
        return false;
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t put = ::write(fd.get(), content.data() + done, content.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text("write"));
        }
        done += static_cast<std::size_t>(put);
    }
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        return fail(errno_text("fchmod"));
    if (::fsync(fd.get()) != 0)
        return fail(errno_text("fsync"));
    if (!fd.close())
        return fail(errno_text("close"));
    if (::rename(name.c_str(), path.c_str()) != 0)
        return fail(errno_text("rename"));
    descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}

}  // namespace vyro::pipeline::state_file
