#include "vyro/crashkit/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

std::optional<std::string> read_file_tail(const std::string& path, std::size_t limit, std::error_code& ec)
{
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    const auto folder = vyro::kit::directory::open(parent, ec);
    if (ec)
        return std::nullopt;
    vyro::kit::unique_fd fd = folder.open_for_read(name, ec);
    if (ec)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > limit && ::lseek(fd.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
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
    if (info.kind != vyro::kit::entry_info::kind_t::folder || info.owner != ::geteuid() || (info.mode & 077) != 0) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return {};
    }
    return folder;
}

}  // namespace vyro::crashkit
