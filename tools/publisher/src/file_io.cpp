/*
 * Wraps POSIX file calls so that failures become publish_error. input_file and output_file each
 * own one descriptor, and read_file, write_new_file, copy_file and sha256_file are loops over
 * them. An output_file must end with commit(), or its destructor deletes the file, which is how an
 * exception halfway cleans up. replace_file handles its own descriptor instead, since it needs a
 * unique name and a rename. Reads and writes interrupted by a signal are repeated.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vyro/tools/publisher/names.hpp"

namespace vyro::tools::publisher {

namespace {

// The error number is a parameter because cleanup calls such as close and unlink may overwrite
// errno before the message is built.
[[noreturn]] void fail(const std::string& what, const boost::filesystem::path& path, int error)
{
    throw publish_error(what + " '" + path.string() + "': " + std::strerror(error));
}

}  // namespace

input_file::input_file(const boost::filesystem::path& path) : m_path(path)
{
    m_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0)
        fail("Cannot open", path, errno);
    struct stat st {};
    // Inspects the open descriptor, not the path, so the file checked is the one that will be
    // read. The destructor does not run when a constructor throws, hence the explicit closes
    // below.
    if (::fstat(m_fd, &st) != 0) {
        const int error = errno;
        ::close(m_fd);
        fail("Cannot inspect", path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(m_fd);
        throw publish_error("Not a regular file: '" + path.string() + "'");
    }
    // The size at opening; later growth or shrinking does not show here, which is why
    // write_capsule also watches the reads.
    m_size = static_cast<std::uint64_t>(st.st_size);
}

input_file::~input_file()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// May return less than asked for before the end of the file, so callers must loop until they get
// 0.
std::size_t input_file::read(void* data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            fail("Cannot read", m_path, errno);
    }
}

output_file::output_file(const boost::filesystem::path& path, mode_t mode) : m_path(path)
{
    // O_EXCL fails if the name is taken, so the unlink on failure concerns a file that was created
    // here.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (m_fd < 0)
        fail("Cannot create", path, errno);
    // The umask must not take read permission away from what a web server
    // is to serve.
    if (::fchmod(m_fd, mode) != 0) {
        const int error = errno;
        ::close(m_fd);
        ::unlink(path.c_str());
        fail("Cannot set the mode of", path, error);
    }
}

// After commit() m_fd is -1 and nothing is closed twice. A failed sync or close leaves m_committed
// false, so the file is removed.
output_file::~output_file()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed)
        ::unlink(m_path.c_str());
}

void output_file::write(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // The system may take only part of the data: if 4 of 10 bytes are accepted, the next round
        // starts at p + 4 with 6 left.
        const ssize_t n = ::write(m_fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot write", m_path, errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void output_file::commit()
{
    if (::fsync(m_fd) != 0)
        fail("Cannot sync", m_path, errno);
    // The descriptor is given up before close is called, because even after a failed close the
    // destructor must not close that number again; it may belong to another file by then.
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        fail("Cannot close", m_path, errno);
    m_committed = true;
}

std::string read_file(const boost::filesystem::path& path)
{
    input_file in(path);
    std::string content;
    std::vector<char> buffer(65536);
    for (;;) {
        const std::size_t n = in.read(buffer.data(), buffer.size());
        if (n == 0)
            return content;
        content.append(buffer.data(), n);
    }
}

void write_new_file(const boost::filesystem::path& path, const std::string& content, mode_t mode)
{
    output_file out(path, mode);
    out.write(content);
    out.commit();
}

void replace_file(const boost::filesystem::path& target, const std::string& content)
{
    // The temporary file sits in the target's folder because rename cannot cross file systems. For
    // "index" the pattern is ".index.XXXXXX", and mkostemp writes the real name over it in place.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0)
        fail("Cannot create a temporary file beside", target, errno);
    const boost::filesystem::path temp(pattern);
    // For failures while fd is still open; the steps from close onwards do their own cleanup.
    auto fail_and_remove = [&](const std::string& what, int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        fail(what, temp, error);
    };
    // mkostemp creates the file with mode 0600, which other users could not read.
    if (::fchmod(fd, 0644) != 0)
        fail_and_remove("Cannot set the mode of", errno);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail_and_remove("Cannot write", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that the target's name does not move to content that is not yet
    // stored.
    if (::fsync(fd) != 0)
        fail_and_remove("Cannot sync", errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("Cannot close", temp, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("Cannot rename a temporary file over", target, error);
    }
}

// The source is opened first, so a missing source creates no output.
void copy_file(const boost::filesystem::path& from, const boost::filesystem::path& to, mode_t mode)
{
    input_file in(from);
    output_file out(to, mode);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const std::size_t n = in.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        out.write(buffer.data(), n);
    }
    out.commit();
}

std::string sha256_file(const boost::filesystem::path& path)
{
    input_file in(path);
    // Owned by a unique_ptr so that the context is freed when a read or digest step throws.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw publish_error("Cannot start a SHA-256 digest");
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const std::size_t n = in.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1)
            throw publish_error("Cannot digest '" + path.string() + "'");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw publish_error("Cannot digest '" + path.string() + "'");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 gives "a7", and the 32 digest bytes give 64 digits.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

// mkdtemp fills in the X's in place, so pattern holds the real path afterwards. Removing the
// folder is left to the caller.
boost::filesystem::path make_temp_folder(const boost::filesystem::path& parent, const std::string& prefix)
{
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(&pattern[0]) == nullptr)
        fail("Cannot create a temporary folder in", parent, errno);
    return boost::filesystem::path(pattern);
}

}  // namespace vyro::tools::publisher
