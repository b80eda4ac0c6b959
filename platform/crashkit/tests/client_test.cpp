#include "vyro/crashkit/client.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "vyro/crashkit/crash_handler.hpp"
#include "vyro/crashkit/outbox.hpp"
#include "vyro/crashkit/testing/envelope_reader.hpp"
#include "vyro/crashkit/testing/receiver.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace vyro::crashkit;
using vyro::crashkit::testing::receiver;

class client_test : public ::testing::Test {
protected:
    void TearDown() override { shutdown(); }

    options make_options(const std::string& dsn) const
    {
        options opts;
        opts.dsn = dsn;
        opts.database_path = (m_root / "db").string();
        opts.environment = "Production";
        opts.release = "2020.11";
        opts.dist = "1234";
        opts.limits.connect_timeout = std::chrono::milliseconds(2000);
        opts.limits.total_timeout = std::chrono::milliseconds(5000);
        return opts;
    }

    std::size_t outbox_size() const
    {
        std::error_code ec;
        const auto box = outbox::open((m_root / "db" / "outbox").string(), ec);
        return box.list(ec).size();
    }

    void write_file(const fs::path& path, const std::string& bytes) const
    {
        std::ofstream file(path.string(), std::ios::binary);
        file << bytes;
    }

    const vyro::testing::scratch_folder m_scratch{"crashkit-client"};
    const fs::path m_root = m_scratch.path();
};

TEST_F(client_test, captured_event_reaches_the_collector_with_its_scope)
{
    receiver collector;
    write_file(m_root / "app.log", "user data here\n");
    auto opts = make_options(collector.dsn());
    opts.attachments = {(m_root / "app.log").string(), (m_root / "missing.log").string()};
    opts.attachment_filter = [](const std::string& bytes) { return "[filtered " + std::to_string(bytes.size()) + "]"; };
    ASSERT_EQ(init(opts), 0);

    value user = value::new_object();
    user.set_by_key("id", value::new_string("machine"));
    user.set_by_key("username", value::new_string(""));
    set_user(std::move(user));
    value os = value::new_object();
    os.set_by_key("name", value::new_string("macOS"));
    set_context("os", std::move(os));
    set_tag("coreCount", "8");
    add_breadcrumb(value::new_breadcrumb("default", "crumb"));
    const std::string id = capture_event(value::new_message_event(1, "sentry_singleton", "hello"));
    ASSERT_FALSE(id.empty());

    ASSERT_TRUE(collector.wait_for(1));
    const auto request = collector.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/42/envelope/");
    EXPECT_NE(request.headers.find("sentry_key=publickey"), std::string::npos);

    const auto read = vyro::crashkit::testing::read_envelope(request.body);
    EXPECT_EQ(read["headers"]["event_id"], id);
    ASSERT_EQ(read["items"].size(), 2u);  // the missing attachment is left out
    const auto& event = read["items"][0]["event"];
    EXPECT_EQ(event["event_id"], id);
    EXPECT_EQ(event["level"], "warning");
    EXPECT_EQ(event["logger"], "sentry_singleton");
    EXPECT_EQ(event["release"], "2020.11");
    EXPECT_EQ(event["dist"], "1234");
    EXPECT_EQ(event["environment"], "Production");
    EXPECT_EQ(event["user"]["id"], "machine");
    EXPECT_EQ(event["contexts"]["os"]["name"], "macOS");
    EXPECT_EQ(event["tags"]["coreCount"], "8");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "crumb");
    EXPECT_EQ(read["items"][1]["headers"]["filename"], "app.log");
    EXPECT_EQ(read["items"][1]["text"], "[filtered 15]");
    EXPECT_TRUE(flush(std::chrono::seconds(20)));
    EXPECT_EQ(outbox_size(), 0u);
}

TEST_F(client_test, undelivered_envelope_waits_in_the_outbox_for_the_next_start)
{
    receiver down;
    down.set_status(503);
    ASSERT_EQ(init(make_options(down.dsn())), 0);
    const std::string id = capture_event(value::new_event());
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(flush(std::chrono::seconds(20)));
    EXPECT_EQ(outbox_size(), 1u);
    shutdown();

    receiver up;
    ASSERT_EQ(init(make_options(up.dsn())), 0);
    ASSERT_TRUE(up.wait_for(1));
    EXPECT_EQ(vyro::crashkit::testing::read_envelope(up.requests().at(0).body)["headers"]["event_id"], id);
    EXPECT_TRUE(flush(std::chrono::seconds(20)));
    EXPECT_EQ(outbox_size(), 0u);
}

