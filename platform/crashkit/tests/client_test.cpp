#include "vyro/crashkit/client.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "vyro/crashkit/crash_handler.hpp"
#include "vyro/crashkit/envelope.hpp"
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
    EXPECT_EQ(read["items"][1]["text"], "user data here\n");
    EXPECT_FALSE(event.contains("extra"));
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

// The bytes of a payload that the reader gave as Latin-1 text (one code
// point per byte), now UTF-8 in the JSON document.
std::string latin1_bytes(const std::string& utf8)
{
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else {
            bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        }
    }
    return bytes;
}

TEST_F(client_test, binary_attachment_arrives_byte_for_byte)
{
    receiver collector;
    // Every byte value, and the shapes a text scrubber would touch: a user
    // folder without a closing slash, e-mail, a Windows path, line breaks.
    std::string bytes = "/Users/bob\nbob@example.com C:\\x y\r\n<b>\0";
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    bytes += "/home/alice";
    write_file(m_root / "blob.bin", bytes);
    auto opts = make_options(collector.dsn());
    opts.attachments = {(m_root / "blob.bin").string()};
    ASSERT_EQ(init(opts), 0);
    ASSERT_FALSE(capture_event(value::new_event()).empty());
    ASSERT_TRUE(collector.wait_for(1));
    const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
    ASSERT_EQ(read["items"].size(), 2u);
    EXPECT_EQ(read["items"][1]["headers"]["length"], bytes.size());
    EXPECT_EQ(latin1_bytes(read["items"][1]["text"].get<std::string>()), bytes);
}

TEST_F(client_test, large_attachment_sends_its_tail_and_the_event_says_so)
{
    receiver collector;
    write_file(m_root / "big.log", std::string(1000, 'a') + "the end");
    write_file(m_root / "small.log", "small");
    auto opts = make_options(collector.dsn());
    opts.attachments = {(m_root / "big.log").string(), (m_root / "small.log").string()};
    opts.max_attachment_size = 7;
    ASSERT_EQ(init(opts), 0);
    ASSERT_FALSE(capture_event(value::new_event()).empty());
    ASSERT_TRUE(collector.wait_for(1));
    const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
    EXPECT_EQ(read["items"][1]["text"], "the end");
    EXPECT_EQ(read["items"][2]["text"], "small");
    const auto& cut = read["items"][0]["event"]["extra"]["attachments_cut"];
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]["filename"], "big.log");
    EXPECT_EQ(cut[0]["size"], 1007);
    EXPECT_EQ(cut[0]["sent"], 7);
}

TEST_F(client_test, burst_of_a_hundred_events_is_delivered_whole)
{
    receiver collector;
    write_file(m_root / "app.log", std::string(20000, 'l'));
    auto opts = make_options(collector.dsn());
    opts.attachments = {(m_root / "app.log").string()};
    ASSERT_EQ(init(opts), 0);
    std::set<std::string> captured;
    for (int i = 0; i < 100; ++i) {
        const std::string id = capture_event(value::new_message_event(2, "sentry_singleton", std::to_string(i)));
        ASSERT_FALSE(id.empty()) << i;
        captured.insert(id);
    }
    ASSERT_TRUE(collector.wait_for(100, std::chrono::seconds(60))) << collector.count();
    EXPECT_TRUE(flush(std::chrono::seconds(20)));
    std::set<std::string> delivered;
    for (const auto& request : collector.requests())
        delivered.insert(envelope_event_id(request.body));
    EXPECT_EQ(delivered, captured);
    EXPECT_EQ(collector.count(), 100u);
}

// Forks a child that sets up the client without a collector, gives it a
// scope and crashes; answers whether it crashed (died of a signal, or was
// ended by a sanitizer that took the signal over).
bool crash_in_child(const options& opts, void (*crash)())
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (init(opts) != 0)
            ::_exit(90);
        value user = value::new_object();
        user.set_by_key("id", value::new_string("machine of the crashed run"));
        user.set_by_key("username", value::new_string("carol"));
        set_user(std::move(user));
        value os = value::new_object();
        os.set_by_key("name", value::new_string("macOS"));
        os.set_by_key("version", value::new_string("1.2.3"));
        set_context("os", std::move(os));
        set_tag("coreCount", "3");
        for (int i = 0; i < 150; ++i)
            add_breadcrumb(value::new_breadcrumb("default", "step " + std::to_string(i)));
        crash();
        ::_exit(91);
    }
    if (child < 0)
        return false;
    // A child that hangs instead of crashing fails the test here, not at the
    // test runner's time-out.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the crashing child did not end within 60 s";
        return false;
    }
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 90 && WEXITSTATUS(status) != 91);
}

