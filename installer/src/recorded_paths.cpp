/*
 * Turns a recorded path into components below the root, opens the folder that holds the last one,
 * and removes or renames that component by its bare name there. Results come back as a bool with
 * ec. A missing folder on the way is success for a removal but ENOENT for a rename.
 * replace_extension works on text alone.
 */
#include "recorded_paths.hpp"

#include <cerrno>
#include <vector>

#include "path_rules.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/names.hpp"

namespace vyro::installer::detail {

namespace {

// split_below_root accepts the root itself with no components. Refusing that here protects the
// root and guarantees the one component that open_parent and parts.back() need.
bool split(const std::string& path, std::vector<std::string>& parts)
{
    return split_below_root(path, vyro::kit::fs_root().string(), parts) && !parts.empty();
}

// The folder holding the last component; an empty object with `missing` set
// when a folder on the way does not exist.
vyro::kit::directory open_parent(const std::vector<std::string>& parts, bool& missing, std::error_code& ec)
{
    missing = false;
    auto root = vyro::kit::directory::open(vyro::kit::fs_root().string(), ec);
    if (!root)
        return {};
    // A single component lies directly in the root, and there is no folder name left to join. For
    // "a", "b", "c" the code below opens "a/b".
    if (parts.size() == 1)
        return root;
    auto parent = root.open_folder(join_relative(parts, 0, parts.size() - 1), ec);
    // ENOTDIR counts as missing too, since nothing can lie below something that is not a folder.
    // The category is compared because these numbers are errno values only there.
    if (!parent && (ec.value() == ENOENT || ec.value() == ENOTDIR) && ec.category() == std::generic_category())
        missing = true;
    return parent;
}

}  // namespace

bool is_recorded_path_acceptable(const std::string& path)
{
    std::vector<std::string> parts;
    return split(path, parts);
}

bool remove_recorded(const std::string& path, bool recursive, std::error_code& ec)
{
    std::vector<std::string> parts;
    if (!split(path, parts)) {
        ec = std::error_code(EPERM, std::generic_category());
        return false;
    }
    bool missing = false;
    const auto parent = open_parent(parts, missing, ec);
    if (!parent) {
        // ec still holds the error of the failed open and must agree with the true returned for a
        // path already gone.
        if (missing)
            ec.clear();
        return missing;
    }
    if (recursive)
        parent.remove_all(parts.back(), ec);
    else
        parent.remove(parts.back(), ec);
    return !ec;
}

bool rename_recorded(const std::string& path, const std::string& new_name, std::error_code& ec)
{
    std::vector<std::string> parts;
    // A new name with more than one component could move the entry to another folder.
    if (!split(path, parts) || !vyro::kit::is_one_path_component(new_name)) {
        ec = std::error_code(EPERM, std::generic_category());
        return false;
    }
    bool missing = false;
    const auto parent = open_parent(parts, missing, ec);
    if (!parent) {
        if (missing)
            ec = std::error_code(ENOENT, std::generic_category());
        return false;
    }
    return parent.rename(parts.back(), new_name, ec);
}

std::string replace_extension(const std::string& name, const std::string& suffix)
{
    const auto slash = name.rfind('/');
    const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
    const std::string last = name.substr(leaf);
    // The dot is sought in the last component only: with the suffix "log", "/a.b/run" gives
    // "/a.b/run.log" and "x.tar.gz" gives "x.tar.log".
    std::size_t dot = std::string::npos;
    if (last != "." && last != "..")
        dot = last.rfind('.');
    const std::string stem = dot == std::string::npos ? last : last.substr(0, dot);
    return name.substr(0, leaf) + stem + "." + suffix;
}

}  // namespace vyro::installer::detail
