// The reporter with a real router, a consent endpoint and a local collector.
#include "sentry_impl.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <future>
#include <set>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "scrub.hpp"
#include "vyro/crashkit/client.hpp"
#include "vyro/crashkit/testing/envelope_reader.hpp"
#include "vyro/crashkit/testing/receiver.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"
#include "vyro/sentry/crash_reporting_routes.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/platform_osx.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::crash_reporting::level_t;
using vyro::crash_reporting::sentry;
using vyro::crash_reporting::sentry_config;
using vyro::testing::eventually;

// Serves the consent route: answers at once with the current choice, or
// holds the requests until the test answers them; "unserved" registers nothing.
class consent_endpoint : public vyro::router::endpoint_base {
public:
    enum class mode { yes, no, hold, unserved };
    explicit consent_endpoint(mode initial) : endpoint_base("consent", nullptr), m_mode(initial) {}

    void on_register() override
    {
        if (m_mode == mode::unserved)
            return;
        register_get_handler(vyro::crash_reporting::s_crash_reporting_status,
                             [this](std::shared_ptr<vyro::router::request> request) {
                                 const mode current = m_mode;
                                 if (current == mode::hold) {
                                     std::lock_guard<std::mutex> lock(m_mutex);
                                     m_held.push_back(request);
                                     return request->complete_later_process_next();
                                 }
                                 vyro::protocol::crash_reporting::Status status;
                                 status.set_enabled(current == mode::yes);
                                 return request->complete_with_payload(status);
                             });
    }
    void set(mode m) { m_mode = m; }
    std::size_t held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    void answer_held(bool enabled)
    {
        std::vector<std::shared_ptr<vyro::router::request>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        vyro::protocol::crash_reporting::Status status;
        status.set_enabled(enabled);
        for (auto& request : held)
            request->complete_with_payload(status);
    }

private:
    std::atomic<mode> m_mode;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<vyro::router::request>> m_held;
};

class reporter_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::util::feature_flags::features::create_singleton();
        vyro::router::config config;
        config.worker_count = 4;
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"), config);
    }

    void TearDown() override
    {
        sentry::destroy_singleton();
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        if (router.get_state() == "active")
            router.perform_shutdown();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
        vyro::util::feature_flags::features::destroy_singleton();
    }

    void start_router(consent_endpoint::mode mode)
    {
        m_consent = std::make_shared<consent_endpoint>(mode);
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        router.register_endpoint(m_consent);
        router.perform_startup();
    }

    sentry_config config(const std::string& dsn) const
    {
        sentry_config c;
        c.dsn = dsn;
        c.release = "2020.11.1234";
        c.database_root = m_root / "db";
        return c;
    }

    void create(const sentry_config& c, std::function<void(const char*)> observer = {})
    {
        sentry::create_singleton(c, std::move(observer));
    }
    sentry::impl& reporter() { return sentry::instance()->implementation(); }
    bool logged(const std::string& text) { return m_log.wait_for(text, 20s); }

    const vyro::testing::scratch_folder m_scratch{"sentry-reporter"};
    const fs::path m_root = m_scratch.path();
    vyro::testing::log_capture m_log{vyro::kit::log_info};
    std::shared_ptr<consent_endpoint> m_consent;
};

// Collects observer texts.
struct observed {
    std::mutex mutex;
    std::vector<nlohmann::json> texts;
    std::function<void(const char*)> observer()
    {
        return [this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(nlohmann::json::parse(text));
        };
    }
    std::size_t count_with(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& t : texts)
            n += t.contains(key) ? 1 : 0;
        return n;
    }
    std::vector<nlohmann::json> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

// The bytes of an attachment as the envelope reader gives them (Latin-1).
std::string latin1_bytes(const std::string& utf8)
{
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        bytes += c < 0x80 ? static_cast<char>(c)
                          : static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    }
    return bytes;
}

