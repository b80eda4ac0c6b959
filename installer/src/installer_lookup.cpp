#include "vyro/installer/installer_lookup.hpp"

#include <cerrno>

#include "bounded_read.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::installer {

namespace {

constexpr std::size_t manifest_size_limit = 16u << 20;

template <typename record_t>
vyro::protocol::manifest::Manifest load_listed_manifest(const record_t& record)
{
    if (record.state() != vyro::protocol::updates::Depot::PRESENT)
        return {};
    for (const auto& file : record.files())
        if (file == s_manifest_name)
            return load_manifest(boost::filesystem::path(record.local_folder()) / s_manifest_name);
    return {};
}

}  // namespace

const std::string s_manifest_name = "manifest.json";

bool find_installer(const vyro::protocol::updates::Depository& depository, vyro::kit::child_process* child)
{
    for (const auto& depot : depository.depots()) {
        if (depot.state() != vyro::protocol::updates::Depot::PRESENT)
            continue;
        VYRO_LOG_INFO("installer", "  checking if depot %s has an installer...\n", depot.name().c_str());
        const auto manifest = load_manifest(depot);
        if (!manifest.has_installer())
            continue;
        VYRO_LOG_INFO("installer", "%s", "  found an installer section...\n");
        const vyro::protocol::installer::Installer plan = manifest.installer();
        if (!plan.has_installer())
            continue;
        const auto executable = format_path(plan.installer().executable(), depot.local_folder(), {});
        vyro::kit::child_process found(executable.string());
        for (const auto& argument : child->arguments())
            found.add_argument(argument);
        for (const auto& argument : plan.installer().arguments())
            found.add_argument(argument);
        *child = found;
        return true;
    }
    VYRO_LOG_INFO("installer", "%s", "  unable to find an installer for the depository!\n");
    return false;
}

vyro::protocol::manifest::Manifest load_manifest(const boost::filesystem::path& file)
{
    vyro::protocol::manifest::Manifest manifest;
    std::string text;
    std::error_code ec;
    if (!detail::read_bounded(file.string(), manifest_size_limit, text, ec)) {
        if (ec.value() == ENOENT)
            VYRO_LOG_ERROR("installer", "manifest file does not exist: %s\n", file.string().c_str());
        else
            VYRO_LOG_WARNING("installer", "cannot read manifest %s: %s\n", file.string().c_str(), ec.message().c_str());
        return manifest;
    }
    if (!text.empty()) {
        VYRO_LOG_DEBUG("installer", "contents: %s\n", text.c_str());
        if (!vyro::util::protobuf::proto_from_json_string(text, &manifest, true, false))
            manifest.Clear();
    }
    if (vyro::kit::logger_manager::instance().level() >= vyro::kit::log_debug)
        VYRO_LOG_DEBUG("installer", "loaded manifest:\n%s\n",
                       vyro::util::protobuf::to_string(manifest, true, true).c_str());
    return manifest;
}

vyro::protocol::manifest::Manifest load_manifest(const vyro::protocol::updates::Depot& depot)
{
    return load_listed_manifest(depot);
}

vyro::protocol::manifest::Manifest load_manifest(const vyro::protocol::updates::Depot_Info& info)
{
    return load_listed_manifest(info);
}

boost::filesystem::path format_path(const boost::filesystem::path& path_template,
                                    const boost::filesystem::path& depot_folder, const tag_dictionary& tags)
{
    auto dictionary = vyro::configuration::paths::configuration_dictionary();
    dictionary.emplace("{depot}", depot_folder.string());
    for (const auto& [tag, value] : tags)
        dictionary[tag] = value;
    const std::string text = vyro::configuration::paths::format_template(path_template.string(), dictionary);
    return boost::filesystem::path(text).make_preferred();
}

vyro::protocol::installer::CommandLine format_command_line(const vyro::protocol::installer::CommandLine& command,
                                                           const std::string& depot_folder)
{
    vyro::protocol::installer::CommandLine formatted;
    formatted.set_executable(format_path(command.executable(), depot_folder, {}).string());
    for (const auto& argument : command.arguments())
        formatted.add_arguments(format_path(argument, depot_folder, {}).string());
    return formatted;
}

vyro::protocol::installer::DriverPackage format_driver_package(const vyro::protocol::installer::DriverPackage& package,
                                                               const std::string& depot_folder)
{
    vyro::protocol::installer::DriverPackage formatted = package;
    for (auto& driver : *formatted.mutable_drivers())
        driver.set_source(format_path(driver.source(), depot_folder, {}).string());
    return formatted;
}

}  // namespace vyro::installer
