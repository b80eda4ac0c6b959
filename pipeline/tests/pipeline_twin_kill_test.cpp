// Twin depots (one mac, URLs that differ only in their query) killed with
// SIGKILL at every point of the chain, of the depot that fetches their
// capsule and of the twin that unpacks its tree from it, then started again
// on the same storage folder: the build becomes ready with both trees
// byte-exact, the capsule is never fetched twice (the second run asks only
// for what the first had not received, nothing once the capsule passed),
// and nothing is left in the download folder.

#include "kill_test_support.hpp"
#include "vyro/pipeline/depot_download_job.hpp"

namespace vyro::pipeline::testing {
namespace {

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

class twin_kill_test : public kill_fixture, public ::testing::WithParamInterface<twin_kind> {
protected:
    void SetUp() override
    {
        kill_fixture::SetUp();
        const auto& kind = GetParam();
        m_files = {{"f1.txt", "first"}, {"sub/f12.bin", noise(400000, 4)}, {"sub/f13.bin", noise(3000, 5)}};
        if (kind.delta) {
            depot_files old = m_files;
            old["sub/f12.bin"][1000] ^= 1;
            make_depot(4, kind.first, old);
            m_installed = publish(4, {{kind.first, {true, {}, false, false}}});
            add_twin();
            ASSERT_NO_FATAL_FAILURE(install_published());
        }
        make_depot(5, kind.first, m_files);
        m_published = publish(5, {{kind.first, {true, {}, false, false}}}, {},
                              kind.delta ? std::vector<std::int64_t>{4} : std::vector<std::int64_t>{});
        add_twin();
        if (kind.plain)
            fs::remove(m_www / "depots" / "5" / (kind.first + ".xz"));
    }

    // The details list the twin: the first depot's entry under its own name,
    // the two URLs differing only in their query.
    void add_twin()
    {
        const fs::path details = channel_folder() / "details.json";
        auto document = nlohmann::json::parse(read_file(details));
        auto& depots = document["depots"];
        ASSERT_EQ(1u, depots.size());
        const std::string url = depots[0]["url"].get<std::string>();
        nlohmann::json twin = depots[0];
        twin["name"] = GetParam().twin;
        twin["url"] = url + "?d=2";
        depots[0]["url"] = url + "?d=1";
        depots.push_back(twin);
        write_file(details, document.dump(2));
    }

    std::string served_path() const
    {
        const auto& kind = GetParam();
        return served_form(kind.first, kind.delta, kind.plain);
    }

    void run_case(const kill_point& point);
};

void twin_kill_test::run_case(const kill_point& point)
{
    const auto& kind = GetParam();
    const fs::path root = next_case_root();
    const fs::path storage = root / fs::relative(m_storage, m_root);
    ASSERT_TRUE(copy_storage(storage));
    const fs_root_scope scope{root, m_root};
    const fs::path downloads = storage / "downloads";
    const std::string mac = m_published.depots.at(0).mac;
    const std::string part = depot_download_job::transfer_file_name(m_service->url(served_path()) + "?d=1", mac);
    if (kind.plain) {
        // Behind a query the missing xz form is asked for at its query
        // address ("core?d=1.xz") before the plain form, and this service,
        // which reads no query, answers there with the plain depot: the
        // faults go by path, so that answer takes a fault that does nothing,
        // and the stall holds the plain form's own transfer.
        vyro::tools::fault pass;
        pass.times = 1;
        m_service->add_fault(served_path(), pass);
    }

    killed_run first;
    ASSERT_NO_FATAL_FAILURE(kill_first_run(point.depot.empty() ? "" : point.depot + ":" + point.step, served_path(),
                                           point.fraction, storage, part, mac, first));
    // One transfer of the capsule at most, whoever asked; the plain kind's
    // answer at the xz form's query address refused at its first bytes.
    const auto first_seen = depot_requests();
    const auto& first_requests = first_seen.described;
    EXPECT_GE(1u, first_requests.size()) << ::testing::PrintToString(first_requests);
    EXPECT_EQ(kind.plain ? 1u : 0u, first_seen.at_query.size()) << ::testing::PrintToString(first_seen.at_query);
    EXPECT_EQ(first_seen.at_query.size(), first.refused) << ::testing::PrintToString(first_seen.at_query);

    std::size_t refused = 0;
    ASSERT_NO_FATAL_FAILURE(run_again(&refused));
    const auto seen = depot_requests();
    EXPECT_EQ(seen.at_query.size(), refused) << ::testing::PrintToString(seen.at_query);
    const auto& requests = seen.described;
    if (first.verified) {
        EXPECT_TRUE(requests.empty()) << ::testing::PrintToString(requests);
    } else {
        EXPECT_EQ(1u, requests.size()) << ::testing::PrintToString(requests);
        EXPECT_EQ(served_size(served_path()) - first.held, seen.sent)
            << "held " << first.held << ": " << ::testing::PrintToString(requests);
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
