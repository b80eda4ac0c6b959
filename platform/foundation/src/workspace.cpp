/*
 * Finds the path of an application bundle by its identifier. absolute_path_for_app_bundle takes
 * the user, local and system application folders in that order and hands each to search, which
 * goes down depth first and returns the first match. An empty string means not found at every
 * level and lets the caller go on to the next folder.
 */
#include "vyro/foundation/workspace.hpp"

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "vyro/foundation/bundle.hpp"
#include "vyro/foundation/search_paths.hpp"

namespace vyro::foundation {

namespace {

// The application folder itself is level 1, so "A/B/X.app" below it is found and "A/B/C/X.app" is
// not.
constexpr int max_depth = 3;

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The size test refuses a name that is only ".app".
bool ends_with_app(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0; }

std::string search(const boost::filesystem::path& folder, const std::string& identifier, int depth)
{
    boost::system::error_code ec;
    std::vector<boost::filesystem::path> entries;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // Directory order is unspecified; sorting makes the same bundle win on each run when two share
    // an identifier.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::string name = entry.filename().string();
        if (name.empty() || name[0] == '.' || !boost::filesystem::is_directory(entry, ec))
            continue;
        if (ends_with_app(name)) {
            auto found = bundle::at_path(entry);
            if (found && equal_ignoring_ascii_case(found->identifier(), identifier))
                return entry.string();
            // A bundle that does not match is not searched for others nested inside it.
            continue;
        }
        // Links to plain folders are not followed, so a link back to a parent cannot make the
        // search go round. A linked ".app" is still considered above, because is_directory follows
        // links.
        if (depth < max_depth && !boost::filesystem::is_symlink(entry, ec)) {
            std::string result = search(entry, identifier, depth + 1);
            if (!result.empty())
                return result;
        }
    }
    return {};
}

}  // namespace

std::string absolute_path_for_app_bundle(const std::string& identifier)
{
    // Bundles without an identifier report "", so an empty request would match the first of them.
    if (identifier.empty())
        return {};
    for (const auto& folder :
         urls_for_directory(application_directory, user_domain_mask | local_domain_mask | system_domain_mask)) {
        std::string result = search(folder, identifier, 1);
        if (!result.empty())
            return result;
    }
    return {};
}

}  // namespace vyro::foundation
