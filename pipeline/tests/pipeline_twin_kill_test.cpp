// Twin depots (one mac, URLs that differ only in their query) killed with
// SIGKILL at every point of the chain, of the depot that fetches their
// capsule and of the twin that unpacks its tree from it, then started again
// on the same storage folder: the build becomes ready with both trees
// byte-exact, the capsule is never fetched twice (the second run asks only
// for what the first had not received, nothing once the capsule passed),
// and nothing is left in the download folder.

#include "pipeline_publish_support.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;

const vyro::testing::child_streams read_lines{true, {}, {}};

// Where the first run stops: a depot ("" for the transfer, cut once
// `fraction` of the served file was sent) and its step, as the child
// names them.
struct kill_point {
    std::string depot;
    std::string step;
    double fraction = 0;
};

struct twin_kind {
    const char* name;
    std::string first;  // fetches the capsule
    std::string twin;   // waits for it
    bool delta;         // an installed build 4 to patch against
    bool plain;         // the xz form is not served
    std::vector<kill_point> points;
};

std::ostream& operator<<(std::ostream& out, const twin_kind& kind) { return out << kind.name; }

class twin_kill_test : public published_build_fixture, public ::testing::WithParamInterface<twin_kind> {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        const auto& kind = GetParam();
        m_files = {{"f1.txt", "first"}, {"sub/f12.bin", noise(400000, 4)}, {"sub/f13.bin", noise(3000, 5)}};
        if (kind.delta) {
            depot_files old = m_files;
            old["sub/f12.bin"][1000] ^= 1;
            make_depot(4, kind.first, old);
            m_installed = publish(4, {{kind.first, {true, {}, false, false}}});
            add_twin();
            vyro::testing::child installer({VYRO_PIPELINE_KILL_CHILD, "--promote"}, read_lines);
            ASSERT_GT(installer.pid(), 0);
            ASSERT_EQ(0, installer.wait(60s)) << ::testing::PrintToString(installer.lines());
        }
        make_depot(5, kind.first, m_files);
        m_published = publish(5, {{kind.first, {true, {}, false, false}}}, {},
                              kind.delta ? std::vector<std::int64_t>{4} : std::vector<std::int64_t>{});
        add_twin();
        if (kind.plain)
            fs::remove(m_www / "depots" / "5" / (kind.first + ".xz"));
    }

    // The details list the twin: the first depot's entry under its own name,
    // the two URLs differing only in their query (one URL in the plain case).
    void add_twin()
    {
        const fs::path details = channel_folder() / "details.json";
        auto document = nlohmann::json::parse(read_file(details));
        auto& depots = document["depots"];
        ASSERT_EQ(1u, depots.size());
        const std::string url = depots[0]["url"].get<std::string>();
        nlohmann::json twin = depots[0];
        twin["name"] = GetParam().twin;
        // The plain case's twins share one URL: behind a query its missing
        // xz form would be asked for at the query address first, which this
        // service answers with the plain depot (the in-process twin test
        // counts that), and the stall below would hold that request instead.
        twin["url"] = GetParam().plain ? url : url + "?d=2";
        depots[0]["url"] = GetParam().plain ? url : url + "?d=1";
        depots.push_back(twin);
        write_file(details, document.dump(2));
    }

    std::string served_path() const
    {
        const auto& kind = GetParam();
        const std::string path = "/depots/5/" + kind.first;
        if (kind.delta)
            return path + ".delta-" + m_installed.depots.at(0).mac;
        return kind.plain ? path : path + ".xz";
    }

    std::uint64_t served_size() const { return fs::file_size(m_www.string() + served_path()); }

    // "<path> <range> <status>" and the bytes the service sent of the depot's
    // forms (a missing xz form's 404 carries none).
    std::pair<std::vector<std::string>, std::uint64_t> depot_requests() const
    {
        std::vector<std::string> out;
        std::uint64_t sent = 0;
        for (const auto& request : m_service->requests()) {
            if (request.path.rfind("/depots/5/", 0) != 0 || request.status == 404)
                continue;
            out.push_back(request.path + " " + request.range + " " + std::to_string(request.status));
            sent += request.body_bytes;
        }
        return {out, sent};
    }

    static std::map<std::string, std::uint64_t> sizes(const fs::path& folder)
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

    void run_case(const kill_point& point);

    depot_files m_files;
    publisher::publish_result m_installed;
    publisher::publish_result m_published;
    int m_case = 0;
};