TEST_F(client_test, crash_is_reported_once_after_set_up_with_the_scope_of_the_run_that_crashed)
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
        auto crashed_run = make_options("");
        crashed_run.release = "2020.10";
        crashed_run.dist = "77";
        ASSERT_TRUE(crash_in_child(crashed_run, r.crash));

        // The next start sets its scope up, then reports; without a collector
        // the report waits for a start with one.
        ASSERT_EQ(init(make_options("")), 0);  // this run: release 2020.11
        value user = value::new_object();
        user.set_by_key("id", value::new_string("machine of this run"));
        set_user(std::move(user));
        set_tag("coreCount", "8");
        set_tag("memoryMB", "1024");
        EXPECT_EQ(report_crashes(), 1u);
        EXPECT_EQ(report_crashes(), 0u);  // reported once
        shutdown();
        EXPECT_EQ(outbox_size(), 1u);

        receiver collector;
        ASSERT_EQ(init(make_options(collector.dsn())), 0);
        EXPECT_EQ(report_crashes(), 0u);
        ASSERT_TRUE(collector.wait_for(1));
        EXPECT_TRUE(flush(std::chrono::seconds(20)));
        ASSERT_EQ(collector.count(), 1u);
        const auto read = vyro::crashkit::testing::read_envelope(collector.requests().at(0).body);
        const auto& event = read["items"][0]["event"];
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["release"], "2020.10");
        EXPECT_EQ(event["dist"], "77");
        EXPECT_EQ(event["environment"], "Production");
        EXPECT_EQ(event["user"]["id"], "machine of the crashed run");
        EXPECT_EQ(event["user"]["username"], "carol");
        EXPECT_EQ(event["contexts"]["os"]["version"], "1.2.3");
        EXPECT_EQ(event["tags"]["coreCount"], "3");
        EXPECT_EQ(event["tags"]["memoryMB"], "1024");  // what the record lacks comes from this run
        const auto& crumbs = event["breadcrumbs"]["values"];
        ASSERT_EQ(crumbs.size(), 100u);
        EXPECT_EQ(crumbs[0]["message"], "step 50");
        EXPECT_EQ(crumbs[99]["message"], "step 149");
        const auto& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], signal_name(r.signal));
        EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], r.signal);
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        shutdown();

        // A clean run leaves nothing to report.
        receiver quiet;
        ASSERT_EQ(init(make_options(quiet.dsn())), 0);
        EXPECT_EQ(report_crashes(), 0u);
        EXPECT_TRUE(flush(std::chrono::seconds(20)));
        EXPECT_EQ(quiet.count(), 0u);
        shutdown();
    }
}

TEST_F(client_test, crash_report_is_kept_when_the_outbox_is_full_of_events)
{
    // The child is forked before any thread of this process exists (the
    // receiver's among them): a thread holding the allocator's lock at the
    // fork would leave the child stuck in its first allocation.
    ASSERT_TRUE(crash_in_child(make_options(""), [] { std::abort(); }));
    receiver down;
    down.set_status(503);
    write_file(m_root / "app.log", std::string(3000, 'l'));
    auto opts = make_options(down.dsn());
    opts.attachments = {(m_root / "app.log").string()};
    opts.max_outbox_bytes = 20000;

    ASSERT_EQ(init(opts), 0);
    for (int i = 0; i < 10; ++i)
        capture_event(value::new_message_event(2, "sentry_singleton", "offline " + std::to_string(i)));
    EXPECT_EQ(report_crashes(), 1u);
    std::error_code ec;
    const auto box = outbox::open((m_root / "db" / "outbox").string(), ec);
    const auto names = box.list(ec);
    std::size_t fatal = 0;
    for (const auto& name : names)
        fatal += outbox::is_fatal_name(name);
    EXPECT_EQ(fatal, 1u);
    EXPECT_LE(box.usage(ec).bytes, opts.max_outbox_bytes);
    // Events that did not fit were dropped oldest first: the newest stay.
    EXPECT_NE(box.read(names.back(), ec).find("Fatal signal"), std::string::npos);
    EXPECT_NE(box.read(names[names.size() - 2], ec).find("offline 9"), std::string::npos);
}

TEST_F(client_test, fatal_event_without_room_is_kept_without_its_attachments)
{
    receiver down;
    down.set_status(503);
    write_file(m_root / "app.log", std::string(3000, 'l'));
    auto opts = make_options(down.dsn());
    opts.attachments = {(m_root / "app.log").string()};
    opts.max_outbox_bytes = 8000;
    ASSERT_EQ(init(opts), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(capture_event(value::new_message_event(3, "sentry_singleton", "fatal")).empty()) << i;
    std::error_code ec;
    const auto box = outbox::open((m_root / "db" / "outbox").string(), ec);
    const auto names = box.list(ec);
    ASSERT_EQ(names.size(), 4u);
    const std::string last = box.read(names.back(), ec);
    EXPECT_EQ(last.find(std::string(3000, 'l')), std::string::npos);
    const auto read = vyro::crashkit::testing::read_envelope(last);
    EXPECT_EQ(read["items"].size(), 1u);
    EXPECT_EQ(read["items"][0]["event"]["extra"]["attachments_left_out"][0]["filename"], "app.log");
    EXPECT_NE(box.read(names.front(), ec).find(std::string(3000, 'l')), std::string::npos);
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

}  // namespace
