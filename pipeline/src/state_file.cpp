#include "state_file.hpp"

// geteuid() only: the kit offers no query of the effective user yet.
#include <unistd.h>

#include <system_error>
#include <vector>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::pipeline::state_file {
namespace {

bool same_entry(const vyro::kit::entry_info& a, const vyro::kit::entry_info& b)
{
    return a.kind == b.kind && a.mode == b.mode && a.owner == b.owner && a.links == b.links;
}

}  // namespace

read_result read_trusted(const boost::filesystem::path& path, std::size_t max_size, std::string& content,
                         std::string& reason)
{
    using kind_t = vyro::kit::entry_info::kind_t;
    content.clear();
    std::error_code ec;
    const boost::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    const std::string name = path.filename().string();
    // The folders on the way are walked without following a link another
    // user could have planted.
    const auto folder = vyro::kit::directory::open(parent.string(), ec);
    if (!folder) {
        if (ec == std::errc::no_such_file_or_directory)
            return read_result::missing;
        if (ec == std::errc::too_many_symbolic_link_levels) {
            reason = "a folder on its way is a symbolic link";
            return read_result::untrusted;
        }
        reason = "cannot open its folder: " + ec.message();
        return read_result::failed;
    }
    const auto before = folder.info(name, ec);
    if (ec) {
        reason = ec.message();
        return read_result::failed;
    }
    switch (before.kind) {
    case kind_t::missing:
        return read_result::missing;
    case kind_t::link:
        reason = "it is a symbolic link";
        return read_result::untrusted;
    case kind_t::file:
        break;
    default:
        reason = "it is not a regular file";
        return read_result::untrusted;
    }
    if (before.owner != 0 && before.owner != static_cast<std::uint32_t>(::geteuid())) {
        reason = "it is owned by uid " + std::to_string(before.owner);
        return read_result::untrusted;
    }
    if ((before.mode & 022) != 0) {
        reason = "it is writable by group or others";
        return read_result::untrusted;
    }
    if (before.size > max_size) {
        reason = "it is larger than " + std::to_string(max_size) + " bytes";
        return read_result::failed;
    }
    const vyro::kit::unique_fd fd = folder.open_for_read(name, ec);
    if (!fd) {
        reason = "cannot open it: " + ec.message();
        return read_result::failed;
    }
    // What was opened is still what was checked.
    const auto after = folder.info(name, ec);
    if (ec || !same_entry(before, after)) {
        reason = "it changed while it was opened";
        return read_result::untrusted;
    }
    std::vector<char> buffer(max_size + 1);
    const std::size_t got = vyro::kit::read_full(fd.get(), buffer.data(), buffer.size(), ec);
    if (ec) {
        reason = "cannot read it: " + ec.message();
        return read_result::failed;
    }
    if (got > max_size) {
        reason = "it is larger than " + std::to_string(max_size) + " bytes";
        return read_result::failed;
    }
    content.assign(buffer.data(), got);
    return read_result::ok;
}

bool write_atomically(const boost::filesystem::path& path, const std::string& content, unsigned mode,
                      std::string& reason)
{
    std::error_code ec;
    vyro::kit::atomic_file file;
    if (!file.open(path.string(), mode, ec) || !file.write(content.data(), content.size(), ec) || !file.commit(ec)) {
        reason = ec.message();
        return false;
    }
    return true;
}

}  // namespace vyro::pipeline::state_file
