// The pipeline's depot operations as another component calls them, each
// through its main path, on a build the pipeline brought to UPDATE_READY:
// depot "app" (required) present, depot "extra" (not required) absent.
// Every case starts from a fresh pipeline over that saved state.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_publish_support.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/protocol/depository_rules.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
using D = updates::Depot;

// The states each depot was reported in, in order.
class depot_watch {
public:
    void record(const updates::Depot_Info& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states[info.name()].push_back(info.state());
        m_condition.notify_all();
    }

    // Whether `name` was reported in `state`, waiting at most 60 s.
    bool wait_for(const std::string& name, int state)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, std::chrono::seconds(60), [&] {
            const auto& seen = m_states[name];
            return std::find(seen.begin(), seen.end(), state) != seen.end();
        });
    }

    std::vector<int> states(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states[name];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::map<std::string, std::vector<int>> m_states;
};

class depot_operations;

struct operation_case {
    const char* name;
    std::function<void(depot_operations&)> run;
};

std::ostream& operator<<(std::ostream& out, const operation_case& c) { return out << c.name; }

class depot_operations : public published_build_fixture, public ::testing::WithParamInterface<operation_case> {
public:
    using published_build_fixture::depot_path;
    using published_build_fixture::expect_cache;
    using published_build_fixture::m_service;
    using published_build_fixture::m_storage;
    using published_build_fixture::m_www;

    void SetUp() override
    {
        published_build_fixture::SetUp();
        make_depot(5, "app", {{"a", "app"}});
        make_depot(5, "extra", {{"e", "extra"}, {"sub/f", "eff"}});
        m_published = publish(5, {{"app", {true, {}, false, false}}, {"extra", {false, {}, false, false}}});
        {
            pipeline first;
            status_recorder recorder;
            first.set_status_callback(recorder.callback());
            ASSERT_TRUE(first.check_for_updates());
            ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY));
        }
        m_pipeline = std::make_unique<pipeline>();
        m_pipeline->set_status_callback(m_recorder.callback());
        m_pipeline->set_depot_callback([this](updates::Depot_Info& info) { m_depots.record(info); });
    }

    void TearDown() override
    {
        m_pipeline.reset();
        if (m_dispatch)
            vyro::util::dp_shutdown();
        published_build_fixture::TearDown();
    }

    // The process-wide dispatch queue, as the installer application starts
    // it: the on-demand requests' poll runs there.
    void start_dispatch()
    {
        vyro::util::dp_initialize();
        m_dispatch = true;
    }

    // The context a caller makes for a depot of build 5.
    updates::Depot_DownloadContext context_of(const std::string& name)
    {
        const auto depot = m_pipeline->find_depot("5", name);
        EXPECT_TRUE(depot.has_value()) << name;
        return updates::make_download_context("5", depot.value_or(D()));
    }

    int state_of(const std::string& name) { return m_pipeline->find_depot("5", name).value_or(D()).state(); }

    // The depot as the build's saved file holds it.
    D saved(const std::string& file, const std::string& name)
    {
        const auto build = pipeline::load_depository(storage(file));
        for (const auto& depot : build.depots())
            if (depot.name() == name)
                return depot;
        return D();
    }

    std::string mac_of(const std::string& name) const
    {
        for (const auto& depot : m_published.depots)
            if (depot.name == name)
                return depot.mac;
        return {};
    }

    std::vector<std::string> requests_for(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& request : m_service->requests())
            if (request.path.rfind(prefix, 0) == 0)
                out.push_back(request.path);
        return out;
    }

    // "extra" fetched by a transfer the caller starts: present with its tree.
    void expect_extra_arrives()
    {
        ASSERT_TRUE(m_depots.wait_for("extra", D::PRESENT)) << ::testing::PrintToString(m_depots.states("extra"));
        EXPECT_EQ("extra", read_file(depot_path(5, "extra") / "e"));
        EXPECT_EQ("eff", read_file(depot_path(5, "extra") / "sub/f"));
        EXPECT_EQ(D::PRESENT, state_of("extra"));
    }

    publisher::publish_result m_published;
    status_recorder m_recorder;
    depot_watch m_depots;
    std::unique_ptr<pipeline> m_pipeline;
    bool m_dispatch = false;
};

