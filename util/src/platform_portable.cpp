/*
 * Reads and writes whole files, finds files by extension, and reports the host name, free space
 * and write permission. Reading goes through a descriptor that accepts regular files only and
 * collects blocks until a short one. Writing goes through an output_file in the order open, write,
 * commit; returning early drops the unfinished copy, so a replaced file keeps its old bytes until
 * commit succeeds. The read and write helpers log their failures, while the free space, permission
 * and search functions let boost's exceptions through.
 */
#include "vyro/util/platform_portable.hpp"

#include "posix_file.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/path_utils.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::util::platform {

namespace fs = boost::filesystem;

// The name is asked for once and then kept for the life of the process, so a later rename is not
// seen. A failed call leaves the stored text empty, and the next caller tries again.
std::string hostname()
{
    static std::mutex s_mutex;
    static std::string s_hostname;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_hostname.empty()) {
        char buffer[32] = {};
        // A name longer than 31 characters is cut, not refused: ENAMETOOLONG still leaves its
        // beginning in the buffer, perhaps without a closing zero, which the next line supplies.
        if (::gethostname(buffer, sizeof buffer) == 0 || errno == ENAMETOOLONG) {
            buffer[sizeof buffer - 1] = '\0';
            s_hostname = buffer;
        }
    }
    return s_hostname;
}

// A failure and an empty file both give an empty string; only the log tells them apart.
std::string bin_read(const fs::path& path)
{
    detail::unique_fd fd = detail::open_regular_for_read(path);
    if (!fd) {
        const int err = errno;
        VYRO_LOG_WARNING("util", "Failed to bin_read '%s': file not found or inaccessible. errno: %d\n", path.c_str(),
                         err);
        return std::string();
    }
    // Read to the end rather than trusting the size: files of /proc and /sys
    // report 0, and a file may change while it is read.
    struct stat st;
    std::string result;
    // The size serves only to reserve memory; the loop below decides how much is read.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        result.reserve(static_cast<std::size_t>(st.st_size));
    constexpr std::size_t block = 128 * 1024;
    for (;;) {
        const std::size_t done = result.size();
        // Grows by a full block, reads into the new part, then trims to what arrived. A file of
        // 300000 bytes arrives as 131072, 131072 and 37856, and the short last block ends the
        // loop; a size that is an exact multiple takes one more read, of 0 bytes.
        result.resize(done + block);
        const ssize_t count = detail::read_full(fd.get(), result.data() + done, block);
        if (count < 0) {
            const int err = errno;
            VYRO_LOG_WARNING("util", "Failed to bin_read '%s': size was %ld, but only read %ld\n", path.c_str(),
                             static_cast<long>(st.st_size), static_cast<long>(done));
            VYRO_LOG_WARNING("util", "bin_read '%s': %s\n", path.c_str(), detail::errno_text(err).c_str());
            // The blocks already read are dropped, so a caller never gets part of a file.
            return std::string();
        }
        result.resize(done + static_cast<std::size_t>(count));
        if (static_cast<std::size_t>(count) < block)
            break;
    }
    return result;
}

bool bin_write(const fs::path& path, const std::string& content)
{
    try {
        path_utils::create_directories(path.parent_path());
    } catch (const fs::filesystem_error&) {
        // The open below fails and says why.
    }
    detail::output_file file;
    if (!file.open(path)) {
        VYRO_LOG_WARNING("util", "Failed to bin_write '%s'\n", path.c_str());
        VYRO_LOG_DEBUG("util", "bin_write: %s\n", file.error().c_str());
        return false;
    }
    std::size_t written = 0;
    if (!file.write(content.data(), content.size(), &written)) {
        VYRO_LOG_WARNING("util", "Failed to bin_write '%s': tried write %llu bytes, but only %llu written.\n",
                         path.c_str(), static_cast<unsigned long long>(content.size()),
                         static_cast<unsigned long long>(written));
        VYRO_LOG_DEBUG("util", "bin_write: %s\n", file.error().c_str());
        return false;
    }
    // Small contents may still sit in the buffer at this point, so a write error can first appear
    // here. Success is reported only after this step.
    if (!file.commit()) {
        VYRO_LOG_WARNING("util", "Failed to bin_write '%s': %s\n", path.c_str(), file.error().c_str());
        return false;
    }
    return true;
}

// Copies a stream in blocks, so its size need not be known or held in memory. Unlike the overload
// for a string, it does not create the parent folder, which must exist.
bool bin_write(const fs::path& path, std::istream& source)
{
    detail::output_file file;
    if (!file.open(path)) {
        VYRO_LOG_ERROR("util", "Failed to create file %s for writing.\n", path.c_str());
        VYRO_LOG_DEBUG("util", "bin_write: %s\n", file.error().c_str());
        return false;
    }
    constexpr std::size_t block = 128 * 1024;
    std::unique_ptr<char[]> buffer(new char[block]);
    unsigned long long total = 0;
    try {
        while (source.good()) {
            source.read(buffer.get(), block);
            // The last read usually comes up short and sets the fail bit along with the end bit.
            // gcount still counts its bytes, so they are written before the loop tests the stream
            // again.
            const auto count = static_cast<std::size_t>(source.gcount());
            if (!file.write(buffer.get(), count)) {
                VYRO_LOG_ERROR("util", "Failed to write file %s after %llu bytes: %s\n", path.c_str(), total,
                               file.error().c_str());
                return false;
            }
            total += count;
        }
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("util", "Failed to read the source of %s after %llu bytes: %s\n", path.c_str(), total, e.what());
        return false;
    }
    // Only the end of the source ends a copy; a bad bit, or a failure without
    // the end, is a read error and the copy is incomplete.
    if (source.bad() || !source.eof()) {
        VYRO_LOG_ERROR("util", "Failed to read the source of %s after %llu bytes.\n", path.c_str(), total);
        return false;
    }
    if (!file.commit()) {
        VYRO_LOG_ERROR("util", "Failed to write file %s: %s\n", path.c_str(), file.error().c_str());
        return false;
    }
    VYRO_LOG_DEBUG("util", "Wrote %llu bytes to file %s.\n", total, path.c_str());
    return true;
}

// Counts the bytes open to an ordinary user, which can be fewer than those free. Throws if the
// path cannot be queried.
std::uint64_t get_disk_space_remaining(const fs::path& path) { return fs::space(path).available; }

// Looks at the owner's write bit alone, not at who is asking. A missing path has no bits set and
// gives false.
bool is_file_writable(const fs::path& path) { return (fs::status(path).permissions() & fs::owner_write) != 0; }

// The extension includes its dot and is the last one only: "a.tar.gz" matches ".gz". An empty
// extension matches everything.
std::vector<fs::path> glob(const fs::path& path, const std::string& extension)
{
    std::vector<fs::path> found;
    const auto matches = [&extension](const fs::path& p) {
        return extension.empty() || p.extension().string() == extension;
    };
    if (!fs::exists(path))
        return found;
    // A link given as the path is reported itself and not walked, even if it leads to a folder.
    if (fs::is_regular_file(path) || fs::is_symlink(path)) {
        if (matches(path))
            found.push_back(path);
        return found;
    }
    // Folders are matched as well as files, and links to folders are not entered. The order is
    // whatever the file system gives.
    for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
        if (matches(it->path()))
            found.push_back(it->path());
    }
    return found;
}

}  // namespace vyro::util::platform
