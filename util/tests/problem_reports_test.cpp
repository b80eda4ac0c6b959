// Problem reports: the sink that crash reporting installs, and what a report
// does with and without it.
#include "vyro/util/problem_reports.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace reports = vyro::util::problem_reports;
using vyro::crash_reporting::level_t;

// One call as the sink received it. Here first holds the category, transaction or origin, and
// second is filled by exception events alone.
struct report {
    std::string kind;
    // Kept as a plain number, because the tests also pin the values: debug is -1, info 0, warning
    // 1 and error 2.
    int level;
    std::string first;
    std::string second;
    std::string message;
};

// Keeps the calls in the order in which they arrive. The three kinds all pass through record(), so
// a derived sink changes its behaviour for all of them by overriding that one function.
class recording_sink : public reports::sink {
public:
    void breadcrumb(level_t level, const std::string& category, const std::string& message) override
    {
        record({"breadcrumb", level, category, "", message});
    }
    void simple_event(level_t level, const std::string& transaction, const std::string& message) override
    {
        record({"simple_event", level, transaction, "", message});
    }
    void exception_event(level_t level, const std::string& origin, const std::string& exception_type,
                         const std::string& message) override
    {
        record({"exception_event", level, origin, exception_type, message});
    }
    std::vector<report> reports()
    {
        // Returns a copy made under the lock, so a test can go through it while other threads
        // still report.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

protected:
    // May run on several threads at once, as each report arrives on the thread that made it.
    virtual void record(report r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(std::move(r));
    }

private:
    std::mutex m_mutex;
    std::vector<report> m_reports;
};

// Removes the sink at the end of a test, also when it fails.
struct installed_for_test {
    // Holds a reference only, so the sink must be declared before this object. The check does not
    // stop the test, because a constructor cannot use the asserting form.
    explicit installed_for_test(reports::sink& s) : sink(s) { EXPECT_TRUE(reports::install(sink)); }
    // Runs even if the installation was refused. That does no harm, since remove() ignores a sink
    // that is not the installed one.
    ~installed_for_test() { reports::remove(sink); }
    reports::sink& sink;
};

// A format the compiler cannot see, so that a call with fewer arguments than
// conversions compiles; without a sink it must not be read.
const std::string three_strings_text = "%s %s %s";
const char* three_strings() { return three_strings_text.c_str(); }

TEST(problem_reports, without_a_sink_reports_return_without_reading_their_format)
{
    // Must stop the test: with a sink in place the calls below would be formatted, and reading
    // three strings where one was passed is undefined.
    ASSERT_FALSE(reports::installed());
    reports::breadcrumb(vyro::crash_reporting::warning, "category", three_strings(), "only one");
    reports::simple_event(vyro::crash_reporting::error, "transaction", three_strings(), "only one");
    reports::exception_event(vyro::crash_reporting::error, "origin", "type", three_strings(), "only one");
}

TEST(problem_reports, each_report_reaches_the_sink_formatted_with_its_texts)
{
    recording_sink sink;
    {
        // Lives to the end of this block, so the report after it finds no sink and must not be
        // among the four received.
        installed_for_test installed(sink);
        reports::breadcrumb(vyro::crash_reporting::warning, "router_watchdog",
                            "Request %s has not completed in a long time", "GET /x");
        reports::simple_event(vyro::crash_reporting::error, "settings", "Settings write error: %d", 7);
        reports::exception_event(vyro::crash_reporting::error, "settings", "std::exception",
                                 "Settings write exception: %s", "disk full");
        // Longer than a small fixed buffer would hold; the message has to arrive with all 5000
        // characters.
        const std::string long_text(5000, 'x');
        reports::simple_event(vyro::crash_reporting::info, "pipeline", "%s", long_text.c_str());
    }
    reports::simple_event(vyro::crash_reporting::error, "after", "%s", "removed");

    const auto got = sink.reports();
    // Stops here on a wrong count, because the lines below index the entries.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, "breadcrumb");
    EXPECT_EQ(got[0].level, 1);
    EXPECT_EQ(got[0].first, "router_watchdog");
    EXPECT_EQ(got[0].message, "Request GET /x has not completed in a long time");
    EXPECT_EQ(got[1].kind, "simple_event");
    EXPECT_EQ(got[1].level, 2);
    EXPECT_EQ(got[1].message, "Settings write error: 7");
    // The text before the number has 22 characters and the number has one. A terminating zero
    // counted as part of the message would make it 24.
    EXPECT_EQ(got[1].message.size(), 23u);
    EXPECT_EQ(got[2].kind, "exception_event");
    EXPECT_EQ(got[2].first, "settings");
    EXPECT_EQ(got[2].second, "std::exception");
    EXPECT_EQ(got[2].message, "Settings write exception: disk full");
    EXPECT_EQ(got[3].message.size(), 5000u);
    EXPECT_EQ(got[3].level, 0);
}

TEST(problem_reports, one_sink_at_a_time_and_only_its_owner_removes_it)
{
    recording_sink first;
    recording_sink second;
    ASSERT_TRUE(reports::install(first));
    // A second sink is refused and does not take the place of the first, as the next report shows
    // by arriving at the first.
    EXPECT_FALSE(reports::install(second));
    reports::remove(second);  // not installed: nothing happens
    EXPECT_TRUE(reports::installed());
    reports::breadcrumb(vyro::crash_reporting::info, "c", "%s", "to first");
    reports::remove(first);
    EXPECT_FALSE(reports::installed());
    // Once the owner has removed its sink the place is free, and the sink refused before can be
    // installed.
    ASSERT_TRUE(reports::install(second));
    reports::breadcrumb(vyro::crash_reporting::info, "c", "%s", "to second");
    reports::remove(second);
    EXPECT_EQ(first.reports().size(), 1u);
    ASSERT_EQ(second.reports().size(), 1u);
    EXPECT_EQ(second.reports()[0].message, "to second");
}

TEST(problem_reports, an_empty_format_gives_an_empty_message)
{
    recording_sink sink;
    {
        installed_for_test installed(sink);
        const std::string empty;
        reports::breadcrumb(vyro::crash_reporting::debug, "c", empty.c_str(), 0);
    }
    // The report still arrives although there is no text; an empty message is not a reason to drop
    // it.
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].message, "");
    // The lowest level used here is passed on like the others, as a negative number.
    EXPECT_EQ(sink.reports()[0].level, -1);
}

