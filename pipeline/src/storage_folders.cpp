#include "vyro/pipeline/storage_folders.hpp"

#include <cerrno>

#include "vyro/paths/paths.hpp"
#include "vyro/pipeline/pipeline.hpp"

namespace vyro::pipeline {

bool is_single_component(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

vyro::kit::directory open_storage_folder(std::error_code& ec, std::string* problem)
{
    return vyro::kit::directory::open_trusted(vyro::configuration::paths::updater_storage_directory().string(), 0755,
                                              ec, problem);
}

const char* const download_folder_name = "downloads";
const char* const cache_folder_name = "cache";

vyro::kit::directory open_work_folder(const std::string& relative, unsigned mode, std::error_code& ec,
                                      std::string* problem)
{
    const auto storage = open_storage_folder(ec, problem);
    if (!storage)
        return {};
    return storage.open_trusted_folder(relative, mode, ec, problem);
}

vyro::kit::directory find_depot_folder(const vyro::kit::directory& storage, const std::string& build_id,
                                       const std::string& depot_name, std::error_code& ec, std::string* problem)
{
    if (!is_single_component(build_id) || !is_single_component(depot_name)) {
        ec = std::error_code(EINVAL, std::generic_category());
        return {};
    }
    return storage.find_trusted_folder(s_foldername_depots + "/" + build_id + "/" + depot_name, ec, problem);
}

}  // namespace vyro::pipeline
