// A whole build through the pipeline: bench/pipeline_build.sh publishes one
// large depot and times this program bringing it to UPDATE_READY beside the
// standard tools doing the slowest single stage.
//
//   pipeline_build_bench publish INPUT WWW BASE_URL BUILD_ID DEPOT [--encrypted]
//     Writes the capsule of the folder INPUT to WWW/depots/BUILD_ID/DEPOT and
//     the channel's documents naming it (the publisher's layout and format;
//     the script makes the xz, encrypted and delta forms with the standard
//     tools, many times faster than the publisher's single-threaded preset 6
//     on a gigabyte). --encrypted names the depot AES-128-GCM with the key
//     and IV below (the script seals its forms with them).
//     -> mac=<hex> size=<bytes>
//
//   pipeline_build_bench install CAPSULE DEPOT BUILD_ID
//     In the scratch root VYRO_FS_ROOT: build BUILD_ID installed with the
//     depot DEPOT present, its capsule CAPSULE in the content cache: what a
//     delta is patched against. Not timed by the script.
//
//   pipeline_build_bench run URL [--delta]
//     In the scratch root VYRO_FS_ROOT: plants the channel at URL, checks for
//     updates (deltas on with --delta) and waits for UPDATE_READY.
//     -> state=ready seconds=S peak_rss_kib=K written=W read=R
//     (W and R: bytes the process wrote and read through file system calls,
//     network excluded)

#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include "vyro/configuration/paths.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/tools/publisher/capsule_writer.hpp"
#include "vyro/tools/publisher/publisher.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/platform_osx.hpp"

