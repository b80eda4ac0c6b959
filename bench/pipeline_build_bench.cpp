// A whole build through the pipeline: bench/pipeline_build.sh publishes
// builds with the build publisher and times this program bringing one to
// UPDATE_READY beside the standard tools doing each stage.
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
//     (K: the process's own peak resident memory, VmHWM, which unlike the
//     kernel's ru_maxrss leaves out the memory of the process that started
//     it; W and R: bytes the process wrote and read through file system
//     calls, network excluded)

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
#include "vyro/paths/storage_names.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/string_helper.hpp"

namespace {

namespace fs = boost::filesystem;
namespace updates = vyro::protocol::updates;

bool write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// As on a machine: the storage folder is ours, in a folder every user can
// write.
fs::path make_storage_folder()
{
    const fs::path storage = vyro::paths::updater_storage_directory();
    fs::create_directories(storage);
    ::chmod(storage.c_str(), 0755);
    ::chmod(storage.parent_path().c_str(), 01777);
    return storage;
}

int install(const fs::path& capsule, const std::string& name, const std::string& build_id)
{
    const fs::path storage = make_storage_folder();
    const std::string mac =
        vyro::util::string_helper::to_hex_string(vyro::util::depot_verifier_rsa::calc_digest(capsule), false);
    const fs::path cache = storage / vyro::paths::cache_folder_name;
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
    return vyro::pipeline::pipeline::save_depository(build, vyro::paths::pipeline_update_current_file()) ? 0 : 1;
}

// The process's own peak resident memory in KiB ("VmHWM").
long peak_rss_kib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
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
    const fs::path storage = make_storage_folder();
    nlohmann::json channel;
    channel["currentChannel"] = {{"name", "public"}, {"password", ""}, {"pipelineHost", url}};
    const fs::path channel_file = storage / vyro::paths::channel_file_name;
    if (!write_text(channel_file, channel.dump(2)))
        return 1;
    ::chmod(channel_file.c_str(), 0644);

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
    std::printf("state=%s seconds=%.3f peak_rss_kib=%ld written=%lld read=%lld\n", outcome == 1 ? "ready" : "failed",
                took.count(), peak_rss_kib(), io_after.first - io_before.first, io_after.second - io_before.second);
    if (outcome != 1)
        std::fprintf(stderr, "pipeline: %s\n", outcome == 2 ? error.c_str() : "no outcome within 30 minutes");
    return outcome == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "install" && argc == 5)
            return install(argv[2], argv[3], argv[4]);
        if (command == "run" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--delta")))
            return run(argv[2], argc == 4);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s install CAPSULE DEPOT BUILD_ID   (in the scratch root VYRO_FS_ROOT)\n"
                 "       %s run URL [--delta]   (in the scratch root VYRO_FS_ROOT)\n",
                 argv[0], argv[0]);
    return 2;
}
