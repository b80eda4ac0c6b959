/*
 * Drives a pipeline directly and checks three things: the reports its status callback receives,
 * the state its getters return and the JSON documents in the storage folder. Documents that a
 * pipeline should find at construction are planted or removed before it is created, because the
 * fixture has already written a pipeline.json. The recorder is read straight after the calls,
 * without waiting, so the expected reports must be published before those calls return.
 */
#include "vyro/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include "pipeline_test_support.hpp"
#include "vyro/configuration/servers.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;

class pipeline_status_test : public pipeline_fixture {
protected:
    // The callback holds a pointer to this recorder. As a fixture member it outlives the pipeline
    // that a test body creates.
    status_recorder m_recorder;
};

TEST_F(pipeline_status_test, without_saved_state_a_new_pipeline_has_the_defaults_and_writes_nothing)
{
    // The fixture's pipeline.json names the local service, so leaving it in place would give that
    // host instead of the default one.
    fs::remove(storage("pipeline.json"));
    pipeline p;
    p.set_status_callback(m_recorder.callback());
    EXPECT_EQ(S::NO_UPDATES, p.status().state());
    const auto channel = p.channel();
    EXPECT_EQ("public", channel.name());
    EXPECT_EQ(vyro::configuration::servers::pipeline_default_host(), channel.pipeline_host());
    EXPECT_EQ("", channel.password());
    const auto periodic = p.periodic_check();
    EXPECT_TRUE(periodic.check_periodically());
    // One day: 24 * 60 * 60 seconds.
    EXPECT_EQ(86400u, periodic.interval_in_seconds());
    EXPECT_EQ("", periodic.next_check_due_date());
    EXPECT_TRUE(periodic.download_automatically());
    EXPECT_EQ("", p.current_depository().build_id());
    EXPECT_EQ(0, p.next_depository().depots_size());
    EXPECT_TRUE(m_recorder.reports().empty());
    for (const char* name : {"pipeline.json", "periodic_check.json", "current.json", "next.json"})
        EXPECT_FALSE(fs::exists(storage(name))) << name;
}

TEST_F(pipeline_status_test, each_status_operation_publishes_one_clean_report)
{
    pipeline p;
    p.set_status_callback(m_recorder.callback());

    // Even a pipeline that was never started publishes a report when stopped.
    p.stop();
    ASSERT_EQ(1u, m_recorder.reports().size());
    auto report = m_recorder.reports().back();
    EXPECT_EQ(S::NO_UPDATES, report.state());
    EXPECT_EQ(0, report.error_code());
    EXPECT_EQ("", report.error_message());

    p.set_error(5, "x");
    ASSERT_EQ(2u, m_recorder.reports().size());
    report = m_recorder.reports().back();
    EXPECT_EQ(S::UPDATER_ERROR, report.state());
    EXPECT_EQ(5, report.error_code());
    EXPECT_EQ("x", report.error_message());
    EXPECT_FALSE(report.has_progress());
    EXPECT_EQ(0u, report.retry_countdown());

    // The first argument is the state expected now. After set_error that is UPDATER_ERROR, so this
    // call changes nothing and the count stays at 2.
    EXPECT_FALSE(p.modify_state(S::UPDATE_AVAILABLE, S::UPDATE_READY));
    EXPECT_EQ(2u, m_recorder.reports().size());
    // The expected state matches this time, and the transition also clears code 5 and message "x".
    EXPECT_TRUE(p.modify_state(S::UPDATER_ERROR, S::UPDATE_READY));
    ASSERT_EQ(3u, m_recorder.reports().size());
    report = m_recorder.reports().back();
    EXPECT_EQ(S::UPDATE_READY, report.state());
    EXPECT_EQ(0, report.error_code());
    EXPECT_EQ("", report.error_message());

    // A callback removed sees nothing more.
    p.set_status_callback(nullptr);
    p.stop();
    EXPECT_EQ(3u, m_recorder.reports().size());
}

