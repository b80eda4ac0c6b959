/*
 * Publishes a build: each folder inside the input becomes a depot, packed into a capsule and
 * served plain or encrypted, with an xz form, deltas against archived builds and signatures.
 * Control runs in a fixed order: the options are checked into a plan, private staging folders are
 * made, depots are served into them one at a time, and finally renames put the build and its
 * archive entry in place before the channel documents change. The plan stays constant after the
 * checks, while the depot lists and the result grow per depot. Guard objects remove staged folders
 * when a step throws.
 */
#include "vyro/tools/publisher/publisher.hpp"

#include "vyro/kit/names.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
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

// Text the served details show as the key of an undisclosed depot. The archived entry and the
// published_depot given back to the caller keep the real hex key.
constexpr char undisclosed_key[] = "undisclosed";

// Returns the URL without trailing slashes, because serve_depot appends "/depots/..." to it.
std::string check_base_url(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    const bool http = url.rfind("http://", 0) == 0;
    const bool https = url.rfind("https://", 0) == 0;
    const std::size_t host_start = http ? 7 : 8;
    if ((!http && !https) || url.size() <= host_start || url[host_start] == '/')
        throw publish_error("Base URL '" + url + "' must be http:// or https:// followed by a host");
    // Bytes 0x21 to 0x7e pass, except the four listed. A '?' or '#' would turn the path appended
    // later into a query or a fragment.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '\\')
            throw publish_error("Base URL '" + url + "' may hold only printable ASCII without spaces, '?' or '#'");
    return url;
}

// The id arrives as 64 bits so that a value above INT_MAX is seen and refused instead of wrapping.
// The decimal text returned serves as folder name and URL segment, hence no minus sign.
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
    // status follows links, so the input folder itself may be a link; the depots inside it may
    // not.
    if (!fs::is_directory(fs::status(input, ec)))
        throw publish_error("Input folder '" + input.string() + "' does not exist or is not a folder");
    std::vector<std::string> names;
    // A failure to open or to advance turns the iterator into the end iterator and leaves the
    // error in ec, so the loop stops and the check after it reports the failure.
    for (fs::directory_iterator it(input, ec), end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        check_depot_name(name);
        // symlink_status does not follow links, so a link to a folder is refused just like a plain
        // file. One stray file in the input stops the whole run.
        if (!fs::is_directory(fs::symlink_status(it->path(), ec)))
            throw publish_error("'" + it->path().string() + "' is not a depot folder (a real folder, not a link)");
        names.push_back(name);
    }
    if (ec)
        throw publish_error("Cannot list input folder '" + input.string() + "': " + ec.message());
    // Directory order depends on the file system; sorting gives the depots a stable index and the
    // details a stable order.
    std::sort(names.begin(), names.end());

    // One depot's served forms must not be another depot's file.
    const std::set<std::string> all(names.begin(), names.end());
    // Example: "core" and "core.xz" together are refused, since the xz form of "core" is served
    // under the name "core.xz". A depot "core.xz" without a depot "core" passes.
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
    // Digest of the archived capsule, in the text form sha256_file returns; serve_deltas compares
    // the two as strings.
    std::string mac;
    fs::path capsule;
};

