#include "posix_file.hpp"

#include "vyro/kit/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::util::detail {

namespace {

// Long enough to make a clash unlikely, short enough to keep the name
// below NAME_MAX together with the target's name (cut to 200 bytes).
// A forked child inherits the engine's state, so the process id is mixed in
// at every call: parent and child never draw the same names.
std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::uint64_t value = engine() ^ (static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL);
    std::string out;
    for (int i = 0; i < 12; ++i) {
        out.push_back(digits[value & 0x0f]);
        value >>= 4;
    }
    return out;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Keeps the previous file's permissions (and, when we may, its owner) on
// its replacement.
void copy_attributes(int fd, const struct stat& previous) {
    ::fchmod(fd, previous.st_mode & 07777);
    if (::geteuid() == 0 && (previous.st_uid != 0 || previous.st_gid != 0)) {
        if (::fchown(fd, previous.st_uid, previous.st_gid) != 0) {
            // Best effort: the content is what matters.
        }
    }
}

}  // namespace

boost::filesystem::path temp_sibling(const boost::filesystem::path& target) {
    std::string name = target.filename().string();
    if (name.size() > 200) name.resize(200);
    return target.parent_path() / ("." + name + ".tmp" + random_suffix());
}

std::string errno_text(int err) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

unique_fd::~unique_fd() { close(); }

int unique_fd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool unique_fd::close() {
    if (m_fd < 0) return true;
    const int fd = release();
    return ::close(fd) == 0;
}

unique_fd open_regular_for_read(const boost::filesystem::path& path) {
    // O_NONBLOCK: opening a pipe must never wait for a writer. It has no
    // effect on regular files, the only kind accepted.
    unique_fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    int err = errno;
    if (fd) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            err = errno;
            fd.close();
        } else if (!S_ISREG(st.st_mode)) {
            err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            fd.close();
        } else {
            const int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
    }
    VYRO_LOG_INFO("util", "Could not open file \"%s\" with mode \"%s\", err=%d\n", path.c_str(), "rb", err);
    errno = err;
    return unique_fd();
}

std::FILE* fopen_regular_for_read(const boost::filesystem::path& path) {
    unique_fd fd = open_regular_for_read(path);
    if (!fd) return nullptr;
    std::FILE* file = ::fdopen(fd.get(), "rb");
    if (file) fd.release();
    return file;
}

ssize_t read_full(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_full(int fd, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, in, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void sync_parent_folder(const boost::filesystem::path& path) {
    boost::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    unique_fd fd(open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

output_file::~output_file() { abandon(); }

bool output_file::open(const boost::filesystem::path& target) {
    m_target = target;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Replace what the link points to, not the link. A dangling link is
        // replaced by the file itself.
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            m_target = real;
            std::free(real);
        }
    }
    const bool exists = ::stat(m_target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return _fail("cannot write", m_target, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        m_in_place = true;
        const int fd = open_retrying(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return _fail("cannot open", m_target, errno);
        m_file = ::fdopen(fd, "wb");
        if (!m_file) {
            const int err = errno;
            ::close(fd);
            return _fail("cannot open", m_target, err);
        }
        return true;
    }
    // An existing file that we may not write stays as it is, as it would
    // had we opened it in place.
    if (exists && ::access(m_target.c_str(), W_OK) != 0) return _fail("cannot open", m_target, errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (_open_temp(temp_sibling(m_target), true)) {
            if (exists) copy_attributes(::fileno(m_file), st);
            return true;
        }
        if (errno != EEXIST) break;
    }
    return _fail("cannot create a temporary file beside", m_target, errno);
}

bool output_file::open_with_temp(const boost::filesystem::path& target, const boost::filesystem::path& temp) {
    m_target = target;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return _fail("cannot remove", temp, errno);
    if (!_open_temp(temp, true)) return _fail("cannot create", temp, errno);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) copy_attributes(::fileno(m_file), st);
    return true;
}

bool output_file::_open_temp(const boost::filesystem::path& temp, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = open_retrying(temp.c_str(), flags, 0666);
    if (fd < 0) return false;
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    m_temp = temp;
    return true;
}

bool output_file::write(const void* data, std::size_t size, std::size_t* written) {
    if (written) *written = 0;
    if (m_failed || !m_file) return _fail("not open for writing:", m_target, EBADF);
    if (size == 0) return true;
    const std::size_t count = std::fwrite(data, 1, size, m_file);
    if (written) *written = count;
    if (count != size) return _fail("cannot write", m_in_place ? m_target : m_temp, errno);
    return true;
}

bool output_file::finish() {
    if (m_failed) return false;
    if (m_finished) return true;
    if (!m_file) return _fail("not open for writing:", m_target, EBADF);
    const boost::filesystem::path& written = m_in_place ? m_target : m_temp;
    if (std::fflush(m_file) != 0) return _fail("cannot write", written, errno);
    if (!m_in_place && ::fsync(::fileno(m_file)) != 0) return _fail("cannot sync", written, errno);
    std::FILE* file = m_file;
    m_file = nullptr;
    if (std::fclose(file) != 0) return _fail("cannot close", written, errno);
    m_finished = true;
    return true;
}

bool output_file::commit() {
    if (!finish()) return false;
    if (m_committed || m_in_place) {
        m_committed = true;
        return true;
    }
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return _fail("cannot rename over", m_target, errno);
    m_committed = true;
    sync_parent_folder(m_target);
    return true;
}

void output_file::abandon() {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_in_place && !m_committed && !m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
}

bool output_file::_fail(const std::string& what, const boost::filesystem::path& path, int err) {
    if (!m_failed) m_error = what + " '" + path.string() + "': " + errno_text(err);
    m_failed = true;
    abandon();
    errno = err;
    return false;
}

}  // namespace vyro::util::detail
