// The depot flow end to end: builds made by the publisher, served by the
// local update service, brought to UPDATE_READY, with the fallbacks of the
// transfer forms and the faults a server or a build can bring.

#include <sys/stat.h>

#include <map>
#include <set>

#include "pipeline_test_support.hpp"
#include "vyro/kit/testing/wait_support.hpp"
#include "vyro/tools/publisher/publisher.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
namespace publisher = vyro::tools::publisher;

// Files of a folder, by relative path, with their content.
std::map<std::string, std::string> tree(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(folder))
        return out;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            out[fs::relative(it->path(), folder).generic_string()] = read_file(it->path());
    return out;
}

class depots_test : public pipeline_fixture {
protected:
    void SetUp() override
    {
        pipeline_fixture::SetUp();
        m_input_root = m_root / "input";
        m_archive = m_root / "archive";
    }

    // A depot folder of build `build` with the files given.
    void make_depot(int build, const std::string& name, const std::map<std::string, std::string>& files)
    {
        for (const auto& [path, content] : files)
            write_file(m_input_root / std::to_string(build) / name / path, content);
    }

    publisher::publish_result publish(int build, std::map<std::string, publisher::depot_settings> depots,
                                      std::vector<std::int64_t> delta_from = {})
    {
        publisher::publish_options options;
        options.input = m_input_root / std::to_string(build);
        options.output = m_www;
        options.base_url = m_service->url();
        options.build_id = build;
        options.version = "1." + std::to_string(build);
        options.channels = {"public"};
        options.depots = std::move(depots);
        options.archive = m_archive;
        options.delta_from = std::move(delta_from);
        options.work_folder = m_root / "work";
        fs::create_directories(options.work_folder);
        return publisher::publish(options);
    }

    // A pipeline that checks and downloads, recording its reports.
    std::unique_ptr<pipeline> run_until(int state)
    {
        auto p = std::make_unique<pipeline>();
        p->set_status_callback(m_recorder.callback());
        p->set_depot_callback([this](updates::Depot_Info& info) {
            std::lock_guard<std::mutex> lock(m_depot_mutex);
            m_depot_changes.push_back(info.name() + ":" + std::to_string(info.state()));
        });
        EXPECT_TRUE(p->check_for_updates());
        EXPECT_TRUE(m_recorder.wait_for(state));
        return p;
    }

    std::map<std::string, int> states(const updates::Depository& build)
    {
        std::map<std::string, int> out;
        for (const auto& depot : build.depots())
            out[depot.name()] = depot.state();
        return out;
    }

    fs::path depot_path(int build, const std::string& name)
    {
        return m_storage / "depots" / std::to_string(build) / name;
    }

    std::vector<std::string> requested_paths()
    {
        std::vector<std::string> out;
        for (const auto& request : m_service->requests())
            if (request.path.rfind("/depots/", 0) == 0)
                out.push_back(request.path);
        return out;
    }

    // Nothing but what the pipeline owns is in the storage folder, and no
    // transfer file is left.
    void expect_clean_storage()
    {
        EXPECT_TRUE(fs::is_empty(m_storage / "downloads")) << "stray transfer files";
        const std::set<std::string> known = {"pipeline.json", "periodic_check.json", "current.json", "next.json",
                                             "depots", "cache", "downloads"};
        for (fs::directory_iterator it(m_storage), end; it != end; ++it)
            EXPECT_TRUE(known.count(it->path().filename().string())) << it->path();
    }

    void serve_fault(const std::string& path, int status)
    {
        vyro::tools::fault f;
        f.status = status;
        m_service->add_fault(path, f);
    }

    fs::path m_input_root;
    fs::path m_archive;
    status_recorder m_recorder;
    std::mutex m_depot_mutex;
    std::vector<std::string> m_depot_changes;
};