// A sink whose first call waits until the test lets it go.
class blocking_sink : public recording_sink {
public:
    // Set when the first call is inside the sink. A test has to wait for it before it starts the
    // removal, or the removal might find nobody inside.
    std::promise<void> entered;
    // May be called once only: a promise throws when its value is set a second time.
    void let_go() { m_release.set_value(); }

protected:
    void record(report r) override
    {
        // The exchange lets exactly one call see true, so the promise is set once and later calls
        // pass straight through. The wait comes before the base class takes its lock, so a held
        // call blocks nobody else.
        if (m_first.exchange(false)) {
            entered.set_value();
            m_released.wait();
        }
        recording_sink::record(std::move(r));
    }

private:
    std::promise<void> m_release;
    // Built from m_release, so it must be declared after it: members are initialised in the order
    // of their declaration.
    std::shared_future<void> m_released{m_release.get_future().share()};
    std::atomic<bool> m_first{true};
};

TEST(problem_reports_concurrency, removal_waits_for_calls_inside_the_sink_and_later_reports_return_at_once)
{
    blocking_sink sink;
    ASSERT_TRUE(reports::install(sink));
    // Needs a thread of its own, because the call stays inside the sink until let_go().
    std::thread reporter([] { reports::simple_event(vyro::crash_reporting::error, "t", "%s", "held"); });
    ASSERT_EQ(sink.entered.get_future().wait_for(60s), std::future_status::ready);

    // The async policy is required: a deferred call would run only when its result is asked for,
    // and the removal would never begin.
    auto removal = std::async(std::launch::async, [&] { reports::remove(sink); });
    // Once removal has begun (installed() turns false first), a new report
    // must not reach the sink, and must not wait for the held call either.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (reports::installed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(reports::installed());
    // Runs on the test's own thread and before let_go(). If it waited for the held call, the test
    // would hang at this line.
    reports::simple_event(vyro::crash_reporting::error, "t", "%s", "during removal");
    EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout) << "removal returned while a call was inside";

    sink.let_go();
    ASSERT_EQ(removal.wait_for(60s), std::future_status::ready);
    reporter.join();
    const auto got = sink.reports();
    // The held call is recorded after its release, and the report made during the removal is
    // missing.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "held");
}

// Counts calls and fails when one arrives after its removal returned.
class guarded_sink : public recording_sink {
public:
    // Set by the test right after remove() has returned. A call that still finds it true has
    // outlived the removal and is counted in late.
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};

protected:
    void record(report) override
    {
        ++calls;
        // Gives other threads a turn between entry and check, so a call that the removal failed to
        // wait for is more likely to be caught.
        std::this_thread::yield();
        if (removed)
            ++late;
    }
};

TEST(problem_reports_concurrency, no_call_reaches_a_sink_after_its_removal_returned)
{
    // Stops and joins the reporters also when an assertion leaves the test.
    struct reporter_threads {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // The threads read stop from this object, so they must have ended before its members go
        // away.
        ~reporter_threads()
        {
            stop = true;
            for (auto& t : threads)
                t.join();
        }
    };
    reporter_threads reporters;
    // The reporters run through all rounds without a pause. Between two rounds no sink is
    // installed, and their calls then simply return.
    for (int i = 0; i < 4; ++i)
        reporters.threads.emplace_back([&stop = reporters.stop, i] {
            while (!stop)
                reports::breadcrumb(vyro::crash_reporting::info, "race", "reporter %d", i);
        });
    for (int round = 0; round < 200; ++round) {
        // A new sink for each round, destroyed at the end of it. That is only sound if remove()
        // guarantees that no reporter is still inside.
        guarded_sink sink;
        ASSERT_TRUE(reports::install(sink));
        // Remove while the reporters are calling in.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Waits for the first call, so that the removal meets reporters at work and not threads
        // that have yet to start.
        while (sink.calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(sink.calls.load(), 0) << "round " << round;
        reports::remove(sink);
        sink.removed = true;
        // Any call still running now would count as late.
        std::this_thread::yield();
        ASSERT_EQ(sink.late.load(), 0) << "round " << round;
    }
    EXPECT_FALSE(reports::installed());
}

}  // namespace
