/*
 * Drives the pipeline's periodic update check with a clock the test sets, so due dates can be
 * compared to the second. A test plants periodic_check.json where it needs one, makes the
 * pipeline, and then calls start() or runs an alarm by hand. It judges the outcome by the recorded
 * status reports and by the due date, both in memory and in the file, since the two can differ.
 * The last test lets a real timer thread raise the alarm instead.
 */
#include "vyro/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "pipeline_test_support.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-03-01 12:00:00 UTC.
const system_clock::time_point t0 = system_clock::from_time_t(1772366400);
const char* const t0_text = "20260301T120000";
const char* const t0_plus_day = "20260302T120000";

class periodic_test : public pipeline_fixture {
protected:
    // `due` is written unchecked, so empty or malformed text can be planted too.
    void plant_periodic(const std::string& due, bool periodically = true)
    {
        nlohmann::json document = {{"checkPeriodically", periodically},
                                   {"intervalInSeconds", 86400},
                                   {"nextCheckDueDate", due},
                                   {"downloadAutomatically", true}};
        write_file(storage("periodic_check.json"), document.dump(1));
    }

    std::unique_ptr<pipeline> make_pipeline()
    {
        auto p = std::make_unique<pipeline>();
        // The clock reads m_now at each call, so a later assignment moves time for a pipeline that
        // already exists.
        p->set_clock([this] { return m_now.load(); });
        p->set_status_callback(m_recorder.callback());
        return p;
    }

    // One alarm of the periodic-check timer, run here.
    void alarm(pipeline& p)
    {
        // This timer is not started; it only serves as the argument. The alarm runs in the calling
        // thread, so its reports can be checked on return.
        vyro::kit::timer timer(p);
        p.alarm(timer);
    }

    std::string saved_due_date() const
    {
        return nlohmann::json::parse(read_file(storage("periodic_check.json")))["nextCheckDueDate"];
    }

    // Atomic because a timer's thread may read it through the clock.
    std::atomic<system_clock::time_point> m_now{t0};
    status_recorder m_recorder;
};

TEST_F(periodic_test, first_start_stores_a_due_date_one_day_ahead_and_checks_nothing)
{
    auto p = make_pipeline();
    p->start();
    EXPECT_EQ(t0_plus_day, p->periodic_check().next_check_due_date());
    EXPECT_EQ(t0_plus_day, saved_due_date());
    EXPECT_TRUE(m_recorder.reports().empty());
    EXPECT_TRUE(log_contains("Scheduling update check to run in 86400 seconds from now...\n"));
}

TEST_F(periodic_test, a_past_due_date_runs_a_check_at_start)
{
    // One hour before t0. The next date counts from now, not from the missed one: 12:00 the next
    // day, not 11:00.
    plant_periodic("20260301T110000");
    auto p = make_pipeline();
    p->start();
    ASSERT_FALSE(m_recorder.states().empty());
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, m_recorder.states().front());
    EXPECT_EQ(t0_plus_day, p->periodic_check().next_check_due_date());
    EXPECT_EQ(t0_plus_day, saved_due_date());
}

TEST_F(periodic_test, the_due_time_itself_is_not_yet_due)
{
    plant_periodic(t0_text);
    auto p = make_pipeline();
    p->start();
    alarm(*p);
    EXPECT_TRUE(m_recorder.reports().empty());
    EXPECT_EQ(t0_text, p->periodic_check().next_check_due_date());

    // The comparison is strict: equal times run nothing, one second more does. The new date is t0
    // + 1 s + 86400 s, hence 12:00:01.
    m_now = t0 + seconds(1);
    alarm(*p);
    ASSERT_FALSE(m_recorder.states().empty());
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, m_recorder.states().front());
    EXPECT_EQ("20260302T120001", p->periodic_check().next_check_due_date());
}

TEST_F(periodic_test, an_unreadable_due_date_is_replaced_in_memory_without_a_check)
{
    // In turn: a word, separators, month 13, and a fraction of a second.
    for (const char* bad : {"tomorrow", "2026-03-01T12:00:00", "20261301T120000", "20260301T120000.5"}) {
        SCOPED_TRACE(bad);
        m_recorder.clear();
        m_log.clear();
        plant_periodic(bad);
        auto p = make_pipeline();
        p->start();
        EXPECT_TRUE(m_recorder.reports().empty());
        EXPECT_EQ(t0_plus_day, p->periodic_check().next_check_due_date());
        EXPECT_TRUE(log_contains(std::string("Failed to parse last check value '") + bad + "' to a posix time"));
        // Not saved: the file still holds the bad text.
        EXPECT_EQ(bad, saved_due_date());
    }
}

TEST_F(periodic_test, with_periodic_checks_off_nothing_is_scheduled)
{
    // The empty date stays empty, unlike unreadable text with checks on.
    plant_periodic("", false);
    auto p = make_pipeline();
    p->start();
    alarm(*p);
    EXPECT_EQ("", p->periodic_check().next_check_due_date());
    EXPECT_EQ("", saved_due_date());
    EXPECT_TRUE(m_recorder.reports().empty());
}

TEST_F(periodic_test, a_scheduled_check_clears_an_error_first)
{
    plant_periodic(t0_text);
    auto p = make_pipeline();
    p->set_error(8, "earlier failure");
    // Drops what set_error() reported, so that states[0] comes from the alarm.
    m_recorder.clear();
    m_now = t0 + seconds(5);
    alarm(*p);
    const auto states = m_recorder.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(S::NO_UPDATES, states[0]);
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, states[1]);
}

TEST_F(periodic_test, a_scheduled_check_while_downloading_only_moves_the_due_date)
{
    plant_periodic(t0_text);
    auto p = make_pipeline();
    ASSERT_TRUE(p->modify_state(S::NO_UPDATES, S::UPDATE_DOWNLOADING));
    m_recorder.clear();
    m_now = t0 + seconds(5);
    alarm(*p);
    EXPECT_TRUE(m_recorder.reports().empty());
    EXPECT_EQ(S::UPDATE_DOWNLOADING, p->status().state());
    // The date moves on and is saved although no check ran: t0 + 5 s + one day.
    EXPECT_EQ("20260302T120005", p->periodic_check().next_check_due_date());
    EXPECT_EQ("20260302T120005", saved_due_date());
}

TEST_F(periodic_test, the_timer_runs_the_alarm_on_its_own_thread)
{
    plant_periodic(t0_text);
    auto p = make_pipeline();
    m_now = t0 + seconds(1);
    // Declared after the pipeline, so it is destroyed before the object it refers to.
    vyro::kit::timer timer(*p);
    timer.start(std::chrono::milliseconds(1));
    ASSERT_TRUE(m_recorder.wait_for(S::CHECKING_FOR_UPDATES));
    // The awaited report comes from within the alarm, which may still be running.
    timer.wait_for_alarms();
}

}  // namespace
}  // namespace vyro::pipeline::testing