// Bytes that a text scrubber would change: a user folder without a
// closing slash, an e-mail address, a Windows path, markup, binary bytes.
const std::string binary_attachment =
    std::string("mail bob@example.com from /Users/bob\n<b>C:\\x y</b>\0\xff\x80\x01") +
    "/home/carol\r\ntoken=abc password";

TEST_F(reporter_test, consented_event_reaches_the_collector_scrubbed_with_its_scope)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::yes);
    auto c = config(collector.dsn());
    c.attachment_2 = m_root / "app.log";
    {
        std::ofstream log(c.attachment_2.string(), std::ios::binary);
        log << binary_attachment;
    }
    create(c);
    sentry::breadcrumb(level_t::warning, "settings", "before start for %s", "alice@example.com");
    sentry::instance()->startup();
    ASSERT_TRUE(logged("Sentry initialized.\n"));

    sentry::exception_event(level_t::fatal, "settings", "std::exception", "Settings write exception: %s",
                            "open /Users/carol/Library failed");
    ASSERT_TRUE(collector.wait_for(1));
    const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
    ASSERT_EQ(read["items"].size(), 2u);
    const auto& event = read["items"][0]["event"];
    EXPECT_EQ(event["exception"]["type"], "std::exception");
    EXPECT_EQ(event["exception"]["module"], "settings");
    EXPECT_EQ(event["exception"]["value"], "Settings write exception: open /Users/<name>/Library failed");
    EXPECT_EQ(event["release"], "2020.11");
    EXPECT_EQ(event["dist"], "1234");
    EXPECT_EQ(event["environment"], "Production");
    EXPECT_EQ(event["user"]["id"], vyro::util::platform::get_machine_uuid());
    EXPECT_EQ(event["user"]["username"], "");
    EXPECT_EQ(event["contexts"]["os"]["name"], "macOS");
    EXPECT_EQ(event["contexts"]["os"]["version"], vyro::util::platform::version());
    EXPECT_FALSE(event["tags"]["coreCount"].get<std::string>().empty());
    EXPECT_NE(event["tags"]["memoryMB"], "0");
    EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_GE(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["message"], std::string("before start for ") + vyro::crash_reporting::scrub::email_placeholder);
    EXPECT_EQ(crumbs[0]["category"], "settings");
    EXPECT_EQ(crumbs[0]["level"], "warning");
    EXPECT_EQ(crumbs[1]["message"], "Sentry started");
    // Attachments go as they are, byte for byte.
    EXPECT_EQ(read["items"][1]["headers"]["filename"], "app.log");
    EXPECT_EQ(latin1_bytes(read["items"][1]["text"].get<std::string>()), binary_attachment);
    EXPECT_TRUE(fs::is_directory(m_root / "db" / "sentry_db_sentry_tests"));
}

TEST_F(reporter_test, nothing_reaches_the_collector_without_consent)
{
    struct row {
        const char* name;
        consent_endpoint::mode mode;
        const char* expected_log;
    };
    const row rows[] = {
        {"refused", consent_endpoint::mode::no, "Not opted-in, skipping Sentry init.\n"},
        {"route not served", consent_endpoint::mode::unserved,
         "Received an unexpected response from /crash_reporting/status.\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vyro::crashkit::testing::receiver collector;
        if (!m_consent)
            start_router(r.mode);
        create(config(collector.dsn()));
        sentry::instance()->startup();
        ASSERT_TRUE(logged(r.expected_log));
        sentry::simple_event(level_t::fatal, "t", "queued, never sent");
        EXPECT_FALSE(reporter().is_initialized());
        EXPECT_EQ(reporter().pending_events(), 1u);
        sentry::destroy_singleton();
        EXPECT_EQ(collector.count(), 0u);
        // The next row needs a router with another endpoint.
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        router.perform_shutdown();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
        vyro::router::config config;
        config.worker_count = 4;
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"), config);
        m_consent.reset();
        m_log.clear();
    }
}

TEST_F(reporter_test, per_event_refusal_after_opt_in_sends_nothing)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::no);
    create(config(collector.dsn()));
    sentry::on_opt_in_changed(true);
    ASSERT_TRUE(reporter().is_initialized());
    sentry::simple_event(level_t::fatal, "t", "not sent");
    ASSERT_TRUE(logged("Sentry not opted in, not sending Sentry event.\n"));
    EXPECT_TRUE(vyro::crashkit::flush(20s));
    EXPECT_EQ(collector.count(), 0u);
}

