#include "state_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/paths/storage_folders.hpp"

namespace vyro::pipeline::state_file {
namespace {

using kind_t = vyro::kit::entry_info::kind_t;

// The file's folder, found (never made) by the trust rule. Empty with `ec`
// (ENOENT when it or the folder above it is missing, EPERM with `problem`
// when it is not trusted).
vyro::kit::directory find_folder(const boost::filesystem::path& folder, std::error_code& ec, std::string& problem)
{
    if (folder == paths::storage_folder_path())
        return paths::open_storage_folder(ec, &problem);
    const boost::filesystem::path above = folder.parent_path();
    const std::string leaf = folder.filename().string();
    if (above.empty() || leaf.empty() || leaf == "." || leaf == "..")
        return vyro::kit::directory::open(folder.empty() ? std::string(".") : folder.string(), ec);
    const auto parent = vyro::kit::directory::open(above.string(), ec);
    if (!parent)
        return {};
    return parent.find_trusted_folder(leaf, ec, &problem);
}

std::string describe_open_failure(const std::error_code& ec)
{
    switch (ec.value()) {
    case ELOOP:
        return "it is a symbolic link";
    case EISDIR:
        return "it is a folder";
    case EINVAL:
        return "it is not a regular file";
    default:
        return "cannot open it: " + ec.message();
    }
}

}  // namespace

read_result read_trusted(const boost::filesystem::path& path, std::size_t max_size, std::string& content,
                         std::string& reason)
{
    content.clear();
    std::error_code ec;
    std::string problem;
    const auto folder = find_folder(path.parent_path(), ec, problem);
    if (!folder) {
        if (ec.value() == ENOENT)
            return read_result::missing;
        if (ec.value() == EPERM || ec.value() == ELOOP || ec.value() == ENOTDIR) {
            reason = problem.empty() ? "a folder on its way is not a trusted folder (" + ec.message() + ")" : problem;
            return read_result::untrusted;
        }
        reason = "cannot open its folder: " + ec.message();
        return read_result::failed;
    }
    const std::string name = path.filename().string();
    const vyro::kit::unique_fd fd = folder.open_for_read(name, ec);
    if (!fd) {
        if (ec.value() == ENOENT)
            return read_result::missing;
        reason = describe_open_failure(ec);
        return ec.value() == ELOOP || ec.value() == EISDIR || ec.value() == EINVAL ? read_result::untrusted
                                                                                   : read_result::failed;
    }
    // The descriptor is judged, so what is read is exactly what was checked.
    std::string why;
    if (!vyro::kit::is_trusted_file(fd.get(), &why)) {
        // The kit's words: "owned by uid 65534", "writable by others", "2 hard links".
        const bool count = !why.empty() && why[0] >= '0' && why[0] <= '9';
        reason = (count ? "it has " : "it is ") + why;
        return read_result::untrusted;
    }
    // Sized by the file, not by the limit: a state file is a few hundred
    // bytes, and a buffer of the limit (16 MiB for a build) costs a page
    // fault per 4 KiB. A file that grows while it is read is read on, up to
    // one byte past the limit, which tells a file over the limit.
    struct stat st;
    const std::size_t expected = ::fstat(fd.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::size_t got = 0;
    content.resize(std::min(expected, max_size) + 1);
    for (;;) {
        got += vyro::kit::read_full(fd.get(), &content[got], content.size() - got, ec);
        if (ec) {
            content.clear();
            reason = "cannot read it: " + ec.message();
            return read_result::failed;
        }
        if (got < content.size() || content.size() > max_size)
            break;
        content.resize(std::min(content.size() * 2, max_size + 1));
    }
    if (got > max_size) {
        content.clear();
        reason = "it is larger than " + std::to_string(max_size) + " bytes";
        return read_result::failed;
    }
    content.resize(got);
    return read_result::ok;
}

bool write_atomically(const boost::filesystem::path& path, const std::string& content, unsigned mode,
                      std::string& reason, bool durable)
{
    std::error_code ec;
    std::string problem;
    // The storage folder only ever by its own rules: it may be a user's
    // folder, which root must never put aside.
    const auto folder = path.parent_path() == paths::storage_folder_path()
                            ? paths::open_storage_folder(ec, &problem)
                            : vyro::kit::directory::open_trusted(path.parent_path().string(),
                                                                 paths::readable_folder_mode, ec, &problem);
    if (!folder) {
        reason = problem.empty() ? "cannot open its folder: " + ec.message() : problem;
        return false;
    }
    const std::string name = path.filename().string();
    // A folder at the name would fail every save from now on: root moves it
    // out of the way (the kit logs where to), anyone else reports it.
    const auto info = folder.info(name, ec);
    if (!ec && info.kind == kind_t::folder) {
        if (vyro::kit::effective_user_id() != 0) {
            reason = "'" + path.string() + "' is a folder";
            return false;
        }
        if (folder.rename_aside(name, ec).empty()) {
            reason = "cannot rename the folder at '" + path.string() + "' aside: " + ec.message();
            return false;
        }
    }
    vyro::kit::atomic_file file;
    if (!file.open(folder, name, mode, ec) || !file.write(content.data(), content.size(), ec) ||
        !vyro::kit::hand_over(file.native_handle(), ec) ||
        !(durable ? file.commit(ec) : file.commit_without_sync(ec))) {
        reason = ec.message();
        return false;
    }
    return true;
}

}  // namespace vyro::pipeline::state_file
