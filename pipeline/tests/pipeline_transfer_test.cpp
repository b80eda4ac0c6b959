// A depot's transfers across runs and forms: what an earlier run left in
// the download folder waits until the details say which depots the next
// build has (a launch that cleared the saved builds loses nothing the
// details name again), and a depot has one deadline whichever forms it is
// fetched in.

#include <sys/stat.h>

#include <chrono>
#include <map>

#include "pipeline_publish_support.hpp"
#include "vyro/downloader/download_job.hpp"
#include "vyro/pipeline/depot_download_job.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using S = updates::Status;

class transfer_test : public published_build_fixture {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        m_files = {{"a.bin", noise(600000, 1)}, {"b/c.txt", "second"}};
        make_depot(5, "app", m_files);
        m_published = publish(5, {{"app", {true, {}, false, false}}});
    }

    void TearDown() override
    {
        vyro::downloader::set_default_transfer_limits(m_limits);
        published_build_fixture::TearDown();
    }

    std::string mac() const { return m_published.depots.at(0).mac; }

    std::map<std::string, std::string> m_files;
    publisher::publish_result m_published;
    status_recorder m_recorder;
    const vyro::downloader::transfer_limits m_limits = vyro::downloader::default_transfer_limits();
};

TEST_F(transfer_test, an_earlier_runs_leftovers_wait_for_the_details_and_only_what_they_name_stays)
{
    const fs::path downloads = storage("downloads");
    fs::create_directories(downloads);
    ::chmod(downloads.c_str(), 0700);
    const std::string served = read_file(m_www / "depots/5/app.xz");
    const std::size_t held = served.size() / 2;
    // Half of this build's xz transfer, and what no depot names any more: a
    // transfer of another build, a staging folder, a verified capsule.
    const std::string part = depot_download_job::transfer_file_name(m_service->url("/depots/5/app.xz"), mac());
    write_file(downloads / part, served.substr(0, held), 0600);
    const std::string other_part =
        depot_download_job::transfer_file_name(m_service->url("/depots/4/app.xz"), std::string(64, 'b'));
    write_file(downloads / other_part, "old", 0600);
    write_file(downloads / "0123.staging/x", "old", 0600);
    write_file(downloads / std::string(64, 'c'), "old", 0600);
    const std::set<std::string> planted = all_paths(downloads);
    // As after the installer's launch clean-up: no saved builds.
    ASSERT_FALSE(fs::exists(storage("next.json")));
    ASSERT_FALSE(fs::exists(storage("current.json")));

    pipeline p;
    // Nothing is known of the next build yet: nothing goes.
    EXPECT_EQ(planted, all_paths(downloads));
    p.set_status_callback(m_recorder.callback());
    ASSERT_TRUE(p.check_for_updates());
    ASSERT_TRUE(m_recorder.wait_for(S::UPDATE_READY));

    // The transfer went on where the earlier run stopped.
    std::uint64_t sent = 0;
    for (const auto& request : m_service->requests()) {
        if (request.path.rfind("/depots/", 0) != 0)
            continue;
        EXPECT_EQ("/depots/5/app.xz", request.path);
        EXPECT_EQ("bytes=" + std::to_string(held) + "-", request.range);
        sent += request.body_bytes;
    }
    EXPECT_EQ(served.size() - held, sent);
    EXPECT_EQ(m_files, file_tree(depot_path(5, "app")));
    // What no depot named is gone; what the depot used is gone with it.
    EXPECT_EQ((std::set<std::string>{}), all_paths(downloads));
    EXPECT_TRUE(log_contains("Removing '" + other_part + "' of an earlier run from the download folder"));
}

// The xz form sends nothing for most of the deadline, then bytes that are
// not xz; the plain form trickles. The plain form gets only what is left of
// the depot's deadline, not one of its own.
TEST_F(transfer_test, a_depot_has_one_deadline_whatever_forms_it_is_fetched_in)
{
    auto limits = m_limits;
    limits.deadline_base_s = 10;
    // The depot's size adds nothing to the deadline at this rate.
    limits.min_average_rate = UINT32_MAX;
    vyro::downloader::set_default_transfer_limits(limits);
    write_file(m_www / "depots/5/app.xz", noise(300000, 9));
    vyro::tools::fault late;
    late.stall_ms = 8000;
    m_service->add_fault("/depots/5/app.xz", late);
    vyro::tools::fault trickle;
    trickle.throttle = 100;
    m_service->add_fault("/depots/5/app", trickle);

    pipeline p;
    p.set_status_callback(m_recorder.callback());
    ASSERT_TRUE(p.check_for_updates());
    updates::Status error;
    ASSERT_TRUE(m_recorder.wait_for(S::UPDATER_ERROR, &error));
    const auto failed = std::chrono::steady_clock::now();
    EXPECT_EQ(6, error.error_code());
    EXPECT_EQ("Connection timed out: depot 'app' did not arrive within its deadline of 10 s (" +
                  m_service->url("/depots/5/app") + ": no complete answer before the transfer's deadline)",
              error.error_message());
    // Both forms were tried, within one deadline counted from the first
    // form's request: the plain form, asked for once the xz form had taken
    // eight seconds, had only what was left of it, not ten seconds of its
    // own. Judged by when the service saw each request, not by how long the
    // whole check took on a loaded machine. The pipeline counts from before
    // its request reached the service, and the transfer's own time-out may
    // end up to 10 ms before the deadline: the first bound allows for both.
    std::map<std::string, std::chrono::steady_clock::time_point> asked;
    for (const auto& request : m_service->requests())
        if (request.path.rfind("/depots/", 0) == 0)
            asked.emplace(request.path, request.received);
    ASSERT_EQ(2u, asked.size());
    ASSERT_EQ(1u, asked.count("/depots/5/app.xz"));
    ASSERT_EQ(1u, asked.count("/depots/5/app"));
    EXPECT_GE(failed - asked["/depots/5/app.xz"], 9500ms);
    EXPECT_LT(failed - asked["/depots/5/app"], 10s);
}

}  // namespace
}  // namespace vyro::pipeline::testing
