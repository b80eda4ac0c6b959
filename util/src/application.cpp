/*
 * Looks up files and application bundles on disk. Tilde expansion, the bundle id lookup and the
 * list of standard application folders come from vyro::foundation, while the directory walks are
 * done here with boost::filesystem. The two search functions answer with an empty string for an
 * empty id or a path that is no directory; the application scan appends to the caller's list
 * without clearing it.
 */
#include "vyro/util/application.hpp"

#include <algorithm>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "vyro/foundation/search_paths.hpp"
#include "vyro/foundation/workspace.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::util::application {

namespace fs = boost::filesystem;

// Walks the whole tree below folder and stops at the first entry of that name, file or directory;
// result is left alone when there is none. The name must be a single component, since it is
// compared with filename().
bool find_file(const fs::path& folder, const fs::path& name, fs::path& result)
{
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (it->path().filename() == name) {
            result = it->path();
            return true;
        }
    }
    return false;
}

std::string expanded_path(const std::string& path) { return vyro::foundation::expand_tilde(path); }

bool is_existing_directory(const std::string& path) { return fs::exists(path) && fs::is_directory(path); }

std::string search_by_bundle_id(const std::string& bundle_id)
{
    if (bundle_id.empty())
        return {};
    return vyro::foundation::absolute_path_for_app_bundle(bundle_id);
}

std::string search_by_bundle_path(const std::string& path)
{
    std::string expanded = expanded_path(path);
    return is_existing_directory(expanded) ? expanded : std::string();
}

std::string get_icon(const std::string&) { return {}; }

void get_installed_applications(std::list<std::string>& applications, std::function<bool()> stop)
{
    namespace fnd = vyro::foundation;
    std::vector<fs::path> scan;
    for (const auto& folder : fnd::urls_for_directory(
             fnd::application_directory, fnd::user_domain_mask | fnd::local_domain_mask | fnd::system_domain_mask)) {
        scan.push_back(folder);
        // Each folder is listed one level deep, so Utilities needs an entry of its own.
        scan.push_back(folder / "Utilities");
    }
    for (const auto& folder : scan) {
        VYRO_LOG_INFO("util", "Scanning folder %s for applications\n", folder.c_str());
        // Asked once per folder; paths added before a stop stay in the list.
        if (stop && stop())
            return;
        boost::system::error_code ec;
        std::vector<fs::path> found;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.')
                continue;
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0)
                found.push_back(it->path());
        }
        // An error midway through a listing also ends here and drops what that folder had given so
        // far.
        if (ec) {
            VYRO_LOG_WARNING("util", "Folder %s not found\n", folder.c_str());
            continue;
        }
        std::sort(found.begin(), found.end());
        for (const auto& app : found) {
            applications.push_back(app.string());
            VYRO_LOG_INFO("util", "-- found application: %s\n", app.c_str());
        }
    }
}

}  // namespace vyro::util::application
