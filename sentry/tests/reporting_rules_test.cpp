// What the reporter sends and when: sampling per level, the forms of events,
// the switches that keep events back, a burst, a crash and its report at the
// next start, and the product's own answer to the consent question.
#include "reporter_fixture.hpp"

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "vyro/kit/child_process.hpp"
#include "vyro/sentry/consent_endpoint.hpp"
#include "vyro/settings/settings.hpp"
#include "vyro/testing/process.hpp"

namespace {

class reporting_rules_test : public reporter_test {
protected:
    // Sends `count` message events of `level` and answers how many reached
    // the observer once every consent question is answered.
    std::size_t passed(observed& seen, level_t level, std::size_t count)
    {
        const std::size_t before = seen.count_with("event_id");
        for (std::size_t i = 0; i < count; ++i)
            sentry::simple_event(level, "sampling", "event %zu", i);
        EXPECT_TRUE(reporter().wait_for_consent_answers(60s));
        return seen.count_with("event_id") - before;
    }
};

TEST_F(reporting_rules_test, each_level_passes_sampling_at_its_own_rate)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"), seen.observer());
    sentry::on_opt_in_changed(true);
    ASSERT_TRUE(reporter().is_initialized());

    // Bounds of five standard deviations around the expected share (a
    // binomial count): a correct reporter fails them about once in a million
    // runs; a rate ten times off fails them always.
    struct row {
        const char* name;
        level_t level;
        std::size_t events;
        std::size_t at_least;
        std::size_t at_most;
    };
    const row rows[] = {
        // p = 0.01: 200 expected, standard deviation 14.
        {"info, about 1 in 100", level_t::info, 20000, 130, 270},
        // p = 0.1: 300 expected, standard deviation 16.4.
        {"warning, about 1 in 10", level_t::warning, 3000, 218, 382},
        {"error, about 1 in 10", level_t::error, 3000, 218, 382},
        {"fatal, all", level_t::fatal, 200, 200, 200},
        {"debug, none", level_t::debug, 2000, 0, 0},
        {"a number outside the levels, none", static_cast<level_t>(7), 2000, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t got = passed(seen, r.level, r.events);
        EXPECT_GE(got, r.at_least);
        EXPECT_LE(got, r.at_most);
    }
    // "User Feedback: " passes whatever the level, and keeps its level.
    const std::size_t before = seen.count_with("event_id");
    for (int i = 0; i < 50; ++i)
        sentry::simple_event(level_t::info, "t", "User Feedback: %d", i);
    ASSERT_TRUE(reporter().wait_for_consent_answers(60s));
    EXPECT_EQ(seen.count_with("event_id") - before, 50u);
    EXPECT_EQ(seen.all().back()["level"], "info");
}

TEST_F(reporting_rules_test, exception_events_carry_no_level_message_events_do)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::yes);
    create(config(collector.dsn()));
    sentry::on_opt_in_changed(true);
    sentry::exception_event(level_t::fatal, "settings", "std::exception", "%s", "thrown");
    ASSERT_TRUE(collector.wait_for(1));
    sentry::simple_event(level_t::fatal, "settings", "%s", "said");
    ASSERT_TRUE(collector.wait_for(2));
    std::map<std::string, nlohmann::json> by_kind;
    for (const auto& request : collector.requests()) {
        const auto event = vyro::crashkit::testing::read_envelope(request.body)["items"][0]["event"];
        by_kind[event.contains("exception") ? "exception" : "message"] = event;
    }
    ASSERT_EQ(by_kind.size(), 2u);
    EXPECT_FALSE(by_kind["exception"].contains("level")) << by_kind["exception"].dump();
    EXPECT_EQ(by_kind["exception"]["exception"]["value"], "thrown");
    EXPECT_EQ(by_kind["message"]["level"], "fatal");
}

TEST_F(reporting_rules_test, disabling_flag_keeps_events_of_a_running_reporter_back)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"), seen.observer());
    sentry::on_opt_in_changed(true);
    ASSERT_TRUE(reporter().is_initialized());
    auto& flags = *vyro::util::feature_flags::features::instance();

    flags.add_feature_definition("sentry_disabled", true);
    sentry::simple_event(level_t::fatal, "t", "%s", "held back");
    ASSERT_TRUE(reporter().wait_for_consent_answers(20s));
    EXPECT_TRUE(logged("Sentry disabled through feature flag, not sending Sentry event.\n"));
    EXPECT_EQ(seen.count_with("event_id"), 0u);
    EXPECT_TRUE(reporter().is_initialized());  // the flag does not stop a running client

    flags.add_feature_definition("sentry_disabled", false);
    sentry::simple_event(level_t::fatal, "t", "%s", "sent");
    ASSERT_TRUE(reporter().wait_for_consent_answers(20s));
    EXPECT_EQ(seen.count_with("event_id"), 1u);
}

