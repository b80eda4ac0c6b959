#include "vyro/tools/publisher/publisher.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>

#include "file_io.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/tools/publisher/capsule_writer.hpp"
#include "vyro/tools/publisher/delta_encoder.hpp"
#include "vyro/tools/publisher/gcm_encryptor.hpp"
#include "vyro/tools/publisher/signer.hpp"
#include "vyro/tools/publisher/xz_compressor.hpp"
#include "vyro/util/platform_osx.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::tools::publisher {

namespace fs = boost::filesystem;

namespace {

constexpr char undisclosed_key[] = "undisclosed";

std::string check_base_url(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    const bool http = url.rfind("http://", 0) == 0;
    const bool https = url.rfind("https://", 0) == 0;
    const std::size_t host_start = http ? 7 : 8;
    if ((!http && !https) || url.size() <= host_start || url[host_start] == '/')
        throw publish_error("Base URL '" + url + "' must be http:// or https:// followed by a host");
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '\\')
            throw publish_error("Base URL '" + url + "' may hold only printable ASCII without spaces, '?' or '#'");
    return url;
}

std::string check_build_id(std::int64_t id, const std::string& what)
{
    if (id < 0 || id > INT_MAX)
        throw publish_error(what + " " + std::to_string(id) + " is outside 0 to " + std::to_string(INT_MAX));
    return std::to_string(id);
}

// The depot folders of the input, sorted by name.
std::vector<std::string> list_depots(const fs::path& input)
{
    boost::system::error_code ec;
    if (!fs::is_directory(fs::status(input, ec)))
        throw publish_error("Input folder '" + input.string() + "' does not exist or is not a folder");
    std::vector<std::string> names;
    for (fs::directory_iterator it(input, ec), end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        check_depot_name(name);
        if (!fs::is_directory(fs::symlink_status(it->path(), ec)))
            throw publish_error("'" + it->path().string() + "' is not a depot folder (a real folder, not a link)");
        names.push_back(name);
    }
    if (ec)
        throw publish_error("Cannot list input folder '" + input.string() + "': " + ec.message());
    std::sort(names.begin(), names.end());

    // One depot's served forms must not be another depot's file.
    const std::set<std::string> all(names.begin(), names.end());
    for (const auto& name : names) {
        std::string base;
        for (const char* suffix : {".xz", ".sig"}) {
            const std::size_t n = std::strlen(suffix);
            if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
                base = name.substr(0, name.size() - n);
        }
        const std::size_t delta = name.find(".delta-");
        if (base.empty() && delta != std::string::npos)
            base = name.substr(0, delta);
        if (!base.empty() && all.count(base) != 0)
            throw publish_error("Depot names '" + base + "' and '" + name + "' collide: '" + name +
                                "' is a file name of depot '" + base + "'");
    }
    return names;
}

struct archived_depot {
    std::string mac;
    fs::path capsule;
};

// The depots of an archived build, by name.
std::map<std::string, archived_depot> read_archived_build(const fs::path& archive, const std::string& build_id)
{
    const fs::path folder = archive / build_id;
    boost::system::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        throw publish_error("Build " + build_id + " is not in the archive '" + archive.string() + "'");
    nlohmann::json details;
    try {
        details = nlohmann::json::parse(read_file(folder / "details.json"));
    } catch (const nlohmann::json::exception& e) {
        throw publish_error("Archived details of build " + build_id + " are not JSON: " + e.what());
    }
    std::map<std::string, archived_depot> depots;
    try {
        for (const auto& depot : details.at("depots")) {
            const std::string name = depot.at("name").get<std::string>();
            check_depot_name(name);
            archived_depot entry{depot.at("mac").get<std::string>(), folder / "capsules" / name};
            depots.emplace(name, std::move(entry));
        }
    } catch (const nlohmann::json::exception& e) {
        throw publish_error("Archived details of build " + build_id + " are not valid: " + e.what());
    }
    return depots;
}

// Removes a folder this run created, unless it was handed over.
class owned_folder {
public:
    owned_folder() = default;
    explicit owned_folder(fs::path path) : m_path(std::move(path)) {}
    ~owned_folder()
    {
        if (!m_path.empty()) {
            boost::system::error_code ec;
            fs::remove_all(m_path, ec);
        }
    }
    owned_folder(const owned_folder&) = delete;
    owned_folder& operator=(const owned_folder&) = delete;
    owned_folder& operator=(owned_folder&& other) noexcept
    {
        std::swap(m_path, other.m_path);
        return *this;
    }
    const fs::path& path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    fs::path m_path;
};

// Renames `from` to `to` unless `to` exists.
void rename_new(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw publish_error("Cannot move '" + from.string() + "' to '" + to.string() + "': " + std::strerror(errno));
}

