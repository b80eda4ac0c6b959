#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vyro/installer/installer.hpp"
#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::installer {

namespace {

constexpr std::size_t record_size_limit = 64u << 20;
constexpr int record_depth_limit = 64;

// The record file's text. The record names the program the next install
// runs as root, so it is read only from a trusted folder (reached from the
// folder above it without following a link; kit::directory::
// find_trusted_folder) and only when its open descriptor shows a trusted
// file (kit::is_trusted_file). False with a reason when it is present but
// cannot be used; true with the empty text when it is missing.
bool read_record_file(const boost::filesystem::path& file, std::string& text, std::string& reason)
{
    std::error_code ec;
    const boost::filesystem::path folder_path = file.parent_path();
    const auto above = vyro::kit::directory::open(folder_path.parent_path().string(), ec);
    std::string problem;
    const auto folder =
        above ? above.find_trusted_folder(folder_path.filename().string(), ec, &problem) : vyro::kit::directory();
    if (!folder) {
        if (ec.value() == ENOENT)
            return true;
        reason = problem.empty() ? "cannot open its folder: " + ec.message() : problem;
        return false;
    }
    const std::string name = file.filename().string();
    vyro::kit::unique_fd fd = folder.open_for_read(name, ec);
    if (!fd) {
        if (ec.value() == ENOENT)
            return true;
        reason = ec.value() == ELOOP ? std::string("a symbolic link") : ec.message();
        return false;
    }
    std::string why;
    if (!vyro::kit::is_trusted_file(fd.get(), &why)) {
        reason = "not a trusted file: " + why;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const std::size_t got = vyro::kit::read_full(fd.get(), buffer, sizeof buffer, ec);
        if (ec) {
            reason = ec.message();
            return false;
        }
        if (text.size() + got > record_size_limit) {
            reason = "larger than " + std::to_string(record_size_limit) + " bytes";
            return false;
        }
        text.append(buffer, got);
        if (got < sizeof buffer)
            return true;
    }
}

}  // namespace

vyro::protocol::installer::Installation installer::load_installation(const boost::filesystem::path& file)
{
    vyro::protocol::installer::Installation installation;
    VYRO_LOG_DEV("installer", "loading installation from '%s'\n", file.string().c_str());
    std::string text;
    std::string reason;
    if (!read_record_file(file, text, reason)) {
        VYRO_LOG_WARNING("installer", "Ignoring installation record '%s': %s\n", file.string().c_str(), reason.c_str());
        return installation;
    }
    if (text.empty())
        return installation;
    try {
        const auto depth_check = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > record_depth_limit)
                throw std::runtime_error("nested deeper than " + std::to_string(record_depth_limit) + " levels");
            return true;
        };
        const auto parsed = nlohmann::json::parse(text, depth_check);
        if (!vyro::util::protobuf::proto_from_json_string(parsed.dump(), &installation, true, false))
            installation.Clear();
        if (vyro::kit::logger_manager::instance().level() >= vyro::kit::log_debug)
            VYRO_LOG_DEBUG("installer", "loaded installation:\n%s\n",
                           vyro::util::protobuf::to_string(installation, true, true).c_str());
    } catch (const std::exception& e) {
        installation.Clear();
        VYRO_LOG_WARNING("installer", "Failed to read installation record '%s': %s\n", file.string().c_str(), e.what());
    }
    return installation;
}

void installer::save_installation(const vyro::protocol::installer::Installation& installation,
                                  const boost::filesystem::path& file)
{
    VYRO_LOG_DEV("installer", "writing installation to '%s'\n", file.string().c_str());
    const std::string text = vyro::util::protobuf::to_json(installation, true).dump(2);
    std::error_code ec;
    std::string problem;
    // The storage folder only ever by its own rules (it may be a user's,
    // which root never puts aside); a record kept elsewhere by its path.
    const auto folder = file.parent_path() == vyro::paths::storage_folder_path()
                            ? vyro::paths::open_storage_folder(ec, &problem)
                            : vyro::kit::directory::open_trusted(file.parent_path().string(),
                                                                 vyro::paths::readable_folder_mode, ec, &problem);
    const std::string name = file.filename().string();
    if (folder) {
        // A folder at the record's name would fail every save: root moves
        // it out of the way (the kit logs where to).
        const auto info = folder.info(name, ec);
        if (!ec && info.kind == vyro::kit::entry_info::kind_t::folder && vyro::kit::effective_user_id() == 0)
            folder.rename_aside(name, ec);
        vyro::kit::atomic_file out;
        if (out.open(folder, name, 0644, ec) && out.write(text.data(), text.size(), ec) && out.commit(ec))
            return;
    }
    VYRO_LOG_ERROR("installer", "Failed to write installation record '%s': %s\n", file.string().c_str(),
                   problem.empty() ? ec.message().c_str() : problem.c_str());
}

}  // namespace vyro::installer