TEST_F(reporting_rules_test, empty_dsn_asks_nothing_and_drops_events)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config(""), seen.observer());
    sentry::instance()->startup();
    sentry::simple_event(level_t::fatal, "t", "%s", "dropped");
    // A question of our own, behind any the reporter would have asked.
    const auto own = vyro::router::post_get(vyro::crash_reporting::s_crash_reporting_status);
    ASSERT_TRUE(own->wait_for(20s));
    EXPECT_EQ(m_consent->questions(), 1u);
    EXPECT_FALSE(reporter().is_initialized());
    EXPECT_EQ(reporter().pending_events(), 0u);
    EXPECT_EQ(seen.count_with("event_id"), 0u);
}

TEST_F(reporting_rules_test, burst_of_a_hundred_consented_events_reaches_the_collector_whole)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::yes);
    auto c = config(collector.dsn());
    c.attachment_1 = m_root / "app.log";
    {
        std::ofstream log(c.attachment_1.string());
        log << std::string(10000, 'l');
    }
    create(c);
    sentry::instance()->startup();
    ASSERT_TRUE(logged("Sentry initialized.\n"));
    for (int i = 0; i < 100; ++i)
        sentry::simple_event(level_t::fatal, "burst", "event %d", i);
    ASSERT_TRUE(reporter().wait_for_consent_answers(60s));
    ASSERT_TRUE(collector.wait_for(100, 60s)) << collector.count();
    EXPECT_TRUE(vyro::crashkit::flush(20s));
    // The event is the third line of each envelope (header, item header,
    // event); the independent reader checks the form in the other tests.
    std::set<std::string> messages;
    for (const auto& request : collector.requests()) {
        std::istringstream lines(request.body);
        std::string line;
        for (int i = 0; i < 3; ++i)
            std::getline(lines, line);
        messages.insert(nlohmann::json::parse(line)["message"]["formatted"].get<std::string>());
    }
    EXPECT_EQ(messages.size(), 100u);
    EXPECT_EQ(collector.count(), 100u);
}

// --- a crash and the next start ---------------------------------------------

constexpr const char* crash_child_root = "VYRO_SENTRY_CRASH_CHILD_ROOT";
constexpr const char* crash_child_dsn = "VYRO_SENTRY_CRASH_CHILD_DSN";

// The run that crashes: run by the test below through a second copy of this
// program; does nothing when started otherwise.
TEST(reporter_crash_child, DISABLED_crash)
{
    const char* root = std::getenv(crash_child_root);
    const char* dsn = std::getenv(crash_child_dsn);
    if (!root || !dsn)
        GTEST_SKIP() << "run by crash_is_reported_at_the_next_start only";
    vyro::util::feature_flags::features::create_singleton();
    sentry_config c;
    c.dsn = dsn;
    c.release = "2020.10.77";
    c.database_root = fs::path(root) / "db";
    sentry::create_singleton(c, std::function<void(const char*)>());
    sentry::on_opt_in_changed(true);  // an explicit opt-in sets the client up without asking
    ASSERT_TRUE(sentry::instance()->implementation().is_initialized());
    sentry::register_user("carol");
    sentry::breadcrumb(level_t::warning, "router_watchdog", "Request %s has not completed in a long time", "GET /x");
    sentry::breadcrumb(level_t::error, "settings", "last words before the crash");
    std::abort();
}