void make_folder(const fs::path& folder)
{
    boost::system::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(fs::status(folder, ec)))
        throw publish_error("Cannot create folder '" + folder.string() + "'");
}

}  // namespace

std::string channel_path(const std::string& application, const std::string& platform, const std::string& channel)
{
    return "pipeline/v1/update/" + application + "/" + platform + "/" + channel;
}

publish_result publish(const publish_options& options)
{
    // Everything is checked before anything is written.
    const std::string base_url = check_base_url(options.base_url);
    const std::string build_id = check_build_id(options.build_id, "Build id");
    if (options.version.empty() || !is_valid_utf8(options.version))
        throw publish_error("Version must be a non-empty UTF-8 text");
    if (!is_valid_utf8(options.branch))
        throw publish_error("Branch must be a UTF-8 text");
    std::vector<std::string> channels = options.channels;
    if (channels.empty())
        channels.push_back(configuration::servers::pipeline_default_channel());
    for (const auto& channel : channels)
        check_url_segment("Channel", channel);
    const std::string application =
        options.application.empty() ? configuration::servers::pipeline_application() : options.application;
    const std::string platform = options.platform.empty() ? util::platform::shortname() : options.platform;
    check_url_segment("Application", application);
    check_url_segment("Platform", platform);
    if (options.iv_seed.empty())
        throw publish_error("IV seed is empty");
    if (options.output.empty())
        throw publish_error("No output folder given");

    const std::vector<std::string> names = list_depots(options.input);
    const std::set<std::string> known(names.begin(), names.end());
    for (const auto& [name, settings] : options.depots) {
        if (known.count(name) == 0)
            throw publish_error("No depot folder '" + name + "' in '" + options.input.string() + "'");
        for (const auto& dependency : settings.depends_on) {
            if (known.count(dependency) == 0)
                throw publish_error("Depot '" + name + "' depends on '" + dependency + "', which is not a depot");
            if (dependency == name)
                throw publish_error("Depot '" + name + "' depends on itself");
        }
    }

    std::vector<std::unique_ptr<depot_signer>> signers;
    for (const auto& key : options.signing_keys)
        signers.push_back(std::make_unique<depot_signer>(key));

    if (!options.delta_from.empty() && options.archive.empty())
        throw publish_error("Deltas need the archive of earlier builds (--archive)");
    std::vector<std::map<std::string, archived_depot>> old_builds;
    for (const auto id : options.delta_from) {
        const std::string old_id = check_build_id(id, "Delta build id");
        if (old_id == build_id)
            throw publish_error("Cannot make deltas of build " + build_id + " against itself");
        old_builds.push_back(read_archived_build(options.archive, old_id));
    }
    fs::path xdelta3 = options.xdelta3;
    if (!old_builds.empty() && xdelta3.empty())
        xdelta3 = find_xdelta3();

    boost::system::error_code ec;
    const fs::path depots_folder = options.output / "depots";
    const fs::path build_folder = depots_folder / build_id;
    if (fs::exists(fs::symlink_status(build_folder, ec)))
        throw publish_error("Build " + build_id + " is already published in '" + build_folder.string() + "'");
    if (!options.archive.empty() && fs::exists(fs::symlink_status(options.archive / build_id, ec)))
        throw publish_error("Build " + build_id + " is already in the archive '" + options.archive.string() + "'");

    // Private working folders.
    const fs::path work_root = options.work_folder.empty() ? fs::temp_directory_path() : options.work_folder;
    owned_folder work(make_temp_folder(work_root, "vyro_publisher-"));
    make_folder(depots_folder);
    owned_folder staging(make_temp_folder(depots_folder, "." + build_id + ".staging-"));
    owned_folder archive_staging;
    if (!options.archive.empty()) {
        make_folder(options.archive);
        archive_staging = owned_folder(make_temp_folder(options.archive, "." + build_id + ".staging-"));
        make_folder(archive_staging.path() / "capsules");
    }

    publish_result result;
    nlohmann::json served_depots = nlohmann::json::array();
    nlohmann::json archived_depots = nlohmann::json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const auto found = options.depots.find(name);
        const depot_settings settings = found == options.depots.end() ? depot_settings{} : found->second;
        const fs::path stem = work.path() / std::to_string(i);
        const fs::path capsule = stem.string() + ".capsule";
        write_capsule(options.input / name, capsule);

        published_depot depot;
        depot.name = name;
        depot.url = base_url + "/depots/" + build_id + "/" + url_escape(name);
        depot.mac = sha256_file(capsule);
        depot.size = fs::file_size(capsule);
        depot.undisclosed = settings.undisclosed;
        const bool encrypted = options.encrypt_all || settings.encrypt || settings.undisclosed;
        std::string key;
        std::string iv;
        if (encrypted) {
            key = random_bytes(16);
            iv = random_bytes(12);
            depot.key_hex = util::string_helper::to_hex_string(key, false);
            depot.iv_hex = util::string_helper::to_hex_string(iv, false);
            depot.cipher_suite = cipher_suite_aes128_gcm;
        } else {
            depot.cipher_suite = cipher_suite_none;
        }
        const auto serve = [&](const fs::path& from, const std::string& file_name) {
            if (encrypted)
                encrypt_depot_file(from, staging.path() / file_name, key, iv);
            else
                copy_file(from, staging.path() / file_name, 0644);
        };

        serve(capsule, name);
        const fs::path xz = stem.string() + ".xz";
        compress_xz(capsule, xz);
        serve(xz, name + ".xz");
        for (std::size_t k = 0; k < old_builds.size(); ++k) {
            const auto old = old_builds[k].find(name);
            if (old == old_builds[k].end())
                continue;
            const std::string& old_mac = old->second.mac;
            if (std::find(depot.delta_from_macs.begin(), depot.delta_from_macs.end(), old_mac) !=
                depot.delta_from_macs.end())
                continue;
            if (sha256_file(old->second.capsule) != old_mac)
                throw publish_error("Archived capsule '" + old->second.capsule.string() +
                                    "' does not match its digest " + old_mac);
            const fs::path delta = stem.string() + ".delta-" + std::to_string(k);
            encode_capsule_delta(xdelta3, old->second.capsule, capsule, delta);
            serve(delta, name + ".delta-" + old_mac);
            depot.delta_from_macs.push_back(old_mac);
        }
        if (!signers.empty()) {
            std::vector<std::string> signatures;
            for (const auto& signer : signers)
                signatures.push_back(signer->sign_file(capsule));
            write_new_file(staging.path() / (name + ".sig"), signature_document(signatures), 0644);
            depot.signed_ = true;
        }
        if (!archive_staging.path().empty())
            copy_file(capsule, archive_staging.path() / "capsules" / name, 0600);

        nlohmann::json entry = {{"name", depot.name},
                                {"url", depot.url},
                                {"size", depot.size},
                                {"cipherSuite", depot.cipher_suite},
                                {"mac", depot.mac},
                                {"required", settings.required},
                                {"dependsOn", settings.depends_on}};
        if (encrypted) {
            entry["iv"] = depot.iv_hex;
            entry["key"] = depot.key_hex;
        }
        archived_depots.push_back(entry);
        if (settings.undisclosed)
            entry["key"] = undisclosed_key;
        served_depots.push_back(std::move(entry));
        result.depots.push_back(std::move(depot));
        // Temporary forms go as soon as the depot is served.
        boost::system::error_code ignored;
        fs::remove(xz, ignored);
        fs::remove(capsule, ignored);
        for (std::size_t k = 0; k < old_builds.size(); ++k)
            fs::remove(stem.string() + ".delta-" + std::to_string(k), ignored);
    }

    const auto details_of = [&](nlohmann::json depots) {
        return nlohmann::json{{"version", options.version},
                              {"buildId", options.build_id},
                              {"branch", options.branch},
                              {"depots", std::move(depots)}}
                   .dump(2) +
               "\n";
    };
    result.details_json = details_of(served_depots);
    result.update_json = nlohmann::json{{"buildId", options.build_id}, {"version", options.version}}.dump(2) + "\n";

    for (const auto& channel : channels) {
        const fs::path folder = options.output / channel_path(application, platform, channel);
        make_folder(folder);
        result.channel_folders.push_back(folder);
    }

    // Publish: the build's files, the archive entry, then the channel.
    if (::chmod(staging.path().c_str(), 0755) != 0)
        throw publish_error("Cannot set the mode of '" + staging.path().string() + "': " + std::strerror(errno));
    rename_new(staging.path(), build_folder);
    staging.release();
    owned_folder published(build_folder);
    if (!archive_staging.path().empty()) {
        write_new_file(archive_staging.path() / "details.json", details_of(archived_depots), 0600);
        rename_new(archive_staging.path(), options.archive / build_id);
        archive_staging.release();
    }

    const std::string update_document = options.password
                                            ? encrypt_document(result.update_json, *options.password, options.iv_seed)
                                            : result.update_json;
    const std::string details_document = options.password
                                             ? encrypt_document(result.details_json, *options.password, options.iv_seed)
                                             : result.details_json;
    published.release();
    for (const auto& folder : result.channel_folders) {
        replace_file(folder / "details.json", details_document);
        replace_file(folder / "update.json", update_document);
    }
    result.build_folder = build_folder;
    return result;
}

}  // namespace vyro::tools::publisher