TEST_P(depot_operations, main_path) { GetParam().run(*this); }

void process_depot_case(depot_operations& t)
{
    auto context = t.context_of("extra");
    const fs::path capsule = t.m_www / "depots/5/extra";
    t.m_pipeline->process_depot(capsule, context);
    EXPECT_EQ(t.depot_path(5, "extra").string(), context.local_folder());
    EXPECT_EQ((std::vector<std::string>{"e", "sub/f"}),
              std::vector<std::string>(context.files().begin(), context.files().end()));
    EXPECT_EQ("eff", read_file(t.depot_path(5, "extra") / "sub/f"));
    EXPECT_EQ((std::vector<int>{D::VERIFIED, D::PRESENT}), t.m_depots.states("extra"));
    EXPECT_EQ(D::PRESENT, t.saved("next.json", "extra").state());
    // Cached under its mac, a copy: the caller's file stays.
    t.expect_cache(t.m_published, {"app", "extra"});
    EXPECT_TRUE(fs::exists(capsule));
    // A capsule that is not the depot's is refused and changes nothing.
    auto other = t.context_of("extra");
    other.set_depot_name("app");
    other.set_mac(t.mac_of("app"));
    EXPECT_ANY_THROW(t.m_pipeline->process_depot(capsule, other));
    EXPECT_EQ("app", read_file(t.depot_path(5, "app") / "a"));
}

// The on-demand request of a depot of the installed build; a request that
// failed is served again by the poll.
void download_depot_case(depot_operations& t)
{
    t.start_dispatch();
    t.m_pipeline->promote_build();
    t.m_pipeline->set_depot_query_interval_for_testing(std::chrono::milliseconds(50));
    for (const char* path : {"/depots/5/extra", "/depots/5/extra.xz"}) {
        vyro::tools::fault refused;
        refused.status = 403;
        t.m_service->add_fault(path, refused);
    }
    const auto info = t.m_pipeline->download_depot("extra");
    EXPECT_EQ("extra", info.name());
    EXPECT_EQ("5", info.build_id());
    EXPECT_EQ(D::DOWNLOADING, info.state());
    // Refused in both forms: back to REQUESTED, with the report.
    ASSERT_TRUE(t.m_depots.wait_for("extra", D::REQUESTED));
    updates::Status error;
    ASSERT_TRUE(t.m_recorder.wait_for(S::UPDATER_ERROR, &error));
    EXPECT_EQ(9, error.error_code());
    t.m_service->clear_faults();
    t.expect_extra_arrives();
    EXPECT_EQ(D::PRESENT, t.saved("current.json", "extra").state());
    // Present: the request reports the depot's folder and files.
    const auto present = t.m_pipeline->download_depot("extra");
    EXPECT_EQ(D::PRESENT, present.state());
    EXPECT_EQ(t.depot_path(5, "extra").string(), present.local_folder());
    EXPECT_EQ(2, present.files_size());
    EXPECT_TRUE(t.m_pipeline->download_depot("unknown").name().empty());
}