TEST_F(client_test, envelope_refused_for_good_is_dropped)
{
    receiver refusing;
    refusing.set_status(400);
    ASSERT_EQ(init(make_options(refusing.dsn())), 0);
    ASSERT_FALSE(capture_event(value::new_event()).empty());
    EXPECT_TRUE(flush(std::chrono::seconds(20)));
    EXPECT_EQ(refusing.count(), 1u);
    EXPECT_EQ(outbox_size(), 0u);
}

TEST_F(client_test, without_dsn_or_start_nothing_is_kept_or_sent)
{
    EXPECT_EQ(capture_event(value::new_event()), "");  // not started
    ASSERT_EQ(init(make_options("")), 0);
    EXPECT_EQ(capture_event(value::new_event()), "");
    EXPECT_EQ(outbox_size(), 0u);
    shutdown();
    EXPECT_EQ(init(make_options("http://key@host/notanumber")), 1);
    EXPECT_FALSE(is_initialized());
}

TEST_F(client_test, breadcrumb_trail_keeps_the_latest)
{
    receiver collector;
    auto opts = make_options(collector.dsn());
    opts.max_breadcrumbs = 3;
    ASSERT_EQ(init(opts), 0);
    for (int i = 0; i < 10; ++i)
        add_breadcrumb(value::new_breadcrumb("default", std::to_string(i)));
    ASSERT_FALSE(capture_event(value::new_event()).empty());
    ASSERT_TRUE(collector.wait_for(1));
    const auto crumbs = vyro::crashkit::testing::read_envelope(
        collector.requests().at(0).body)["items"][0]["event"]["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0]["message"], "7");
    EXPECT_EQ(crumbs[2]["message"], "9");
}

TEST_F(client_test, crashing_child_leaves_a_record_that_the_next_start_sends)
{
    struct row {
        const char* name;
        int signal;
        void (*crash)();
    };
    const row rows[] = {
        {"write to a protected page", SIGSEGV,
         [] {
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         }},
        {"abort", SIGABRT, [] { std::abort(); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No collector in the child: it only records.
            if (init(make_options("")) != 0)
                ::_exit(90);
            r.crash();
            ::_exit(91);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 91));

        // A start without a collector keeps the report for one with a collector.
        ASSERT_EQ(init(make_options("")), 0);
        shutdown();
        EXPECT_EQ(outbox_size(), 1u);

        receiver collector;
        ASSERT_EQ(init(make_options(collector.dsn())), 0);
        ASSERT_TRUE(collector.wait_for(1));
        const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
        const auto& event = read["items"][0]["event"];
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["release"], "2020.11");
        const auto& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], signal_name(r.signal));
        EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], r.signal);
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        shutdown();

        // A clean run leaves nothing to report.
        receiver quiet;
        ASSERT_EQ(init(make_options(quiet.dsn())), 0);
        EXPECT_TRUE(flush(std::chrono::seconds(20)));
        EXPECT_EQ(quiet.count(), 0u);
        shutdown();
    }
}

TEST_F(client_test, attachment_reached_through_a_link_is_not_read)
{
    receiver collector;
    write_file(m_root / "secret.txt", "secret");
    fs::create_symlink(m_root / "secret.txt", m_root / "app.log");
    auto opts = make_options(collector.dsn());
    opts.attachments = {(m_root / "app.log").string()};
    ASSERT_EQ(init(opts), 0);
    ASSERT_FALSE(capture_event(value::new_event()).empty());
    ASSERT_TRUE(collector.wait_for(1));
    EXPECT_EQ(vyro::crashkit::testing::read_envelope(collector.requests().at(0).body)["items"].size(), 1u);
}

TEST_F(client_test, large_attachment_sends_its_tail)
{
    receiver collector;
    write_file(m_root / "big.log", std::string(1000, 'a') + "the end");
    auto opts = make_options(collector.dsn());
    opts.attachments = {(m_root / "big.log").string()};
    opts.max_attachment_size = 7;
    ASSERT_EQ(init(opts), 0);
    ASSERT_FALSE(capture_event(value::new_event()).empty());
    ASSERT_TRUE(collector.wait_for(1));
    EXPECT_EQ(vyro::crashkit::testing::read_envelope(collector.requests().at(0).body)["items"][1]["text"], "the end");
}

}  // namespace
