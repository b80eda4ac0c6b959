/*
 * Copies a file into an open folder, reads the last bytes of a file and prepares a folder for one
 * user. Both readers open their source through the same helper, which opens the parent folder
 * first and then the last name within it. Failures are reported through `ec`, and callers must
 * test it before they use a returned handle.
 */
#include "vyro/crashkit/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

namespace {

// The regular file at `path`, its last component not followed.
vyro::kit::unique_fd open_source(const std::string& path, std::error_code& ec)
{
    // "a.log" is split into "." and "a.log", "/a.log" into "/" and "a.log", and "/var/a.log" into
    // "/var" and "a.log". An empty path or one that ends in a slash has no name left and is
    // refused.
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    const auto folder = vyro::kit::directory::open(parent, ec);
    if (ec)
        return {};
    return folder.open_for_read(name, ec);
}

}  // namespace

bool copy_file_into(const std::string& source, const vyro::kit::directory& folder, const std::string& name,
                    unsigned mode, std::error_code& ec)
{
    vyro::kit::unique_fd in = open_source(source, ec);
    if (ec)
        return false;
    vyro::kit::atomic_file out;
    if (!out.open(folder, name, mode, ec))
        return false;
    std::vector<char> buffer(1u << 16);
    for (;;) {
        const std::size_t got = vyro::kit::read_full(in.get(), buffer.data(), buffer.size(), ec);
        if (ec)
            return false;  // the temporary file goes with `out`
        if (got > 0 && !out.write(buffer.data(), got, ec))
            return false;
        // A short read means the end of the file. A source of exactly 65536 bytes takes a second
        // round that reads 0 bytes and writes nothing.
        if (got < buffer.size())
            break;
    }
    return out.commit(ec);
}

std::optional<std::string> read_file_tail(const std::string& path, std::size_t limit, std::error_code& ec,
                                          std::uint64_t* file_size)
{
    vyro::kit::unique_fd fd = open_source(path, ec);
    if (ec)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Reports the full size, not the number of bytes returned, so the caller can tell that the
    // start was cut off.
    if (file_size)
        *file_size = static_cast<std::uint64_t>(info.st_size);
    // With 1000 bytes and a limit of 300, reading starts at offset 700.
    if (size > limit && ::lseek(fd.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    // The buffer is sized from the earlier fstat, so a file that grows meanwhile adds nothing
    // beyond it; one that shrinks gives a shorter string through the resize.
    std::string bytes(std::min(size, limit), '\0');
    bytes.resize(vyro::kit::read_full(fd.get(), bytes.data(), bytes.size(), ec));
    if (ec)
        return std::nullopt;
    return bytes;
}

vyro::kit::directory private_folder(const std::string& parent, const std::string& name, std::string& path,
                                    std::error_code& ec)
{
    const std::string leaf = name + "-" + std::to_string(::geteuid());
    // Set before the first step that can fail, so the caller has the path for its message in that
    // case too.
    path = parent + "/" + leaf;
    const auto base = vyro::kit::directory::open(parent, ec);
    if (ec)
        return {};
    auto folder = base.create_folder(leaf, 0700, ec);
    if (ec)
        return {};
    const auto info = base.info(leaf, ec);
    if (ec)
        return {};
    // The folder is accepted only if it belongs to the effective user and gives group and others
    // no permission: 0700 & 077 is 0, but 0750 & 077 is 050 and fails.
    if (info.kind != vyro::kit::entry_info::kind_t::folder || info.owner != ::geteuid() || (info.mode & 077) != 0) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return {};
    }
    return folder;
}

}  // namespace vyro::crashkit