TEST_F(depots_test, multi_depot_build_reaches_ready_with_its_tree_and_cache)
{
    const std::map<std::string, std::string> core = {{"manifest.json", "{}"}, {"bin/tool", std::string(70000, 't')}};
    const std::map<std::string, std::string> app = {{"app.dat", std::string(300000, 'a')}, {"doc/readme", "hi"}};
    const std::map<std::string, std::string> lib = {{"lib.so", "library"}};
    make_depot(5, "core", core);
    make_depot(5, "app", app);
    make_depot(5, "lib", lib);
    make_depot(5, "extra", {{"x", "never fetched"}});
    make_depot(5, "secret", {{"s", "locked"}});
    const auto published =
        publish(5, {{"core", {true, {}, false, false}},
                    {"app", {true, {"lib"}, true, false}},  // encrypted, needs lib
                    {"secret", {false, {}, false, true}}});
    std::map<std::string, std::string> macs;
    for (const auto& depot : published.depots)
        macs[depot.name] = depot.mac;

    auto p = run_until(S::UPDATE_READY);
    const auto next = p->next_depository();
    EXPECT_EQ("5", next.build_id());
    EXPECT_EQ((std::map<std::string, int>{{"core", updates::Depot::PRESENT},
                                          {"app", updates::Depot::PRESENT},
                                          {"lib", updates::Depot::PRESENT},
                                          {"extra", updates::Depot::ABSENT},
                                          {"secret", updates::Depot::LOCKED}}),
              states(next));
    EXPECT_EQ(core, tree(depot_path(5, "core")));
    EXPECT_EQ(app, tree(depot_path(5, "app")));
    EXPECT_EQ(lib, tree(depot_path(5, "lib")));
    EXPECT_FALSE(fs::exists(depot_path(5, "extra")));
    EXPECT_FALSE(fs::exists(depot_path(5, "secret")));
    // Every unpacked depot is cached under its mac, except "core".
    EXPECT_TRUE(fs::exists(m_storage / "cache" / macs["app"]));
    EXPECT_TRUE(fs::exists(m_storage / "cache" / macs["lib"]));
    EXPECT_FALSE(fs::exists(m_storage / "cache" / macs["core"]));
    // The saved build says the same.
    EXPECT_EQ(states(next), states(pipeline::load_depository(storage("next.json"))));
    // xz forms only: nothing failed, nothing was fetched twice.
    auto paths = requested_paths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"/depots/5/app.xz", "/depots/5/core.xz", "/depots/5/lib.xz"}), paths);
    // The reports: the check, then downloading, then (possibly unpacking) ready.
    const auto reported = m_recorder.states();
    ASSERT_GE(reported.size(), 4u);
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, reported[0]);
    EXPECT_EQ(S::UPDATE_AVAILABLE, reported[1]);
    EXPECT_EQ(S::UPDATE_DOWNLOADING, reported[2]);
    EXPECT_EQ(S::UPDATE_READY, reported.back());
    for (int state : reported)
        EXPECT_NE(S::UPDATER_ERROR, state);
    // app became present only after lib.
    {
        std::lock_guard<std::mutex> lock(m_depot_mutex);
        const auto lib_present = std::find(m_depot_changes.begin(), m_depot_changes.end(), "lib:8");
        const auto app_present = std::find(m_depot_changes.begin(), m_depot_changes.end(), "app:8");
        ASSERT_NE(m_depot_changes.end(), lib_present);
        ASSERT_NE(m_depot_changes.end(), app_present);
        EXPECT_LT(lib_present, app_present);
    }
    p.reset();
    expect_clean_storage();

    // A new pipeline finds the build ready on disk without fetching anything.
    m_service->clear_requests();
    m_recorder.clear();
    {
        pipeline again;
        again.set_status_callback(m_recorder.callback());
        again.start();
        EXPECT_EQ(S::UPDATE_READY, m_recorder.states().front());
    }
    EXPECT_TRUE(requested_paths().empty());
}

TEST_F(depots_test, cached_depots_are_taken_from_the_cache_without_a_transfer)
{
    make_depot(5, "core", {{"c", "core"}});
    make_depot(5, "app", {{"a", "app"}});
    publish(5, {{"core", {true, {}, false, false}}, {"app", {true, {}, false, false}}});
    { auto p = run_until(S::UPDATE_READY); }
    // The same depots in a new build: "app" is served from the cache, "core"
    // (never cached) is fetched again.
    make_depot(6, "core", {{"c", "core"}});
    make_depot(6, "app", {{"a", "app"}});
    publish(6, {{"core", {true, {}, false, false}}, {"app", {true, {}, false, false}}});
    m_service->clear_requests();
    m_recorder.clear();
    auto p = run_until(S::UPDATE_READY);
    EXPECT_EQ((std::vector<std::string>{"/depots/6/core.xz"}), requested_paths());
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "app"}}), tree(depot_path(6, "app")));
    p.reset();
    expect_clean_storage();
}

struct fallback_case {
    const char* name;
    std::vector<std::string> failing;  // suffixes answered 404
    std::vector<std::string> expected;  // suffixes fetched, in order
};

TEST_F(depots_test, transfers_fall_back_from_delta_to_xz_to_plain)
{
    vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
    make_depot(1, "app", {{"a", std::string(50000, 'o')}});
    const auto old_build = publish(1, {{"app", {true, {}, false, false}}});
    { auto p = run_until(S::UPDATE_READY); }
    // Build 1 is the installed one.
    {
        auto installed = pipeline::load_depository(storage("next.json"));
        ASSERT_TRUE(pipeline::save_depository(installed, storage("current.json")));
        fs::remove(storage("next.json"));
    }
    std::string content = std::string(50000, 'o');
    content[100] = 'n';
    make_depot(2, "app", {{"a", content}});
    publish(2, {{"app", {true, {}, false, false}}}, {1});
    const std::string delta = ".delta-" + old_build.depots.at(0).mac;

    const std::vector<fallback_case> cases = {
        {"delta works", {}, {delta}},
        {"delta missing", {delta}, {delta, ".xz"}},
        {"delta and xz missing", {delta, ".xz"}, {delta, ".xz", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_storage / "depots" / "2");
        fs::remove(storage("next.json"));
        m_service->clear_faults();
        m_service->clear_requests();
        m_recorder.clear();
        for (const auto& suffix : c.failing)
            serve_fault("/depots/2/app" + suffix, 404);
        auto p = run_until(S::UPDATE_READY);
        std::vector<std::string> expected;
        for (const auto& suffix : c.expected)
            expected.push_back("/depots/2/app" + suffix);
        EXPECT_EQ(expected, requested_paths());
        EXPECT_EQ((std::map<std::string, std::string>{{"a", content}}), tree(depot_path(2, "app")));
        p.reset();
        expect_clean_storage();
        // The new capsule is cached: drop it so that the next case fetches.
        for (fs::directory_iterator it(m_storage / "cache"), end; it != end; ++it)
            if (it->path().filename() != old_build.depots.at(0).mac)
                fs::remove(it->path());
    }
}

}  // namespace
}  // namespace vyro::pipeline::testing
