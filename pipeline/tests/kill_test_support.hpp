#pragma once
// What the kill tests share: a published build whose cases each run the
// pipeline's child process on a copy of the prepared storage folder, stop
// it mid-chain (paused at a step, or with the transfer stalled), kill it,
// then run it again to the end.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::pipeline::testing {

// The pipeline's child says where it is on its standard output.
inline const vyro::testing::child_streams read_lines{true, {}, {}};

// Files of a folder with their sizes, read while the child runs: a file
// that goes meanwhile (renamed, removed) reads as absent.
inline std::map<std::string, std::uint64_t> sizes(const fs::path& folder)
{
    std::map<std::string, std::uint64_t> out;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entry_ec;
        if (!fs::is_regular_file(it->symlink_status(entry_ec)))
            continue;
        const std::uintmax_t size = fs::file_size(it->path(), entry_ec);
        if (!entry_ec)
            out[it->path().filename().string()] = size;
    }
    return out;
}

// VYRO_FS_ROOT names `root` while it lives, then `previous` again.
class fs_root_scope {
public:
    fs_root_scope(const fs::path& root, fs::path previous) : m_previous(std::move(previous))
    {
        ::setenv("VYRO_FS_ROOT", root.c_str(), 1);
    }
    ~fs_root_scope() { ::setenv("VYRO_FS_ROOT", m_previous.c_str(), 1); }
    fs_root_scope(const fs_root_scope&) = delete;
    fs_root_scope& operator=(const fs_root_scope&) = delete;

private:
    fs::path m_previous;
};

// What the first run left when it was killed.
struct killed_run {
    std::map<std::string, std::uint64_t> left;  // the download folder
    std::uint64_t stall_after = 0;              // where the transfer stalled
    std::uint64_t held = 0;                     // bytes of the transfer on disk
    bool verified = false;                      // the capsule had passed its checks
    std::size_t refused = 0;                    // answers it refused at their first bytes
};

// How many answers a run of the child refused at their first bytes.
inline std::size_t refusals(const std::vector<std::string>& lines)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("refused ", 0) == 0; }));
}

// The service's requests of build 5's depots: "<path> <range> <status>"
// each, and the bytes it sent of them. A 404 (the plain kinds' xz form is
// not served) carries no depot. Answers at the xz form's query address
// ("core?d=1.xz", which a service reading no query answers with the plain
// depot) are listed apart by their target: the run refuses them at their
// first bytes, and what the service sent there sat in socket buffers.
struct depot_requests_seen {
    std::vector<std::string> described;
    std::vector<std::string> paths;
    std::uint64_t sent = 0;
    std::vector<std::string> at_query;
};

class kill_fixture : public published_build_fixture {
protected:
    // The path the service serves the form of `depot` the pipeline fetches
    // first: its delta against the installed build, its plain capsule when
    // the xz form is not served, else its xz form.
    std::string served_form(const std::string& depot, bool delta, bool plain) const
    {
        const std::string path = "/depots/5/" + depot;
        if (delta)
            return path + ".delta-" + m_installed.depots.at(0).mac;
        return plain ? path : path + ".xz";
    }

    std::uint64_t served_size(const std::string& path) const { return fs::file_size(m_www.string() + path); }

    // The child brings the published build in and promotes it: the
    // installed build of every case.
    void install_published()
    {
        vyro::testing::child installer({VYRO_PIPELINE_KILL_CHILD, "--promote"}, read_lines);
        ASSERT_GT(installer.pid(), 0);
        ASSERT_EQ(0, installer.wait(std::chrono::seconds(60))) << ::testing::PrintToString(installer.lines());
    }

    // A root of its own for the next case.
    fs::path next_case_root() { return m_root / "cases" / std::to_string(++m_case); }

    // A copy of the prepared storage folder at `storage`.
    ::testing::AssertionResult copy_storage(const fs::path& storage) const
    {
        fs::create_directories(storage.parent_path());
        vyro::testing::child copy({"/bin/cp", "-a", m_storage.string(), storage.string()});
        const int status = copy.wait(std::chrono::seconds(30));
        if (status != 0)
            return ::testing::AssertionFailure() << "copying the storage folder ended with " << status;
        return ::testing::AssertionSuccess();
    }