TEST_F(reporter_test, stale_positive_answer_after_withdrawal_starts_nothing)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::hold);
    create(config(collector.dsn()));
    sentry::instance()->startup();
    ASSERT_TRUE(eventually([&] { return m_consent->held() == 1; }, 20s));
    sentry::on_opt_in_changed(false);
    m_consent->answer_held(true);
    ASSERT_TRUE(logged("Opt-in changed while consent was asked, skipping Sentry init.\n"));
    EXPECT_FALSE(reporter().is_initialized());
}

TEST_F(reporter_test, destruction_waits_for_the_open_question_and_never_hangs_on_failed_set_up)
{
    start_router(consent_endpoint::mode::hold);
    auto c = config("http://key@127.0.0.1:9/42");
    // The database root is a file: set-up fails when the answer arrives.
    {
        std::ofstream file((m_root / "db").string());
    }
    create(c);
    sentry::instance()->startup();
    ASSERT_TRUE(eventually([&] { return m_consent->held() == 1; }, 20s));
    auto destroyed = std::async(std::launch::async, [] { sentry::destroy_singleton(); });
    EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);  // still waiting for the answer
    m_consent->answer_held(true);
    ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(m_log.contains("Handling the consent answer failed"));
}

TEST_F(reporter_test, queues_are_bounded_and_flushed_in_order_at_set_up)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"), seen.observer());
    for (int i = 0; i < 11; ++i)
        sentry::simple_event(level_t::fatal, "t", "event %d", i);
    for (int i = 0; i < 150; ++i)
        sentry::breadcrumb(level_t::info, "c", "crumb %d", i);
    EXPECT_EQ(reporter().pending_events(), 10u);
    EXPECT_EQ(reporter().pending_breadcrumbs(), sentry::impl::s_max_pending_breadcrumbs);
    EXPECT_EQ(seen.count_with("category"), 150u);  // the observer sees every breadcrumb at once
    sentry::on_opt_in_changed(true);
    ASSERT_TRUE(eventually([&] { return seen.count_with("event_id") == 10; }, 20s));
    std::set<std::string> messages;
    for (const auto& t : seen.all())
        if (t.contains("event_id"))
            messages.insert(t["message"]["formatted"].get<std::string>());
    EXPECT_EQ(messages.count("event 0"), 0u);  // pushed out of the full queue
    EXPECT_EQ(messages.count("event 10"), 1u);
    EXPECT_EQ(reporter().pending_events(), 0u);
}

TEST_F(reporter_test, sampling_by_level)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"), seen.observer());
    sentry::on_opt_in_changed(true);
    sentry::simple_event(level_t::debug, "t", "debug");
    sentry::simple_event(static_cast<level_t>(7), "t", "unknown");
    ASSERT_TRUE(logged("Sentry roll 1.000 > 0.100 - not sending.\n"));
    for (int i = 0; i < 5; ++i)
        sentry::simple_event(level_t::fatal, "t", "fatal");
    sentry::simple_event(level_t::info, "t", "User Feedback: always");
    ASSERT_TRUE(eventually([&] { return seen.count_with("event_id") == 6; }, 20s));
    for (const auto& t : seen.all()) {
        if (t.contains("event_id") && t["message"]["formatted"] == "User Feedback: always") {
            EXPECT_EQ(t["level"], "info");
        }
    }
    // Debug and unknown levels never pass.
    std::size_t rolls_lost = 0;
    for (const auto& e : m_log.entries())
        rolls_lost += e.message == "Sentry roll 1.000 > 0.100 - not sending.\n";
    EXPECT_EQ(rolls_lost, 2u);
}

