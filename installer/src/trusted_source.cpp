/*
 * Opens depot folders, files and whole trees through the kit's trust checks, and turns failures
 * into an error code plus a sentence for the user. A path is first reduced to a base folder,
 * either a depot's or the file-system root, and a relative name; the folders between are then
 * walked from the base's open handle and the last component is opened in the folder reached.
 * check_whole_tree applies the same folder and file checks to everything below a depot, and
 * start_in_root_folder gives child processes their working folder.
 */
#include "trusted_source.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "path_rules.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/paths/storage_folders.hpp"

namespace vyro::installer::detail {

namespace {

// Stops at one character, so "/" itself stays "/" and does not become empty.
std::string without_trailing_slashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::error_code error_of(int value) { return std::error_code(value, std::generic_category()); }

// ELOOP here speaks of the name itself being a link; check_below also uses that code for too deep
// nesting, but writes its own sentence.
std::string open_failure(const std::string& shown, const std::error_code& ec)
{
    switch (ec.value()) {
    case ENOENT:
        return "'" + shown + "' does not exist";
    case ELOOP:
        return "'" + shown + "' is a link";
    case ENOTDIR:
        return "'" + shown + "' is not a folder";
    case EISDIR:
        return "'" + shown + "' is a folder";
    case EINVAL:
        return "'" + shown + "' is not a regular file";
    default:
        return "cannot open '" + shown + "': " + ec.message();
    }
}

std::string shown_below(const vyro::kit::directory& base, const std::string& relative)
{
    const std::string& path = base.path();
    if (path.empty() || path.back() == '/')
        return path + relative;
    return path + "/" + relative;
}

}  // namespace

vyro::kit::directory open_depot_folder(const std::string& local_folder, std::error_code& ec, std::string& problem)
{
    std::string build;
    std::string depot;
    std::string below;
    // Only the depot folder itself is accepted: a path with a further name below it, or without a
    // build, is refused before anything is opened.
    if (!vyro::paths::depot_of_path(local_folder, build, depot, below) || build.empty() || !below.empty()) {
        ec = error_of(EINVAL);
        problem = "'" + local_folder + "' is not a depot folder of the storage folder (" +
                  vyro::paths::depot_folder_path("<build>", "<depot>").string() + ")";
        return {};
    }
    std::string why;
    auto folder = vyro::paths::find_depot_folder(build, depot, ec, &why);
    // The reason given by the lookup is more exact, so the sentence made from the error code is
    // used only when there is none.
    if (!folder)
        problem = !why.empty() ? why : open_failure(local_folder, ec);
    return folder;
}

bool relative_below(const std::string& path, const std::string& folder, std::string& relative)
{
    const std::string base = without_trailing_slashes(folder);
    // The closing slash makes the match end at a component: for folder "/a/b/" the prefix is
    // "/a/b/", so "/a/b/c" gives "c" while "/a/bc" does not match. For "/" the prefix is the slash
    // alone.
    const std::string prefix = base == "/" ? base : base + "/";
    // The size test also refuses the folder itself, which has no name left below it.
    if (base.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::vector<std::string> parts;
    if (!split_relative(path.substr(prefix.size()), parts))
        return false;
    relative = join_relative(parts, 0, parts.size());
    return true;
}

// `relative`'s components, or false with the problem named.
bool split_below(const vyro::kit::directory& base, const std::string& relative, std::vector<std::string>& parts,
                 std::error_code& ec, std::string& problem)
{
    if (split_relative(relative, parts))
        return true;
    ec = error_of(EINVAL);
    problem = "'" + relative + "' is not a name below '" + base.path() + "'";
    return false;
}

vyro::kit::directory find_checked_folder(const vyro::kit::directory& base, const std::string& relative,
                                         std::error_code& ec, std::string& problem)
{
    // With report, an untrusted entry is only named in the problem and left where it is.
    return base.find_trusted_folder(relative, ec, &problem, vyro::kit::directory::untrusted_entries::report);
}

vyro::kit::unique_fd open_checked_file(const vyro::kit::directory& base, const std::string& relative,
                                       std::error_code& ec, std::string& problem)
{
    std::vector<std::string> parts;
    if (!split_below(base, relative, parts, ec, problem))
        return {};
    vyro::kit::directory folder;
    // A single name lies directly in base, so there is no folder to walk to and base itself is
    // used below.
    if (parts.size() > 1) {
        folder = find_checked_folder(base, join_relative(parts, 0, parts.size() - 1), ec, problem);
        if (!folder)
            return {};
    }
    const vyro::kit::directory& at = parts.size() > 1 ? folder : base;
    vyro::kit::unique_fd fd = at.open_trusted_file(parts.back(), ec, &problem);
    // Only an empty problem is filled, which keeps the trust check's own sentence; callers
    // therefore pass in an empty string.
    if (!fd && problem.empty())
        problem = open_failure(shown_below(base, join_relative(parts, 0, parts.size())), ec);
    return fd;
}

vyro::kit::directory open_checked_parent(const std::string& path, std::string& leaf, std::error_code& ec,
                                         std::string& problem)
{
    std::string relative;
    vyro::kit::directory base;
    std::string build;
    std::string depot;
    std::string below;
    // Depots are tried first, as their paths are reached from the storage folder rather than from
    // the root.
    if (vyro::paths::depot_of_path(path, build, depot, below)) {
        // "<build>/<depot>/<name...>": the depot's folder, then below it.
        std::vector<std::string> parts;
        if (build.empty() || !split_relative(below, parts)) {
            ec = error_of(EINVAL);
            problem = "'" + path + "' names no file inside a depot";
            return {};
        }
        std::string why;
        base = vyro::paths::find_depot_folder(build, depot, ec, &why);
        if (!base)
            problem = !why.empty() ? why : open_failure(vyro::paths::depot_folder_path(build, depot).string(), ec);
        relative = join_relative(parts, 0, parts.size());
    } else {
        const std::string root = vyro::kit::fs_root().string();
        if (!relative_below(path, root, relative)) {
            ec = error_of(EINVAL);
            problem = "'" + path + "' is not an absolute path inside " + root;
            return {};
        }
        base = vyro::kit::directory::open(root, ec);
        if (!base)
            problem = open_failure(root, ec);
    }
    // Both branches have set ec and problem by now if the base did not open.
    if (!base)
        return {};
    // For "a/b/c" the leaf is "c" and "a/b" is walked; for "c" alone the base already is the
    // parent.
    const std::size_t slash = relative.rfind('/');
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (slash == std::string::npos)
        return base;
    return find_checked_folder(base, relative.substr(0, slash), ec, problem);
}

vyro::kit::unique_fd open_checked_path(const std::string& path, std::error_code& ec, std::string& problem)
{
    std::string leaf;
    const auto folder = open_checked_parent(path, leaf, ec, problem);
    if (!folder)
        return {};
    // The leaf is opened in the folder just checked, not by its full path again, so a folder
    // swapped in meanwhile is not followed.
    return open_checked_file(folder, leaf, ec, problem);
}

namespace {

constexpr int max_tree_depth = 128;

// Depth-first walk that stops at the first entry refused, leaving ec and problem as that entry set
// them.
bool check_below(const vyro::kit::directory& folder, int depth, std::error_code& ec, std::string& problem)
{
    // The starting folder has depth 0, so folders down to depth 128 are accepted and one at 129
    // ends the walk, which bounds the recursion.
    if (depth > max_tree_depth) {
        ec = error_of(ELOOP);
        problem = "'" + folder.path() + "' is nested deeper than " + std::to_string(max_tree_depth) + " folders";
        return false;
    }
    auto names = folder.list(ec);
    if (ec) {
        problem = open_failure(folder.path(), ec);
        return false;
    }
    // Listing order is not fixed; sorting makes the same tree report the same first failure each
    // time.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto info = folder.info(name, ec);
        if (ec) {
            problem = open_failure(shown_below(folder, name), ec);
            return false;
        }
        using kind_t = vyro::kit::entry_info::kind_t;
        // Links are not followed, and an entry gone since the listing has nothing left to check.
        if (info.kind == kind_t::link || info.kind == kind_t::missing)
            continue;
        if (info.kind == kind_t::folder) {
            const auto below = find_checked_folder(folder, name, ec, problem);
            if (!below || !check_below(below, depth + 1, ec, problem))
                return false;
            continue;
        }
        // A pipe is refused here without being opened, so nothing waits.
        if (info.kind != kind_t::file) {
            ec = error_of(EINVAL);
            problem = "'" + shown_below(folder, name) + "' is not a regular file";
            return false;
        }
        // Only the check counts: the descriptor is a temporary and closes at once.
        if (!open_checked_file(folder, name, ec, problem))
            return false;
    }
    return true;
}

}  // namespace

bool check_whole_tree(const vyro::kit::directory& folder, std::error_code& ec, std::string& problem)
{
    return check_below(folder, 0, ec, problem);
}

bool start_in_root_folder(vyro::kit::child_process& child)
{
    std::error_code ec;
    const auto root = vyro::kit::directory::open("/", ec);
    if (!root) {
        VYRO_LOG_ERROR("installer", "Cannot open '/' to start %s in: %s\n", child.path().c_str(), ec.message().c_str());
        return false;
    }
    child.set_working_folder(root);
    return true;
}

}  // namespace vyro::installer::detail