    // Runs the child on the case's storage folder and kills it: paused at
    // `pause` ("<depot>:<step>"), or with `pause` empty, once the transfer
    // file `part` holds `fraction` of the served form `path` (0: right after
    // the headers; 1: all but the last byte), where the service stalls it.
    void kill_first_run(const std::string& pause, const std::string& path, double fraction, const fs::path& storage,
                        const std::string& part, const std::string& mac, killed_run& out)
    {
        const fs::path downloads = storage / "downloads";
        std::vector<std::string> argv = {VYRO_PIPELINE_KILL_CHILD};
        if (pause.empty()) {
            const std::uint64_t size = served_size(path);
            out.stall_after =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(fraction * static_cast<double>(size)), size - 1);
            vyro::tools::fault stall;
            stall.stall_after = static_cast<std::int64_t>(out.stall_after);
            stall.stall_ms = 30000;
            stall.times = 1;
            m_service->add_fault(path, stall);
        } else {
            argv.push_back("--pause=" + pause);
        }
        mark_requests();
        vyro::testing::child child(argv, read_lines);
        ASSERT_GT(child.pid(), 0);
        if (pause.empty()) {
            // The service has the transfer's request (the empty transfer
            // file is there before the request is sent: killed then, a
            // request already sent may reach the service during the next
            // run), and what arrived before the stall is on disk.
            ASSERT_TRUE(vyro::testing::eventually(
                [&] {
                    const auto asked = depot_requests().paths;
                    const auto found = sizes(downloads);
                    const auto it = found.find(part);
                    return std::count(asked.begin(), asked.end(), path) != 0 && it != found.end() &&
                           it->second == out.stall_after;
                },
                std::chrono::seconds(30)))
                << ::testing::PrintToString(depot_requests().described) << ::testing::PrintToString(sizes(downloads))
                << ::testing::PrintToString(child.lines());
        } else {
            const std::string paused = "paused " + pause;
            ASSERT_TRUE(
                child.wait_for_line([&](const std::string& line) { return line == paused; }, std::chrono::seconds(30)))
                << ::testing::PrintToString(child.lines());
        }
        ASSERT_FALSE(child.exited()) << ::testing::PrintToString(child.lines());
        // An answer refused at the query address was refused (and said so)
        // before the fetch that stops here began; its line may still be on
        // its way through the pipe.
        const std::size_t at_query = depot_requests().at_query.size();
        vyro::testing::eventually([&] { return refusals(child.lines()) >= at_query; }, std::chrono::seconds(10));
        out.refused = refusals(child.lines());
        child.stop();

        out.left = sizes(downloads);
        if (out.left.count(part) != 0)
            out.held = out.left.at(part);
        out.verified = out.left.count(mac) != 0 || fs::exists(storage / "cache" / mac);
    }

    // Runs the child again, with the service whole, to the end: the build
    // ready. depot_requests() then lists this run's requests alone. The
    // answers it refused at their first bytes are counted in `refused`.
    void run_again(std::size_t* refused = nullptr)
    {
        m_service->clear_faults();
        mark_requests();
        vyro::testing::child again({VYRO_PIPELINE_KILL_CHILD}, read_lines);
        ASSERT_GT(again.pid(), 0);
        ASSERT_EQ(0, again.wait(std::chrono::seconds(60))) << ::testing::PrintToString(again.lines());
        EXPECT_EQ("ready", again.lines().back());
        if (refused != nullptr)
            *refused = refusals(again.lines());
    }

    // From now on depot_requests() lists the requests that come after this
    // call. The service's list is never cleared meanwhile: a killed run's
    // stalled answer, which ends long after, counts its bytes into its own
    // record (the service finds it by its place in the list).
    void mark_requests() { m_requests_from = m_service->requests().size(); }

    // Those of the requests since mark_requests() that are of build 5's
    // depots.
    depot_requests_seen depot_requests() const
    {
        depot_requests_seen out;
        const auto all = m_service->requests();
        for (std::size_t i = std::min(m_requests_from, all.size()); i < all.size(); ++i) {
            const auto& request = all[i];
            if (request.path.rfind("/depots/5/", 0) != 0 || request.status == 404)
                continue;
            const auto query = request.target.find('?');
            if (query != std::string::npos && request.target.find(".xz", query) != std::string::npos) {
                out.at_query.push_back(request.target + " " + std::to_string(request.status));
                continue;
            }
            out.described.push_back(request.path + " " + request.range + " " + std::to_string(request.status));
            out.paths.push_back(request.path);
            out.sent += request.body_bytes;
        }
        return out;
    }

    depot_files m_files;
    publisher::publish_result m_installed;
    publisher::publish_result m_published;
    int m_case = 0;
    std::size_t m_requests_from = 0;
};

}  // namespace vyro::pipeline::testing