// The depots of an archived build, by name.
std::map<std::string, archived_depot> read_archived_build(const fs::path& archive, const std::string& build_id)
{
    const fs::path folder = archive / build_id;
    boost::system::error_code ec;
    // A link in place of the build's folder counts as not archived.
    if (!fs::is_directory(fs::symlink_status(folder, ec)))
        throw publish_error("Build " + build_id + " is not in the archive '" + archive.string() + "'");
    nlohmann::json details;
    try {
        // Only JSON errors are translated here; an error from read_file passes through unchanged.
        details = nlohmann::json::parse(read_file(folder / "details.json"));
    } catch (const nlohmann::json::exception& e) {
        throw publish_error("Archived details of build " + build_id + " are not JSON: " + e.what());
    }
    std::map<std::string, archived_depot> depots;
    try {
        // at throws on a missing key and get on a wrong type. Both are nlohmann exceptions, so the
        // catch below turns malformed details into one publish_error.
        for (const auto& depot : details.at("depots")) {
            const std::string name = depot.at("name").get<std::string>();
            // The name becomes part of a file path on the next line, so it is checked first.
            check_depot_name(name);
            archived_depot entry{depot.at("mac").get<std::string>(), folder / "capsules" / name};
            // emplace keeps the first entry when a name occurs twice.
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
    // Owns nothing, so the destructor has nothing to remove; work_folders relies on this for a run
    // without an archive.
    owned_folder() = default;
    explicit owned_folder(fs::path path) : m_path(std::move(path)) {}
    ~owned_folder()
    {
        if (!m_path.empty()) {
            boost::system::error_code ec;
            // The error_code form reports a failed removal without throwing, which matters because
            // this destructor also runs while another exception unwinds.
            fs::remove_all(m_path, ec);
        }
    }
    // Two copies would both remove the same folder, so ownership can only move.
    owned_folder(const owned_folder&) = delete;
    owned_folder& operator=(const owned_folder&) = delete;
    // A moved-from path is not guaranteed to be empty, so it is cleared explicitly; otherwise the
    // source could remove the folder it gave away.
    owned_folder(owned_folder&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    owned_folder& operator=(owned_folder&& other) noexcept
    {
        // The swap hands the previous folder to other, whose destructor removes it. With a
        // temporary on the right that happens at the end of the statement.
        std::swap(m_path, other.m_path);
        return *this;
    }
    const fs::path& path() const { return m_path; }
    // Call this once the folder has been renamed or must stay; the destructor then leaves the disk
    // alone.
    void release() { m_path.clear(); }

private:
    fs::path m_path;
};

// Renames `from` to `to` unless `to` exists.
void rename_new(const fs::path& from, const fs::path& to)
{
    // RENAME_NOREPLACE makes the existence check and the move one atomic step, while a plain
    // rename would replace an empty folder at the target. A rename cannot cross file systems, so
    // callers stage next to the target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw publish_error("Cannot move '" + from.string() + "' to '" + to.string() + "': " + std::strerror(errno));
}

void make_folder(const fs::path& folder)
{
    boost::system::error_code ec;
    // An existing folder is no error here; the status check catches a path that exists as
    // something else.
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(fs::status(folder, ec)))
        throw publish_error("Cannot create folder '" + folder.string() + "'");
}

// What the checks of the options found, for the steps that write.
struct publish_plan {
    // Without trailing slashes.
    std::string base_url;
    // Decimal text from 0 to INT_MAX.
    std::string build_id;
    std::vector<std::string> channels;
    std::string application;
    std::string platform;
    std::vector<std::string> depot_names;  // sorted
    // One per signing key, in the order of the options, which is also the order of the signatures
    // in a .sig file.
    std::vector<std::unique_ptr<depot_signer>> signers;
    std::vector<std::map<std::string, archived_depot>> old_builds;  // one per delta_from
    // May be empty when no deltas are asked for.
    fs::path xdelta3;
    fs::path depots_folder;  // output/depots
    fs::path build_folder;   // output/depots/<build id>
};

// Step 1: everything is checked before anything is written.
publish_plan check_options(const publish_options& options)
{
    publish_plan plan;
    plan.base_url = check_base_url(options.base_url);
    plan.build_id = check_build_id(options.build_id, "Build id");
    // Version and branch end up in JSON documents, and nlohmann's dump throws on text that is not
    // UTF-8. Checking here fails before any work is done.
    if (options.version.empty() || !vyro::kit::is_valid_utf8(options.version))
        throw publish_error("Version must be a non-empty UTF-8 text");
    if (!vyro::kit::is_valid_utf8(options.branch))
        throw publish_error("Branch must be a UTF-8 text");
    plan.channels = options.channels;
    // Without a channel in the options the build goes to the configured default channel.
    if (plan.channels.empty())
        plan.channels.push_back(configuration::servers::pipeline_default_channel());
    // Channel, application and platform each become one folder name in channel_path.
    for (const auto& channel : plan.channels)
        check_url_segment("Channel", channel);
    plan.application =
        options.application.empty() ? configuration::servers::pipeline_application() : options.application;
    plan.platform = options.platform.empty() ? util::platform::shortname() : options.platform;
    check_url_segment("Application", plan.application);
    check_url_segment("Platform", plan.platform);
    // Required even without a password, although only encrypt_document uses it.
    if (options.iv_seed.empty())
        throw publish_error("IV seed is empty");
    if (options.output.empty())
        throw publish_error("No output folder given");

    plan.depot_names = list_depots(options.input);
    const std::set<std::string> known(plan.depot_names.begin(), plan.depot_names.end());
    // Settings for an unknown depot are an error, so a misspelt name cannot silently lose its
    // encryption or dependencies.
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

    // Loading the keys now lets an unreadable or non-RSA key stop the run before any folder is
    // made.
    for (const auto& key : options.signing_keys)
        plan.signers.push_back(std::make_unique<depot_signer>(key));

    if (!options.delta_from.empty() && options.archive.empty())
        throw publish_error("Deltas need the archive of earlier builds (--archive)");
    for (const auto id : options.delta_from) {
        const std::string old_id = check_build_id(id, "Delta build id");
        if (old_id == plan.build_id)
            throw publish_error("Cannot make deltas of build " + plan.build_id + " against itself");
        // Position k in old_builds matches position k in delta_from and numbers the temporary
        // delta files.
        plan.old_builds.push_back(read_archived_build(options.archive, old_id));
    }
    plan.xdelta3 = options.xdelta3;
    // The search for the tool runs only when deltas are wanted and no path was given.
    if (!plan.old_builds.empty() && plan.xdelta3.empty())
        plan.xdelta3 = find_xdelta3();

    boost::system::error_code ec;
    plan.depots_folder = options.output / "depots";
    plan.build_folder = plan.depots_folder / plan.build_id;
    // symlink_status also finds a dangling link. This early test saves the work of a doomed run;
    // rename_new repeats it atomically at the moment of the move.
    if (fs::exists(fs::symlink_status(plan.build_folder, ec)))
        throw publish_error("Build " + plan.build_id + " is already published in '" + plan.build_folder.string() + "'");
    if (!options.archive.empty() && fs::exists(fs::symlink_status(options.archive / plan.build_id, ec)))
        throw publish_error("Build " + plan.build_id + " is already in the archive '" + options.archive.string() + "'");
    return plan;
}

// The private folders a publication is prepared in; each is removed again
// unless it was handed over.
struct work_folders {
    owned_folder work;             // capsules, xz forms and deltas, one depot at a time
    owned_folder staging;          // becomes output/depots/<build id>
    owned_folder archive_staging;  // becomes archive/<build id>; empty without an archive
};

// Step 2: the private working folders.
work_folders make_work_folders(const publish_options& options, const publish_plan& plan)
{
    // If a later step here throws, the guards already filled remove their folders.
    work_folders folders;
    const fs::path work_root = options.work_folder.empty() ? fs::temp_directory_path() : options.work_folder;
    // This folder may sit on another file system, since its files are copied, encrypted or
    // compressed into staging and never renamed there.
    folders.work = owned_folder(make_temp_folder(work_root, "vyro_publisher-"));
    make_folder(plan.depots_folder);
    // Staging sits beside the final folder so that the rename stays on one file system. The
    // leading dot keeps its name apart from any build id, which is all digits.
    folders.staging = owned_folder(make_temp_folder(plan.depots_folder, "." + plan.build_id + ".staging-"));
    if (!options.archive.empty()) {
        make_folder(options.archive);
        folders.archive_staging = owned_folder(make_temp_folder(options.archive, "." + plan.build_id + ".staging-"));
        // read_archived_build looks for the capsules of an earlier build under this name.
        make_folder(folders.archive_staging.path() / "capsules");
    }
    return folders;
}

// The depot lists of the details: as served (an undisclosed depot's key
// hidden) and as archived (every key).
struct depot_lists {
    // Starting as an array makes a build without depots print [] instead of null.
    nlohmann::json served = nlohmann::json::array();
    nlohmann::json archived = nlohmann::json::array();
};

// A delta of `capsule` against each archived build's capsule of the depot
// `name` (one per distinct digest), each checked against its digest first.
void serve_deltas(const publish_plan& plan, const std::string& name, const fs::path& capsule, const fs::path& stem,
                  const std::function<void(const fs::path&, const std::string&)>& serve, published_depot& depot)
{
    for (std::size_t k = 0; k < plan.old_builds.size(); ++k) {
        const auto old = plan.old_builds[k].find(name);
        // A depot that is new since that build has no delta against it.
        if (old == plan.old_builds[k].end())
            continue;
        const std::string& old_mac = old->second.mac;
        // The served name holds only the old digest, so a second delta against an equal capsule
        // would hit the same file. With old digests m1, m1, m2 only k = 0 and k = 2 produce one.
        if (std::find(depot.delta_from_macs.begin(), depot.delta_from_macs.end(), old_mac) !=
            depot.delta_from_macs.end())
            continue;
        // A delta only fits the exact bytes it was made from, so a damaged archived capsule must
        // not become its source.
        if (sha256_file(old->second.capsule) != old_mac)
            throw publish_error("Archived capsule '" + old->second.capsule.string() + "' does not match its digest " +
                                old_mac);
        const fs::path delta = stem.string() + ".delta-" + std::to_string(k);
        encode_capsule_delta(plan.xdelta3, old->second.capsule, capsule, delta);
        // The working file is numbered by k, but the served one carries the digest of the old
        // capsule, so the matching delta can be picked by that digest alone.
        serve(delta, name + ".delta-" + old_mac);
        depot.delta_from_macs.push_back(old_mac);
    }
}

// The depot's entry in the details, with its key (the archived form keeps
// it even for an undisclosed depot).
nlohmann::json details_entry(const published_depot& depot, const depot_settings& settings, bool encrypted)
{
    nlohmann::json entry = {{"name", depot.name},
                            {"url", depot.url},
                            {"size", depot.size},
                            {"cipherSuite", depot.cipher_suite},
                            {"mac", depot.mac},
                            {"required", settings.required},
                            {"dependsOn", settings.depends_on}};
    // A plain depot has neither field.
    if (encrypted) {
        entry["iv"] = depot.iv_hex;
        entry["key"] = depot.key_hex;
    }
    return entry;
}

// Step 3, once per depot: its capsule and every served form (xz, deltas
// against archived builds, signatures) in the staging folder, encrypted
// when asked; its archived capsule; its entries in the details.
published_depot serve_depot(const publish_options& options, const publish_plan& plan, const work_folders& folders,
                            std::size_t index, depot_lists& lists)
{
    const std::string& name = plan.depot_names[index];
    const auto found = options.depots.find(name);
    // A depot without settings gets the defaults; a folder in the input is enough to be published.
    const depot_settings settings = found == options.depots.end() ? depot_settings{} : found->second;
    // Working files are named by index: the third depot uses "2.capsule", "2.xz" and "2.delta-0".
    const fs::path stem = folders.work.path() / std::to_string(index);
    const fs::path capsule = stem.string() + ".capsule";
    write_capsule(options.input / name, capsule);

    published_depot depot;
    depot.name = name;
    // The name is escaped only in the URL; the file in staging keeps the raw name.
    depot.url = plan.base_url + "/depots/" + plan.build_id + "/" + url_escape(name);
    // Digest and size describe the plain capsule, even when the served file is encrypted.
    depot.mac = sha256_file(capsule);
    depot.size = fs::file_size(capsule);
    depot.undisclosed = settings.undisclosed;
    // An undisclosed depot is encrypted even if its encrypt setting is off, since withholding the
    // key means nothing for a plain file.
    const bool encrypted = options.encrypt_all || settings.encrypt || settings.undisclosed;
    std::string key;
    std::string iv;
    if (encrypted) {
        // 16 bytes are an AES-128 key and 12 bytes the usual GCM IV length, matching the cipher
        // suite set below.
        key = random_bytes(16);
        iv = random_bytes(12);
        depot.key_hex = util::string_helper::to_hex_string(key, false);
        depot.iv_hex = util::string_helper::to_hex_string(iv, false);
        depot.cipher_suite = cipher_suite_aes128_gcm;
    } else {
        depot.cipher_suite = cipher_suite_none;
    }
    const fs::path& staging = folders.staging.path();
    // Captures staging, key and iv by reference, so it must not outlive this call; serve_deltas
    // only uses it while running.
    const auto serve = [&](const fs::path& from, const std::string& file_name) {
        if (encrypted)
            encrypt_depot_file(from, staging / file_name, key, iv);
        else
            copy_file(from, staging / file_name, 0644);
    };

    serve(capsule, name);
    const fs::path xz = stem.string() + ".xz";
    // Compression works on the plain capsule, because encrypted bytes hardly compress.
    compress_xz(capsule, xz, 6, options.xz_threads);
    serve(xz, name + ".xz");
    serve_deltas(plan, name, capsule, stem, serve, depot);
    if (!plan.signers.empty()) {
        std::vector<std::string> signatures;
        // Each signature covers the plain capsule, so a reader has to decrypt or unpack a served
        // form before verifying it.
        for (const auto& signer : plan.signers)
            signatures.push_back(signer->sign_file(capsule));
        write_new_file(staging / (name + ".sig"), signature_document(signatures), 0644);
        depot.signed_ = true;
    }
    // The archive keeps the plain capsule because later builds make their deltas from it.
    if (!folders.archive_staging.path().empty())
        copy_file(capsule, folders.archive_staging.path() / "capsules" / name, 0600);

    nlohmann::json entry = details_entry(depot, settings, encrypted);
    // push_back copies the entry, so this must precede the next step, which overwrites the key; in
    // the other order the archive would lose it.
    lists.archived.push_back(entry);
    if (settings.undisclosed)
        entry["key"] = undisclosed_key;
    lists.served.push_back(std::move(entry));
    // Temporary forms go as soon as the depot is served.
    boost::system::error_code ignored;
    // A failed removal is ignored, as the guard of the work folder removes what is left at the end
    // of the run.
    fs::remove(xz, ignored);
    fs::remove(capsule, ignored);
    // Some k have no file, because serve_deltas skipped them; removing a missing file does no
    // harm.
    for (std::size_t k = 0; k < plan.old_builds.size(); ++k)
        fs::remove(stem.string() + ".delta-" + std::to_string(k), ignored);
    return depot;
}

// Used for the served and the archived details, which differ only in their depot list. nlohmann
// sorts object keys, so the text runs branch, buildId, depots, version.
std::string details_document(const publish_options& options, nlohmann::json depots)
{
    return nlohmann::json{{"version", options.version},
                          {"buildId", options.build_id},
                          {"branch", options.branch},
                          {"depots", std::move(depots)}}
               .dump(2) +
           "\n";
}

// Step 4: the build's folder appears by one rename, then the archive's
// entry, and only then are the channel documents replaced, details.json
// before update.json.
void go_live(const publish_options& options, const publish_plan& plan, work_folders& folders, const depot_lists& lists,
             publish_result& result)
{
    // The mode is opened up before the rename, so the build never appears under its final name
    // with the mode of a working folder.
    if (::chmod(folders.staging.path().c_str(), 0755) != 0)
        throw publish_error("Cannot set the mode of '" + folders.staging.path().string() +
                            "': " + std::strerror(errno));
    rename_new(folders.staging.path(), plan.build_folder);
    // The folder has moved, so its guard passes from staging to published, which removes the build
    // again if the archive step or the encryption below throws.
    folders.staging.release();
    owned_folder published(plan.build_folder);
    if (!folders.archive_staging.path().empty()) {
        // Written before the rename so that an archived build is complete once visible. The mode
        // is 0600 because these details hold every key.
        write_new_file(folders.archive_staging.path() / "details.json", details_document(options, lists.archived),
                       0600);
        rename_new(folders.archive_staging.path(), options.archive / plan.build_id);
        folders.archive_staging.release();
    }

    // Both documents are prepared before the first channel is touched, so a failing encryption
    // leaves the channels as they were.
    const std::string update_document = options.password
                                            ? encrypt_document(result.update_json, *options.password, options.iv_seed)
                                            : result.update_json;
    const std::string details = options.password
                                    ? encrypt_document(result.details_json, *options.password, options.iv_seed)
                                    : result.details_json;
    // From the next line on a channel may refer to this build, so its folder has to stay even if a
    // later replacement fails.
    published.release();
    for (const auto& folder : result.channel_folders) {
        // A reader that finds the new build id in update.json can then already fetch the details
        // that belong to it.
        replace_file(folder / "details.json", details);
        replace_file(folder / "update.json", update_document);
    }
}

}  // namespace

// Relative path without a slash at either end: "app", "osx" and "beta" give
// "pipeline/v1/update/app/osx/beta". The parts are not checked here; publish passes values
// check_options has accepted.
std::string channel_path(const std::string& application, const std::string& platform, const std::string& channel)
{
    return "pipeline/v1/update/" + application + "/" + platform + "/" + channel;
}

publish_result publish(const publish_options& options)
{
    const publish_plan plan = check_options(options);
    work_folders folders = make_work_folders(options, plan);

    publish_result result;
    depot_lists lists;
    // Depots are served in sorted order, so result.depots lines up with plan.depot_names.
    for (std::size_t i = 0; i < plan.depot_names.size(); ++i)
        result.depots.push_back(serve_depot(options, plan, folders, i, lists));
    // The result keeps both documents as plain JSON; with a password only the written copies are
    // encrypted.
    result.details_json = details_document(options, lists.served);
    result.update_json = nlohmann::json{{"buildId", options.build_id}, {"version", options.version}}.dump(2) + "\n";
    for (const auto& channel : plan.channels) {
        const fs::path folder = options.output / channel_path(plan.application, plan.platform, channel);
        // Channel folders are made before go_live, so one that cannot be created stops the run
        // while the build is still in staging.
        make_folder(folder);
        result.channel_folders.push_back(folder);
    }

    go_live(options, plan, folders, lists, result);
    result.build_folder = plan.build_folder;
    return result;
}

}  // namespace vyro::tools::publisher