TEST_F(reporter_test, opt_in_changes_and_the_disabling_flag)
{
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"));
    sentry::on_opt_in_changed(true);
    EXPECT_TRUE(reporter().is_initialized());
    sentry::on_opt_in_changed(true);
    EXPECT_TRUE(reporter().is_initialized());
    sentry::on_opt_in_changed(false);
    EXPECT_FALSE(reporter().is_initialized());
    vyro::util::feature_flags::features::instance()->add_feature_definition("sentry_disabled", true);
    sentry::on_opt_in_changed(true);
    EXPECT_FALSE(reporter().is_initialized());
    EXPECT_TRUE(m_log.contains("Sentry disabled through feature flag, ignoring opt-in change.\n"));
}

TEST_F(reporter_test, user_registered_after_set_up_stays)
{
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"));
    sentry::register_user("before");
    sentry::on_opt_in_changed(true);
    EXPECT_EQ(sentry::get_user().user_name(), "");
    sentry::register_user("after");
    EXPECT_EQ(sentry::get_user().user_name(), "after");
    EXPECT_EQ(sentry::get_user().user_id(), vyro::util::platform::get_machine_uuid());
}

class manual_report_test : public reporter_test {
protected:
    void SetUp() override
    {
        reporter_test::SetUp();
        fs::create_directories(m_root / "tmp");
        m_tmpdir.set((m_root / "tmp").string());
    }
    std::string folder() const
    {
        return (m_root / "tmp" / ("vyro_error_report-" + std::to_string(geteuid()))).string();
    }
    vyro::testing::scoped_environment m_tmpdir{"TMPDIR"};
};

TEST_F(manual_report_test, copies_existing_attachments_privately_whole_and_unchanged)
{
    start_router(consent_endpoint::mode::yes);
    auto c = config("http://key@127.0.0.1:9/42");
    c.attachment_1 = m_root / "one.log";
    c.attachment_3 = m_root / "missing.log";
    c.attachment_4 = m_root / "four.log";
    {
        std::ofstream file(c.attachment_4.string(), std::ios::binary);
        file << binary_attachment;
    }
    // Larger than any limit a copy ever had.
    std::string large;
    for (int i = 0; large.size() < (17u << 20); ++i)
        large += "line " + std::to_string(i) + " for dave@example.com\n";
    {
        std::ofstream file(c.attachment_1.string(), std::ios::binary);
        file << large;
    }
    create(c);
    for (int round = 0; round < 2; ++round) {  // the second round replaces read-only copies
        SCOPED_TRACE(round);
        const auto copies = sentry::instance()->manual_event_begin();
        EXPECT_TRUE(reporter().is_initialized());
        ASSERT_EQ(copies, (std::list<std::string>{folder() + "/four.log", folder() + "/one.log"}));
        struct stat info {};
        ASSERT_EQ(::stat(folder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat(copies.front().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0400u);
        auto contents = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        EXPECT_EQ(contents(copies.front()), binary_attachment);
        EXPECT_TRUE(contents(copies.back()) == large);
        sentry::instance()->manual_event_end(false);
        EXPECT_FALSE(reporter().is_initialized());
    }
}

TEST_F(manual_report_test, folder_open_to_others_is_refused_and_the_choice_restored)
{
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"));
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0777));
    EXPECT_THROW(sentry::instance()->manual_event_begin(), std::system_error);
    EXPECT_FALSE(reporter().is_initialized());
    fs::remove(folder());
    fs::create_symlink(m_root, folder());
    EXPECT_THROW(sentry::instance()->manual_event_begin(), std::system_error);
    EXPECT_FALSE(reporter().is_initialized());
}

}  // namespace