void twin_kill_test::run_case(const kill_point& point)
{
    const auto& kind = GetParam();
    const fs::path root = m_root / "cases" / std::to_string(++m_case);
    const fs::path storage = root / fs::relative(m_storage, m_root);
    fs::create_directories(storage.parent_path());
    {
        vyro::testing::child copy({"/bin/cp", "-a", m_storage.string(), storage.string()});
        ASSERT_EQ(0, copy.wait(30s));
    }
    ::setenv("VYRO_FS_ROOT", root.c_str(), 1);
    struct restore_root {
        fs::path root;
        ~restore_root() { ::setenv("VYRO_FS_ROOT", root.c_str(), 1); }
    } restore{m_root};
    const fs::path downloads = storage / "downloads";
    const std::string mac = m_published.depots.at(0).mac;
    const std::string part = depot_download_job::transfer_file_name(m_service->url(served_path()), mac);
    m_service->clear_requests();

    std::uint64_t held = 0;
    bool verified = false;
    {
        std::vector<std::string> argv = {VYRO_PIPELINE_KILL_CHILD};
        std::uint64_t stall_after = 0;
        if (point.depot.empty()) {
            const std::uint64_t size = served_size();
            stall_after = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(point.fraction * static_cast<double>(size)), size - 1);
            vyro::tools::fault stall;
            stall.stall_after = static_cast<std::int64_t>(stall_after);
            stall.stall_ms = 30000;
            stall.times = 1;
            m_service->add_fault(served_path(), stall);
        } else {
            argv.push_back("--pause=" + point.depot + ":" + point.step);
        }
        vyro::testing::child child(argv, read_lines);
        ASSERT_GT(child.pid(), 0);
        if (point.depot.empty()) {
            ASSERT_TRUE(vyro::testing::eventually(
                [&] {
                    const auto found = sizes(downloads);
                    const auto it = found.find(part);
                    return it != found.end() && it->second == stall_after;
                },
                30s))
                << ::testing::PrintToString(sizes(downloads)) << ::testing::PrintToString(child.lines());
        } else {
            const std::string paused = "paused " + point.depot + ":" + point.step;
            ASSERT_TRUE(child.wait_for_line([&](const std::string& line) { return line == paused; }, 30s))
                << ::testing::PrintToString(child.lines());
        }
        ASSERT_FALSE(child.exited()) << ::testing::PrintToString(child.lines());
        child.stop();
        const auto left = sizes(downloads);
        if (left.count(part) != 0)
            held = left.at(part);
        verified = left.count(mac) != 0 || fs::exists(storage / "cache" / mac);
        // One transfer of the capsule at most, whoever asked.
        const auto [first_requests, first_sent] = depot_requests();
        EXPECT_GE(1u, first_requests.size()) << ::testing::PrintToString(first_requests);
        (void)first_sent;
    }

    m_service->clear_faults();
    m_service->clear_requests();
    vyro::testing::child again({VYRO_PIPELINE_KILL_CHILD}, read_lines);
    ASSERT_GT(again.pid(), 0);
    ASSERT_EQ(0, again.wait(60s)) << ::testing::PrintToString(again.lines());
    EXPECT_EQ("ready", again.lines().back());
    const auto [requests, sent] = depot_requests();
    if (verified) {
        EXPECT_TRUE(requests.empty()) << ::testing::PrintToString(requests);
    } else {
        EXPECT_EQ(1u, requests.size()) << ::testing::PrintToString(requests);
        EXPECT_EQ(served_size() - held, sent) << "held " << held << ": " << ::testing::PrintToString(requests);
    }
    for (const std::string& name : {kind.first, kind.twin})
        EXPECT_TRUE(m_files == file_tree(storage / "depots" / "5" / name)) << "the tree of " << name;
    const auto saved = pipeline::load_depository(storage / "next.json");
    ASSERT_EQ(2, saved.depots_size());
    for (const auto& depot : saved.depots())
        EXPECT_EQ(updates::Depot::PRESENT, depot.state()) << depot.name();
    EXPECT_EQ((std::set<std::string>{}), all_paths(downloads));
    std::set<std::string> expected_cache = {mac};
    if (kind.delta)
        expected_cache.insert(m_installed.depots.at(0).mac);
    EXPECT_EQ(expected_cache, all_paths(storage / "cache"));
}

TEST_P(twin_kill_test, a_restart_after_a_kill_brings_both_trees_fetching_the_capsule_once)
{
    for (const kill_point& point : GetParam().points) {
        SCOPED_TRACE((point.depot.empty() ? "transfer at " + std::to_string(point.fraction) : point.depot) + " " +
                     point.step);
        run_case(point);
        if (HasFatalFailure())
            return;
    }
}

// The transfer at three offsets, each step of the depot that fetches, and
// each step of the twin's chain over the kept capsule.
std::vector<kill_point> points(const std::string& first, const std::string& twin, std::vector<std::string> steps)
{
    std::vector<kill_point> out = {{"", "", 0}, {"", "", 0.5}, {"", "", 1}};
    for (const auto& step : steps)
        out.push_back({first, step});
    for (const char* step : {"hash", "unpack", "publish", "published"})
        out.push_back({twin, step});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    twin_kinds, twin_kill_test,
    // "core" is never cached: its twin is served from the capsule it left
    // in the download folder.
    ::testing::Values(twin_kind{"plain", "core", "twin", false, true,
                                points("core", "twin", {"hash", "unpack", "publish", "published"})},
                      twin_kind{"xz", "a1", "a2", false, false,
                                points("a1", "a2", {"decompress", "hash", "unpack", "publish", "published"})},
                      twin_kind{"delta", "a1", "a2", true, false,
                                points("a1", "a2", {"patch", "hash", "unpack", "publish", "published"})}),
    [](const ::testing::TestParamInfo<twin_kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyro::pipeline::testing