TEST_F(pipeline_status_test, find_depository_prefers_the_current_build)
{
    // Both files get build 77 and differ only in version, so the version found tells which file
    // answered.
    updates::Depository build;
    build.set_build_id("77");
    build.set_version("current");
    ASSERT_TRUE(pipeline::save_depository(build, storage("current.json")));
    build.set_version("next");
    ASSERT_TRUE(pipeline::save_depository(build, storage("next.json")));
    pipeline p;
    const auto found = p.find_depository("77");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ("current", found->version());
    EXPECT_FALSE(p.find_depository("78").has_value());
    EXPECT_FALSE(p.find_depository("").has_value());
}

TEST_F(pipeline_status_test, purge_saves_the_defaults_and_works_with_a_daily_interval)
{
    updates::Depository next;
    next.set_build_id("5");
    ASSERT_TRUE(pipeline::save_depository(next, storage("next.json")));
    pipeline p;
    p.set_status_callback(m_recorder.callback());
    p.purge();
    // Only the first report is compared, since the check queued by the restart may add more.
    EXPECT_EQ(S::NO_UPDATES, m_recorder.states().front());
    EXPECT_EQ(86400u, p.periodic_check().interval_in_seconds());
    // The restart after the purge queues the periodic check, which saves the
    // first due date with the interval in memory.
    const auto saved = nlohmann::json::parse(read_file(storage("periodic_check.json")));
    EXPECT_EQ(86400, saved["intervalInSeconds"]);
    EXPECT_EQ(true, saved["checkPeriodically"]);
    EXPECT_EQ(true, saved["downloadAutomatically"]);
    // Eight date digits, a "T" and six time digits, as in 20000101T000000.
    EXPECT_EQ(15u, saved["nextCheckDueDate"].get<std::string>().size());
    EXPECT_EQ("", pipeline::load_depository(storage("next.json")).build_id());
    EXPECT_EQ("", p.next_depository().build_id());
    EXPECT_EQ(vyro::configuration::servers::pipeline_default_host(), p.channel().pipeline_host());
    // The fixture had put the local service's address here, so the default host proves that the
    // purge rewrote the file.
    const auto channel = nlohmann::json::parse(read_file(storage("pipeline.json")));
    EXPECT_EQ(vyro::configuration::servers::pipeline_default_host(), channel["currentChannel"]["pipelineHost"]);
}

TEST_F(pipeline_status_test, a_second_start_does_nothing)
{
    pipeline p;
    p.start();
    ASSERT_TRUE(fs::exists(storage("current.json")));
    // The file serves as a marker: start writes it, so its absence after the next start shows that
    // call did no work. Only a stop in between makes start write it again.
    fs::remove(storage("current.json"));
    p.start();
    EXPECT_FALSE(fs::exists(storage("current.json")));
    p.stop();
    p.start();
    EXPECT_TRUE(fs::exists(storage("current.json")));
}

TEST_F(pipeline_status_test, reset_reports_no_updates_then_the_due_check)
{
    // A due date long past makes the check due at once, so it follows the reset without waiting
    // for the interval.
    write_file(storage("periodic_check.json"),
               R"({"checkPeriodically": true, "intervalInSeconds": 60, "nextCheckDueDate": "20000101T000000",
                   "downloadAutomatically": true})");
    pipeline p;
    p.set_status_callback(m_recorder.callback());
    p.reset();
    const auto states = m_recorder.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(S::NO_UPDATES, states[0]);
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, states[1]);
}

TEST_F(pipeline_status_test, destroying_the_pipeline_calls_no_callback)
{
    auto p = std::make_unique<pipeline>();
    p->set_status_callback(m_recorder.callback());
    p->start();
    // Destroys the pipeline before the recorder is read, so a report from start or from the
    // destructor would be caught.
    p = nullptr;
    EXPECT_TRUE(m_recorder.reports().empty());
}

}  // namespace
}  // namespace vyro::pipeline::testing
