#include "served_file.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::tools::detail {

namespace {

// The file below `root` that `path` names, or an empty path when it names
// nothing servable: no "..", no NUL, no escape through a link.
boost::filesystem::path resolve(const boost::filesystem::path& root, const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return {};
    boost::filesystem::path relative;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            relative /= part;
        start = end + 1;
    }
    if (relative.empty())
        return {};
    boost::system::error_code ec;
    const auto canonical_root = boost::filesystem::canonical(root, ec);
    if (ec)
        return {};
    const auto candidate = boost::filesystem::canonical(canonical_root / relative, ec);
    if (ec)
        return {};
    const std::string r = canonical_root.string();
    const std::string c = candidate.string();
    if (c.size() <= r.size() || c.compare(0, r.size(), r) != 0 || c[r.size()] != '/')
        return {};
    if (!boost::filesystem::is_regular_file(candidate, ec) || ec)
        return {};
    return candidate;
}

// The regular file at `file`, open for reading, and its size; -1 for
// anything else.
int open_regular(const boost::filesystem::path& file, std::uint64_t& size)
{
    if (file.empty())
        return -1;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

}  // namespace

int open_served_file(const boost::filesystem::path& root, const std::string& path, std::uint64_t& size)
{
    return open_regular(resolve(root, path), size);
}

}  // namespace vyro::tools::detail