TEST_F(reporting_rules_test, crash_is_reported_at_the_next_start_once_with_the_crashed_runs_scope)
{
    vyro::crashkit::testing::receiver collector;
    {
        vyro::testing::scoped_environment root(crash_child_root);
        root.set(m_root.string());
        vyro::testing::scoped_environment dsn(crash_child_dsn);
        dsn.set(collector.dsn());
        // The program's own name, so that both runs share one database folder.
        const std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(),
                                               "--gtest_also_run_disabled_tests",
                                               "--gtest_filter=reporter_crash_child.DISABLED_crash"};
        auto args = vyro::testing::detail::argument_vector(argv);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ASSERT_EQ(vyro::testing::detail::reap(child), 128 + SIGABRT);
    }
    EXPECT_EQ(collector.count(), 0u);  // the crashed run sent nothing

    start_router(consent_endpoint::mode::yes);
    create(config(collector.dsn()));  // this run: release 2020.11.1234
    sentry::instance()->startup();
    ASSERT_TRUE(logged("Sentry initialized.\n"));
    ASSERT_TRUE(collector.wait_for(1));
    EXPECT_TRUE(vyro::crashkit::flush(20s));
    ASSERT_EQ(collector.count(), 1u);

    const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
    const auto& event = read["items"][0]["event"];
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGABRT");
    EXPECT_EQ(event["release"], "2020.10");
    EXPECT_EQ(event["dist"], "77");
    EXPECT_EQ(event["environment"], "Production");
    EXPECT_EQ(event["user"]["id"], vyro::util::platform::get_machine_uuid());
    EXPECT_EQ(event["user"]["username"], "carol");
    EXPECT_EQ(event["contexts"]["os"]["name"], "macOS");
    EXPECT_EQ(event["contexts"]["os"]["version"], vyro::util::platform::version());
    EXPECT_FALSE(event["tags"]["coreCount"].get<std::string>().empty());
    EXPECT_NE(event["tags"]["memoryMB"], "0");
    std::vector<std::string> crumbs;
    for (const auto& crumb : event["breadcrumbs"]["values"])
        crumbs.push_back(crumb["message"].get<std::string>());
    EXPECT_EQ(crumbs, (std::vector<std::string>{"Sentry started", "Request GET /x has not completed in a long time",
                                                "last words before the crash"}));

    // The report was made once: another start finds nothing more.
    sentry::destroy_singleton();
    create(config(collector.dsn()));
    sentry::on_opt_in_changed(true);
    EXPECT_TRUE(vyro::crashkit::flush(20s));
    EXPECT_EQ(collector.count(), 1u);
}

// --- the product's answer to the consent question ---------------------------

class consent_answer_test : public reporter_test {
protected:
    void TearDown() override
    {
        reporter_test::TearDown();
        if (vyro::settings::is_created())
            vyro::settings::destroy_singleton();
    }

    // The router with the product's consent endpoint, started.
    void start_with_product_endpoint()
    {
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        router.register_endpoint(std::make_shared<vyro::crash_reporting::consent_endpoint>());
        router.perform_startup();
    }

    void create_settings(const std::string& document)
    {
        m_input = std::make_unique<std::istringstream>(document);
        vyro::settings::create_singleton(m_input.get(), &m_output);
    }

    // The answer to a GET on the consent route; nullopt when it is no Status.
    std::optional<bool> ask()
    {
        const auto answer = vyro::router::post_get(vyro::crash_reporting::s_crash_reporting_status);
        EXPECT_TRUE(answer->wait_for(20s));
        vyro::protocol::crash_reporting::Status status;
        if (!answer->result() || !answer->result()->unpack_payload(&status))
            return std::nullopt;
        return status.enabled();
    }

    std::unique_ptr<std::istringstream> m_input;
    std::ostringstream m_output;
};

TEST_F(consent_answer_test, answers_from_the_settings_store)
{
    start_with_product_endpoint();
    EXPECT_EQ(ask(), false);  // no settings store
    struct row {
        const char* name;
        const char* document;
        bool enabled;
    };
    const row rows[] = {
        {"agreed", R"({"crashReportingEnabled": true})", true},
        {"refused", R"({"crashReportingEnabled": false})", false},
        {"never asked", R"({"other": true})", false},
        {"not a boolean", R"({"crashReportingEnabled": "yes"})", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        create_settings(r.document);
        EXPECT_EQ(ask(), r.enabled);
        vyro::settings::destroy_singleton();
    }
    // Read afresh for every question.
    create_settings("{}");
    EXPECT_EQ(ask(), false);
    vyro::settings::instance()->set_value(vyro::crash_reporting::s_crash_reporting_enabled_key, true);
    EXPECT_EQ(ask(), true);
}

TEST_F(consent_answer_test, reporter_starts_only_when_the_settings_say_so)
{
    vyro::crashkit::testing::receiver collector;
    start_with_product_endpoint();
    create_settings(R"({"crashReportingEnabled": false})");
    create(config(collector.dsn()));
    sentry::instance()->startup();
    ASSERT_TRUE(logged("Not opted-in, skipping Sentry init.\n"));
    EXPECT_FALSE(reporter().is_initialized());

    vyro::settings::instance()->set_value(vyro::crash_reporting::s_crash_reporting_enabled_key, true);
    sentry::instance()->startup();
    ASSERT_TRUE(logged("Sentry initialized.\n"));
    sentry::simple_event(level_t::fatal, "t", "%s", "with consent");
    ASSERT_TRUE(collector.wait_for(1));
}

}  // namespace
