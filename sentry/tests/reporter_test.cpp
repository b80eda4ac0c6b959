// The reporter with a real router, a consent endpoint and a local collector.
#include "reporter_fixture.hpp"

namespace {

// Follows one event through the whole road, from a breadcrumb queued before start-up to the
// envelope the collector receives.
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
    // Reported before the client exists, so it waits in the queue and must come out ahead of the
    // reporter's own "Sentry started".
    sentry::breadcrumb(level_t::warning, "settings", "before start for %s", "alice@example.com");
    sentry::instance()->startup();
    // The last message of set-up, written on the router's callback queue; waiting for it means the
    // queued breadcrumb has been handed over.
    ASSERT_TRUE(logged("Sentry initialized.\n"));

    // Fatal, so that sampling cannot drop it and make the test depend on a random number.
    sentry::exception_event(level_t::fatal, "settings", "std::exception", "Settings write exception: %s",
                            "open /Users/carol/Library failed");
    ASSERT_TRUE(collector.wait_for(1));
    const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
    // The event and the one attachment that is configured and exists.
    ASSERT_EQ(read["items"].size(), 2u);
    const auto& event = read["items"][0]["event"];
    EXPECT_EQ(event["exception"]["type"], "std::exception");
    EXPECT_EQ(event["exception"]["module"], "settings");
    EXPECT_EQ(event["exception"]["value"], "Settings write exception: open /Users/<name>/Library failed");
    EXPECT_EQ(event["release"], "2020.11");
    EXPECT_EQ(event["dist"], "1234");
    EXPECT_EQ(event["environment"], "Production");
    EXPECT_EQ(event["user"]["id"], vyro::util::platform::get_machine_uuid());
    // Set-up registers an empty name; the machine id identifies the user.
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
    // The attachment contains an e-mail address and user folders, which scrubbing would have
    // changed.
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
        // True for each row, because the end of the loop resets the endpoint along with the
        // router.
        if (!m_consent)
            start_router(r.mode);
        create(config(collector.dsn()));
        sentry::instance()->startup();
        ASSERT_TRUE(logged(r.expected_log));
        // Fatal would pass any sampling, so only the missing set-up keeps it back.
        sentry::simple_event(level_t::fatal, "t", "queued, never sent");
        EXPECT_FALSE(reporter().is_initialized());
        EXPECT_EQ(reporter().pending_events(), 1u);
        // Destruction waits for open questions and drops the queue, so the collector's count is
        // final when it is read.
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
        // Otherwise text logged in an earlier row could satisfy the wait in the next.
        m_log.clear();
    }
}

// An explicit opt-in starts the client without asking the endpoint. The refusal comes only with
// the question asked for the event, and must be enough to stop it.
TEST_F(reporter_test, per_event_refusal_after_opt_in_sends_nothing)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::no);
    create(config(collector.dsn()));
    sentry::on_opt_in_changed(true);
    // Needs no waiting: set-up runs inside the on_opt_in_changed call.
    ASSERT_TRUE(reporter().is_initialized());
    sentry::simple_event(level_t::fatal, "t", "not sent");
    ASSERT_TRUE(logged("Sentry not opted in, not sending Sentry event.\n"));
    // Gives anything wrongly captured the chance to arrive before the count is read.
    EXPECT_TRUE(vyro::crashkit::flush(20s));
    EXPECT_EQ(collector.count(), 0u);
}

// A "yes" to a question asked before the user withdrew must not start the client. The held request
// fixes the order: ask, withdraw, answer.
TEST_F(reporter_test, stale_positive_answer_after_withdrawal_starts_nothing)
{
    vyro::crashkit::testing::receiver collector;
    start_router(consent_endpoint::mode::hold);
    create(config(collector.dsn()));
    sentry::instance()->startup();
    ASSERT_TRUE(eventually([&] { return m_consent->held() == 1; }, 20s));
    // Nothing is running, so this shuts nothing down; it only raises the generation from 0 to 1,
    // which makes the pending answer stale.
    sentry::on_opt_in_changed(false);
    m_consent->answer_held(true);
    ASSERT_TRUE(logged("Opt-in changed while consent was asked, skipping Sentry init.\n"));
    EXPECT_FALSE(reporter().is_initialized());
}

// Covers both halves of the in-flight count: an open question holds destruction back, and an
// answer whose callback throws still releases it.
TEST_F(reporter_test, destruction_waits_for_the_open_question_and_never_hangs_on_failed_set_up)
{
    start_router(consent_endpoint::mode::hold);
    auto c = config("http://key@127.0.0.1:9/42");
    // The database root is a file: set-up fails when the answer arrives.
    {
        // A plain file where the root folder should be makes creating the database folder fail,
        // and set-up throws inside the answer.
        std::ofstream file((m_root / "db").string());
    }
    create(c);
    sentry::instance()->startup();
    ASSERT_TRUE(eventually([&] { return m_consent->held() == 1; }, 20s));
    // On another thread, because the call blocks until this test answers the held question.
    auto destroyed = std::async(std::launch::async, [] { sentry::destroy_singleton(); });
    EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);  // still waiting for the answer
    // The generation has not changed, so this "yes" goes on into set-up and its failure.
    m_consent->answer_held(true);
    ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);
    // No wait is needed: the failure is logged before the count drops, and destruction finished
    // only after that.
    EXPECT_TRUE(m_log.contains("Handling the consent answer failed"));
}