namespace {

namespace fs = boost::filesystem;
namespace updates = vyro::protocol::updates;

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The key and IV of an encrypted bench depot.
const char* const bench_key = "00112233445566778899aabbccddeeff";
const char* const bench_iv = "000102030405060708090a0b";

int publish(const fs::path& input, const fs::path& www, const std::string& base_url, const std::string& build_id,
            const std::string& name, bool encrypted)
{
    const fs::path capsule = www / "depots" / build_id / name;
    fs::create_directories(capsule.parent_path());
    vyro::tools::publisher::write_capsule(input, capsule);
    const std::string mac = hex(vyro::util::depot_verifier_rsa::calc_digest(capsule));
    const std::uint64_t size = fs::file_size(capsule);
    nlohmann::json depot = {{"name", name},
                            {"url", base_url + "/depots/" + build_id + "/" + name},
                            {"size", size},
                            {"cipherSuite", encrypted ? "id-aes128-GCM" : vyro::tools::publisher::cipher_suite_none},
                            {"key", encrypted ? bench_key : ""},
                            {"iv", encrypted ? bench_iv : ""},
                            {"mac", mac},
                            {"required", true},
                            {"dependsOn", nlohmann::json::array()}};
    const fs::path channel =
        www / vyro::tools::publisher::channel_path(vyro::configuration::servers::pipeline_application(),
                                                   vyro::util::platform::shortname(), "public");
    const nlohmann::json details = {{"version", "1." + build_id},
                                    {"buildId", std::stoll(build_id)},
                                    {"branch", "main"},
                                    {"depots", nlohmann::json::array({depot})}};
    const nlohmann::json summary = {{"buildId", std::stoll(build_id)}, {"version", "1." + build_id}};
    if (!write_text(channel / "details.json", details.dump(2) + "\n") ||
        !write_text(channel / "update.json", summary.dump(2) + "\n")) {
        std::fprintf(stderr, "cannot write the channel documents below %s\n", channel.c_str());
        return 1;
    }
    std::printf("mac=%s size=%llu\n", mac.c_str(), static_cast<unsigned long long>(size));
    return 0;
}

int install(const fs::path& capsule, const std::string& name, const std::string& build_id)
{
    const fs::path storage = vyro::configuration::paths::updater_storage_directory();
    fs::create_directories(storage);
    // As on a machine: the storage folder is ours, in a folder every user
    // can write.
    ::chmod(storage.c_str(), 0755);
    ::chmod(storage.parent_path().c_str(), 01777);
    const std::string mac = hex(vyro::util::depot_verifier_rsa::calc_digest(capsule));
    const fs::path cache = storage / "cache";
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    fs::remove(cache / mac);
    fs::copy_file(capsule, cache / mac);
    ::chmod((cache / mac).c_str(), 0600);
    updates::Depository build;
    build.set_build_id(build_id);
    build.set_version("1." + build_id);
    auto* depot = build.add_depots();
    depot->set_name(name);
    depot->set_mac(mac);
    depot->set_size(fs::file_size(capsule));
    depot->set_state(updates::Depot::PRESENT);
    return vyro::pipeline::pipeline::save_depository(build, vyro::configuration::paths::pipeline_update_current_file())
               ? 0
               : 1;
}

// Bytes this process moved through file system calls ("wchar", "rchar").
std::pair<long long, long long> io_bytes()
{
    std::ifstream in("/proc/self/io");
    long long written = -1, read = -1;
    for (std::string key; in >> key;) {
        long long value = 0;
        in >> value;
        if (key == "wchar:")
            written = value;
        else if (key == "rchar:")
            read = value;
    }
    return {written, read};
}

int run(const std::string& url, bool delta)
{
    const fs::path storage = vyro::configuration::paths::updater_storage_directory();
    fs::create_directories(storage);
    // As on a machine: the storage folder is ours, in a folder every user
    // can write.
    ::chmod(storage.c_str(), 0755);
    ::chmod(storage.parent_path().c_str(), 01777);
    nlohmann::json channel;
    channel["currentChannel"] = {{"name", "public"}, {"password", ""}, {"pipelineHost", url}};
    if (!write_text(storage / "pipeline.json", channel.dump(2)))
        return 1;
    ::chmod((storage / "pipeline.json").c_str(), 0644);

    vyro::util::feature_flags::features::create_singleton();
    if (delta)
        vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
    const auto io_before = io_bytes();
    std::mutex mutex;
    std::condition_variable changed;
    int outcome = 0;  // 1 ready, 2 error
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    {
        vyro::pipeline::pipeline p;
        p.set_status_callback([&](updates::Status& status) {
            std::lock_guard<std::mutex> lock(mutex);
            if (status.state() == updates::Status::UPDATE_READY)
                outcome = 1;
            else if (status.state() == updates::Status::UPDATER_ERROR) {
                outcome = 2;
                error = std::to_string(status.error_code()) + " " + status.error_message();
            }
            changed.notify_all();
        });
        if (!p.check_for_updates())
            return 1;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(30), [&] { return outcome != 0; });
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto io_after = io_bytes();
    vyro::util::feature_flags::features::destroy_singleton();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("state=%s seconds=%.3f peak_rss_kib=%ld written=%lld read=%lld\n", outcome == 1 ? "ready" : "failed",
                took.count(), usage.ru_maxrss, io_after.first - io_before.first, io_after.second - io_before.second);
    if (outcome != 1)
        std::fprintf(stderr, "pipeline: %s\n", outcome == 2 ? error.c_str() : "no outcome within 30 minutes");
    return outcome == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "publish" && (argc == 7 || (argc == 8 && std::string(argv[7]) == "--encrypted")))
            return publish(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8);
        if (command == "install" && argc == 5)
            return install(argv[2], argv[3], argv[4]);
        if (command == "run" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--delta")))
            return run(argv[2], argc == 4);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s publish INPUT WWW BASE_URL BUILD_ID DEPOT [--encrypted]\n"
                 "       %s install CAPSULE DEPOT BUILD_ID   (in the scratch root VYRO_FS_ROOT)\n"
                 "       %s run URL [--delta]   (in the scratch root VYRO_FS_ROOT)\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