void set_depot_state_case(depot_operations& t)
{
    t.m_pipeline->set_depot_state("5", "extra", D::REQUESTED);
    EXPECT_EQ(D::REQUESTED, t.state_of("extra"));
    EXPECT_EQ((std::vector<int>{D::REQUESTED}), t.m_depots.states("extra"));
    EXPECT_EQ(D::REQUESTED, t.saved("next.json", "extra").state());
    // A depot or build the pipeline does not hold: nothing.
    t.m_pipeline->set_depot_state("5", "unknown", D::REQUESTED);
    t.m_pipeline->set_depot_state("6", "extra", D::PRESENT);
    EXPECT_TRUE(t.m_depots.states("unknown").empty());
    EXPECT_EQ((std::vector<int>{D::REQUESTED}), t.m_depots.states("extra"));

    // Every move is saved as it happens (each save replaces the file, so its
    // inode tells), the states on the way included.
    const auto inode = [&t] {
        struct stat st {};
        return ::stat((t.m_storage / "next.json").c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto before = inode();
    ASSERT_NE(0u, before);
    for (const auto state : {D::DOWNLOADING, D::DOWNLOADED, D::VERIFYING, D::VERIFIED, D::ABSENT}) {
        t.m_pipeline->set_depot_state("5", "extra", state);
        EXPECT_EQ(state, t.state_of("extra"));
        EXPECT_EQ(state, t.saved("next.json", "extra").state());
        EXPECT_NE(before, inode()) << "not saved in state " << state;
        before = inode();
    }
    EXPECT_EQ((std::vector<int>{D::REQUESTED, D::DOWNLOADING, D::DOWNLOADED, D::VERIFYING, D::VERIFIED, D::ABSENT}),
              t.m_depots.states("extra"));
}

void update_depot_state_case(depot_operations& t)
{
    auto context = t.context_of("extra");
    t.m_pipeline->update_depot_state(context, D::VERIFYING);
    EXPECT_EQ(D::VERIFYING, t.state_of("extra"));
    EXPECT_EQ(D::VERIFYING, t.saved("next.json", "extra").state());
    context.set_depot_name("unknown");
    t.m_pipeline->update_depot_state(context, D::PRESENT);
    EXPECT_EQ((std::vector<int>{D::VERIFYING}), t.m_depots.states("extra"));
    EXPECT_TRUE(t.m_depots.states("unknown").empty());
}

void find_depot_case(depot_operations& t)
{
    const auto app = t.m_pipeline->find_depot("5", "app");
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(D::PRESENT, app->state());
    EXPECT_EQ(t.depot_path(5, "app").string(), app->local_folder());
    EXPECT_EQ(t.mac_of("app"), app->mac());
    EXPECT_EQ(D::ABSENT, t.m_pipeline->find_depot("5", "extra")->state());
    EXPECT_FALSE(t.m_pipeline->find_depot("5", "unknown").has_value());
    EXPECT_FALSE(t.m_pipeline->find_depot("6", "app").has_value());
}

void update_depot_to_present_case(depot_operations& t)
{
    auto context = t.context_of("extra");
    context.set_local_folder("/elsewhere/extra");
    context.add_files("e");
    t.m_pipeline->update_depot_to_present(context);
    const auto extra = t.m_pipeline->find_depot("5", "extra");
    EXPECT_EQ(D::PRESENT, extra->state());
    EXPECT_EQ("/elsewhere/extra", extra->local_folder());
    EXPECT_EQ(1, extra->files_size());
    EXPECT_EQ((std::vector<int>{D::VERIFIED, D::PRESENT}), t.m_depots.states("extra"));
}

// The next build is complete: ready is reported from the states a check
// passes through, and only when every required depot is present.
void check_for_updates_ready_case(depot_operations& t)
{
    ASSERT_TRUE(t.m_pipeline->modify_state(S::NO_UPDATES, S::UPDATE_DOWNLOADING));
    t.m_pipeline->set_depot_state("5", "app", D::REQUESTED);
    t.m_pipeline->check_for_updates_ready();
    EXPECT_EQ(S::UPDATE_DOWNLOADING, t.m_pipeline->status().state());
    t.m_pipeline->set_depot_state("5", "app", D::PRESENT);
    t.m_pipeline->check_for_updates_ready();
    EXPECT_EQ(S::UPDATE_READY, t.m_pipeline->status().state());
    EXPECT_EQ(S::UPDATE_READY, t.m_recorder.reports().back().state());
}

void download_compressed_depot_async_case(depot_operations& t)
{
    t.m_pipeline->set_depot_state("5", "extra", D::DOWNLOADING);
    t.m_pipeline->download_compressed_depot_async(t.context_of("extra"), compression::xz);
    t.expect_extra_arrives();
    EXPECT_EQ((std::vector<std::string>{"/depots/5/extra.xz"}), t.requests_for("/depots/5/extra"));
}

void download_depot_async_case(depot_operations& t)
{
    t.m_pipeline->set_depot_state("5", "extra", D::DOWNLOADING);
    t.m_pipeline->download_depot_async(t.context_of("extra"));
    t.expect_extra_arrives();
    EXPECT_EQ((std::vector<std::string>{"/depots/5/extra"}), t.requests_for("/depots/5/extra"));
}

// A job the pipeline does not hold: its transfers go on undisturbed.
void download_jobs_remove_case(depot_operations& t)
{
    t.m_pipeline->set_depot_state("5", "extra", D::DOWNLOADING);
    t.m_pipeline->download_depot_async(t.context_of("extra"));
    t.m_pipeline->download_jobs_remove(nullptr);
    t.expect_extra_arrives();
}

// Entries are named by their bytes' SHA-256.
void cache_manager_add_and_remove_case(depot_operations& t)
{
    const std::string key = vyro::util::crypto::sha256("first");
    std::istringstream first("first");
    EXPECT_TRUE(t.m_pipeline->cache_manager_add(key, first));
    EXPECT_EQ("first", read_file(t.m_storage / "cache" / key));
    // An entry is never overwritten; bytes without the key as digest and a
    // key that is no digest are refused.
    std::istringstream again("first");
    EXPECT_FALSE(t.m_pipeline->cache_manager_add(key, again));
    const std::string other = vyro::util::crypto::sha256("other");
    std::istringstream wrong("not other");
    EXPECT_FALSE(t.m_pipeline->cache_manager_add(other, wrong));
    EXPECT_FALSE(fs::exists(t.m_storage / "cache" / other));
    std::istringstream refused("bytes");
    EXPECT_FALSE(t.m_pipeline->cache_manager_add("../escape", refused));
    EXPECT_TRUE(t.m_pipeline->cache_manager_remove(key));
    EXPECT_FALSE(fs::exists(t.m_storage / "cache" / key));
    EXPECT_TRUE(t.m_pipeline->cache_manager_remove(key)) << "a missing entry counts as removed";
    EXPECT_FALSE(t.m_pipeline->cache_manager_remove("../escape"));
}

void set_progress_case(depot_operations& t)
{
    t.m_pipeline->set_progress(S::UNCOMPRESS, 42.5f, 1000.0f, 500, 2000);
    const auto progress = t.m_recorder.reports().back().progress();
    EXPECT_EQ(S::UNCOMPRESS, progress.type());
    EXPECT_FLOAT_EQ(42.5f, progress.percent());
    EXPECT_FLOAT_EQ(1000.0f, progress.rate());
    EXPECT_EQ(500u, progress.download_size());
    EXPECT_EQ(2000u, progress.expected_size());
}

// The marker file below the file-system root, looked for once per pipeline.
void is_depot_signature_check_enabled_case(depot_operations& t)
{
    const fs::path marker = vyro::kit::system_path(s_signature_check_file);
    EXPECT_FALSE(t.m_pipeline->is_depot_signature_check_enabled());
    write_file(marker, "");
    EXPECT_FALSE(t.m_pipeline->is_depot_signature_check_enabled());
    EXPECT_TRUE(pipeline().is_depot_signature_check_enabled());
}

INSTANTIATE_TEST_SUITE_P(
    pipeline, depot_operations,
    ::testing::Values(operation_case{"process_depot", process_depot_case},
                      operation_case{"download_depot", download_depot_case},
                      operation_case{"set_depot_state", set_depot_state_case},
                      operation_case{"update_depot_state", update_depot_state_case},
                      operation_case{"find_depot", find_depot_case},
                      operation_case{"update_depot_to_present", update_depot_to_present_case},
                      operation_case{"check_for_updates_ready", check_for_updates_ready_case},
                      operation_case{"download_compressed_depot_async", download_compressed_depot_async_case},
                      operation_case{"download_depot_async", download_depot_async_case},
                      operation_case{"download_jobs_remove", download_jobs_remove_case},
                      operation_case{"cache_manager_add_and_remove", cache_manager_add_and_remove_case},
                      operation_case{"set_progress", set_progress_case},
                      operation_case{"is_depot_signature_check_enabled", is_depot_signature_check_enabled_case}),
    [](const ::testing::TestParamInfo<operation_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyro::pipeline::testing