TEST_F(reporter_test, queues_are_bounded_and_flushed_in_order_at_set_up)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"), seen.observer());
    // One more than the limit of 10, so "event 0" is pushed out. All are fatal, so the ten that
    // remain pass the roll at set-up.
    for (int i = 0; i < 11; ++i)
        sentry::simple_event(level_t::fatal, "t", "event %d", i);
    for (int i = 0; i < 150; ++i)
        sentry::breadcrumb(level_t::info, "c", "crumb %d", i);
    EXPECT_EQ(reporter().pending_events(), 10u);
    EXPECT_EQ(reporter().pending_breadcrumbs(), sentry::impl::s_max_pending_breadcrumbs);
    // Checked before set-up, which adds the reporter's own "Sentry started" breadcrumb.
    EXPECT_EQ(seen.count_with("category"), 150u);  // the observer sees every breadcrumb at once
    sentry::on_opt_in_changed(true);
    // With an observer, consented events go to it instead of the client, so the ten can be counted
    // without a collector.
    ASSERT_TRUE(eventually([&] { return seen.count_with("event_id") == 10; }, 20s));
    // A set, so that the checks do not depend on the order in which the answers arrive.
    std::set<std::string> messages;
    for (const auto& t : seen.all())
        if (t.contains("event_id"))
            messages.insert(t["message"]["formatted"].get<std::string>());
    EXPECT_EQ(messages.count("event 0"), 0u);  // pushed out of the full queue
    EXPECT_EQ(messages.count("event 10"), 1u);
    EXPECT_EQ(reporter().pending_events(), 0u);
}

// Uses only levels whose roll is fixed, 0.0 or 1.0, so the result does not depend on chance.
TEST_F(reporter_test, sampling_by_level)
{
    observed seen;
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"), seen.observer());
    sentry::on_opt_in_changed(true);
    sentry::simple_event(level_t::debug, "t", "debug");
    sentry::simple_event(static_cast<level_t>(7), "t", "unknown");
    // Both sampled-out events log this line before their call returns, so the exact count at the
    // end needs no further wait.
    ASSERT_TRUE(logged("Sentry roll 1.000 > 0.100 - not sending.\n"));
    for (int i = 0; i < 5; ++i)
        sentry::simple_event(level_t::fatal, "t", "fatal");
    sentry::simple_event(level_t::info, "t", "User Feedback: always");
    // Five fatal events and the user feedback. The feedback is of level info and would otherwise
    // be lost about 99 times in 100.
    ASSERT_TRUE(eventually([&] { return seen.count_with("event_id") == 6; }, 20s));
    for (const auto& t : seen.all()) {
        if (t.contains("event_id") && t["message"]["formatted"] == "User Feedback: always") {
            // The prefix changes only the sampling; the event itself still says info.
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
    // Repeating the choice must leave the running client as it is.
    sentry::on_opt_in_changed(true);
    EXPECT_TRUE(reporter().is_initialized());
    sentry::on_opt_in_changed(false);
    EXPECT_FALSE(reporter().is_initialized());
    // Set while the client is stopped, so the opt-in that follows would start it if the flag were
    // not consulted first.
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
    // Set-up registers an empty name, which replaces the one given earlier.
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
        // Points the temporary folder into the scratch area, so that the report folder starts out
        // absent and other runs do not share it.
        m_tmpdir.set((m_root / "tmp").string());
    }
    // The path where the copies are expected: one folder per effective user id under TMPDIR.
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
    // Never created, so it must be left out of the copies without an error.
    c.attachment_3 = m_root / "missing.log";
    c.attachment_4 = m_root / "four.log";
    {
        std::ofstream file(c.attachment_4.string(), std::ios::binary);
        file << binary_attachment;
    }
    // Larger than any limit a copy ever had.
    std::string large;
    // Goes just past 17 MiB, 17825792 bytes. Each line has an e-mail address, so a copy that was
    // scrubbed or cut short would differ.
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
        // No opt-in was given beforehand: beginning a manual report starts the client, and ending
        // it with false stops it again.
        EXPECT_TRUE(reporter().is_initialized());
        // Attachment 4 comes first, the same order as in get_attachments.
        ASSERT_EQ(copies, (std::list<std::string>{folder() + "/four.log", folder() + "/one.log"}));
        struct stat info {};
        ASSERT_EQ(::stat(folder().c_str(), &info), 0);
        // The mask removes the file type and keeps the permission and special bits, so the
        // comparison is exact: the owner alone may enter the folder, and the copies are read-only
        // for the owner.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat(copies.front().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0400u);
        auto contents = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        EXPECT_EQ(contents(copies.front()), binary_attachment);
        // A plain truth check, because EXPECT_EQ would print both 17 MiB texts on a mismatch.
        EXPECT_TRUE(contents(copies.back()) == large);
        sentry::instance()->manual_event_end(false);
        EXPECT_FALSE(reporter().is_initialized());
    }
}

// A folder that already exists is accepted only if it is a private one. A refused report must also
// not leave the client running, since it was not running before.
TEST_F(manual_report_test, folder_open_to_others_is_refused_and_the_choice_restored)
{
    start_router(consent_endpoint::mode::yes);
    create(config("http://key@127.0.0.1:9/42"));
    fs::create_directories(folder());
    // Set explicitly, because the mode of a newly created folder depends on the process's umask.
    fs::permissions(folder(), fs::perms(0777));
    EXPECT_THROW(sentry::instance()->manual_event_begin(), std::system_error);
    EXPECT_FALSE(reporter().is_initialized());
    fs::remove(folder());
    // The second case: the name is now a symbolic link to an existing folder and must be refused
    // as well.
    fs::create_symlink(m_root, folder());
    EXPECT_THROW(sentry::instance()->manual_event_begin(), std::system_error);
    EXPECT_FALSE(reporter().is_initialized());
}

}  // namespace
