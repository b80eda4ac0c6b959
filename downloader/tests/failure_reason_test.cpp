// Why a transfer failed, as its owner reports it and the log shows it: the
// URL asked for (as kit::printable_url shows it) and the transport's own words;
// every retry logged with its cause and its cool-down; a deadline set by the
// owner ends the transfer and says so.

#include "vyro/downloader/download_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "test_support.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/ports.hpp"

namespace vyro::downloader {
namespace {

using namespace std::chrono_literals;
using testing::recording_job;
using testing::served_folder;
using vyro::tools::fault;

// An address where nothing listens while `port` is held.
std::string refused_url(const vyro::testing::held_port& port) { return port.url() + "/update.json"; }

bool begins_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(failure_reason, names_the_url_and_the_cause_of_every_failure_and_logs_each_retry)
{
    served_folder served;
    const std::string present = served.put("doc.json", "{}");
    const std::string port = std::to_string(served.service->port());
    fault unavailable;
    unavailable.status = 503;
    served.service->add_fault("/busy.json", unavailable);
    const vyro::testing::held_port nothing_listens;
    const std::string refused = refused_url(nothing_listens);
    struct reason_case {
        const char* name;
        std::string url;
        int result;
        std::string begins;  // the reason begins with this
        std::string ends;    // ... and ends with this
    };
    const std::vector<reason_case> cases = {
        {"nothing listening", refused, result::retries_exhausted, refused + ": Failed to connect to 127.0.0.1 port ",
         " (Connection refused)"},
        {"unresolvable host", "http://no-such-host.invalid/update.json", result::retries_exhausted,
         "http://no-such-host.invalid/update.json: Could not resolve host: no-such-host.invalid", ""},
        {"not found", served.service->url("/missing.json"), result::not_found,
         served.service->url("/missing.json") + ": HTTP status 404", ""},
        {"unavailable", served.service->url("/busy.json"), result::retries_exhausted,
         served.service->url("/busy.json") + ": HTTP status 503", ""},
        // A signed address's user information, query values and fragment
        // never reach the reason nor a line, final or retried.
        {"a signed address not found",
         "http://reader:secret1@127.0.0.1:" + port + "/missing.json?sig=secret2&exp=secret3#secret4", result::not_found,
         "http://***@127.0.0.1:" + port + "/missing.json?sig=***&exp=***#***: HTTP status 404", ""},
        // A password cut short by an unescaped '/': libcurl reads the user
        // name as the host and names it; its words are masked as the URL is.
        {"a password cut short", "http://secret5.invalid:1234/w@127.0.0.1:" + port + "/doc.json",
         result::retries_exhausted, "http://***: Could not resolve host: ***", ""},
        {"a signed address unavailable",
         "http://reader:secret1@127.0.0.1:" + port + "/busy.json?sig=secret2&exp=secret3#secret4",
         result::retries_exhausted, "http://***@127.0.0.1:" + port + "/busy.json?sig=***&exp=***#***: HTTP status 503",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every level: a debug line names the URL too.
        vyro::testing::log_capture log(vyro::kit::log_development, "downloader");
        auto job = std::make_shared<recording_job>(download_config{{1, 2, 3}, 2});
        job->set_url(c.url);
        job->setup_string_destination();
        job->execute_download();
        EXPECT_EQ(std::vector<int>{c.result}, job->results);
        const std::string reason = job->failure_reason();
        EXPECT_TRUE(begins_with(reason, c.begins)) << reason;
        EXPECT_EQ(c.ends, reason.substr(reason.size() - std::min(reason.size(), c.ends.size()))) << reason;
        EXPECT_EQ(std::string::npos, reason.find("secret"));
        if (c.result == result::retries_exhausted) {
            // Each of the two retries says why (each attempt's own words: the
            // times in them differ) and how long it waits.
            for (const std::string retry : {"; retry 1 of 2 in 1 s", "; retry 2 of 2 in 2 s"}) {
                const auto lines = log.lines_with(retry);
                ASSERT_EQ(1u, lines.size()) << retry;
                EXPECT_TRUE(begins_with(lines.front(), "Downloader: " + c.begins)) << lines.front();
            }
            EXPECT_TRUE(log.contains("Downloader: giving up with result 7: " + reason));
        } else {
            EXPECT_TRUE(log.lines_with("; retry ").empty());
        }
        for (const auto& entry : log.entries())
            EXPECT_EQ(std::string::npos, entry.message.find("secret")) << entry.message;
    }
    // A transfer that succeeds has nothing to report.
    auto fine = std::make_shared<recording_job>(download_config{{1, 1, 1}, 0});
    fine->set_url(present);
    fine->setup_string_destination();
    fine->execute_download();
    EXPECT_EQ(std::vector<int>{result::ok}, fine->results);
    EXPECT_EQ("", fine->failure_reason());
    EXPECT_FALSE(fine->deadline_passed());
}

// Forms of one signed file whose URLs read alike once masked: a job given a
// subject names it at the head of each of its lines, retried, refused or
// given up, outside the URL.
TEST(failure_reason, every_line_names_the_subject_outside_the_url)
{
    served_folder served;
    fault unavailable;
    unavailable.status = 503;
    served.service->add_fault("/app.xz", unavailable);
    fault refused;
    refused.status = 403;
    served.service->add_fault("/app", refused);
    struct subject_case {
        const char* subject;
        std::string url;
        int result;
        std::vector<std::string> lines;  // each appears once, after the subject
    };
    const std::vector<subject_case> cases = {
        {"xz form of depot 'app'",
         served.service->url("/app.xz?sig=s1#f.xz"),
         result::retries_exhausted,
         {"; retry 1 of 1 in 1 s", "giving up with result 7: "}},
        {"full form of depot 'app'",
         served.service->url("/app?sig=s1#f"),
         result::forbidden,
         {"download failed with 403"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        vyro::testing::log_capture log(vyro::kit::log_development, "downloader");
        auto job = std::make_shared<recording_job>(download_config{{1, 1, 1}, 1});
        job->set_url(c.url);
        job->set_subject(c.subject);
        job->setup_string_destination();
        job->execute_download();
        EXPECT_EQ(std::vector<int>{c.result}, job->results);
        const std::string head = "Downloader: " + std::string(c.subject) + ": ";
        for (const auto& text : c.lines) {
            const auto lines = log.lines_with(text);
            ASSERT_EQ(1u, lines.size()) << text;
            EXPECT_TRUE(begins_with(lines.front(), head)) << lines.front();
        }
        // Every line of the job names it; none shows the signature.
        ASSERT_FALSE(log.entries().empty());
        for (const auto& entry : log.entries()) {
            EXPECT_TRUE(begins_with(entry.message, head)) << entry.message;
            EXPECT_EQ(std::string::npos, entry.message.find("s1")) << entry.message;
        }
        // The reason the owner reports stays the URL and the cause.
        EXPECT_TRUE(begins_with(job->failure_reason(), vyro::kit::printable_url(c.url) + ": HTTP status"))
            << job->failure_reason();
    }
}

// A sink of the owner's that refuses the content for what it is, at a
// byte or at its end, ends the transfer with result::write_error at once;
// the reason and the job's line name the sink's refusal, never a write that
// failed; a sink that fails to write is still said to have failed.
TEST(failure_reason, a_sink_that_refuses_the_content_says_why)
{
    class judging_sink : public content_sink {
    public:
        judging_sink(bool at_end, std::string refusal) : m_at_end(at_end), m_refusal(std::move(refusal)) {}
        std::int64_t open() override { return 0; }
        bool write(const std::uint8_t*, std::size_t) override { return m_at_end || fail(); }
        bool restart() override { return true; }
        bool flush() override { return true; }
        bool finish() override { return !m_at_end || fail(); }
        std::string refusal() const override { return m_refused ? m_refusal : std::string(); }

    private:
        bool fail()
        {
            m_refused = true;
            return false;
        }
        bool m_at_end;
        std::string m_refusal;
        bool m_refused = false;
    };
    served_folder served;
    const std::string url = served.put("app.xz", std::string(100000, 'x'));
    struct sink_case {
        const char* name;
        bool at_end;
        std::string refusal;
        std::string reason;  // after "<url>: "
        std::string line;    // the job's last line, after the subject
    };
    const std::vector<sink_case> cases = {
        {"refused at a byte", false, "answered with an HTML page instead of the xz form",
         "answered with an HTML page instead of the xz form", "the answer was not taken: "},
        {"refused at the end", true, "answered with 3 bytes, too few for the xz form",
         "answered with 3 bytes, too few for the xz form", "the answer was not taken: "},
        {"a write that failed", false, "", "Failure writing output to destination", "giving up with result 5: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vyro::testing::log_capture log(vyro::kit::log_development, "downloader");
        auto job = std::make_shared<recording_job>(download_config{{1, 1, 1}, 2});
        job->set_url(url);
        job->set_subject("xz form of depot 'app'");
        job->set_content_sink(std::make_unique<judging_sink>(c.at_end, c.refusal));
        job->setup_file_destination();
        job->execute_download();
        EXPECT_EQ(std::vector<int>{result::write_error}, job->results);
        EXPECT_TRUE(begins_with(job->failure_reason(), url + ": " + c.reason)) << job->failure_reason();
        const auto lines = log.lines_with(c.line);
        ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(log.lines_with("Downloader"));
        EXPECT_TRUE(begins_with(lines.front(), "Downloader: xz form of depot 'app': " + c.line + url + ": " + c.reason))
            << lines.front();
        if (!c.refusal.empty()) {
            EXPECT_EQ(0u, log.lines_with("result 5").size());
            EXPECT_EQ(0u, log.lines_with("could not write").size());
            EXPECT_EQ(0u, log.lines_with("Failure writing").size());
        }
    }
}

// An address that can never work ends the transfer at its first attempt,
// naming the address and libcurl's words: waiting out cool-downs would only
// delay the same answer.
TEST(failure_reason, an_address_that_can_never_work_ends_at_once)
{
    served_folder served;
    served.put("a b.json", "{}");
    const std::string port = std::to_string(served.service->port());
    struct final_case {
        const char* name;
        std::string url;
        std::string reason;
    };
    const std::vector<final_case> cases = {
        {"a space in the path", served.service->url("/a b.json"), "URL using bad/illegal format"},
        {"a scheme we refuse", "ftp://127.0.0.1:" + port + "/a.json", "Protocol \"ftp\" not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every level: a debug line names the URL too.
        vyro::testing::log_capture log(vyro::kit::log_development, "downloader");
        // Retries allowed, and cool-downs long enough that a retry shows.
        auto job = std::make_shared<recording_job>(download_config{{30, 30, 30}, 3});
        job->set_url(c.url);
        job->setup_string_destination();
        const auto started = std::chrono::steady_clock::now();
        job->execute_download();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(std::vector<int>{result::retries_exhausted}, job->results);
        const std::string reason = job->failure_reason();
        EXPECT_TRUE(begins_with(reason, c.url + ": " + c.reason)) << reason;
        EXPECT_TRUE(log.lines_with("; retry ").empty());
        EXPECT_TRUE(log.contains("Downloader: giving up with result 7: " + reason));
    }
    EXPECT_TRUE(served.service->requests().empty());
}

// A trickle that keeps the connection alive, below the low-speed rule:
// only the deadline ends it, once, whatever the retries allow, and not
// before the deadline.
TEST(failure_reason, a_deadline_ends_a_trickle_and_the_reason_says_so)
{
    using clock = std::chrono::steady_clock;
    served_folder served;
    const std::string url = served.put("depot.bin", vyro::testing::random_bytes(100000));
    fault trickle;
    trickle.throttle = 100;
    served.service->add_fault("/depot.bin", trickle);
    struct deadline_case {
        const char* name;
        // Gives the job its deadline, counted from `now`, a moment before
        // the job starts; returns the earliest time the transfer may end.
        std::function<clock::time_point(download_job&, clock::time_point now)> set;
        std::string reason;
    };
    const std::vector<deadline_case> cases = {
        {"set by the owner",
         [](download_job& job, clock::time_point now) {
             job.set_deadline(now + 3s);
             return now + 3s;
         },
         url + ": no complete answer before the transfer's deadline"},
        {"reckoned from the limits",
         [](download_job& job, clock::time_point now) {
             transfer_limits limits;
             limits.deadline_base_s = 3;
             // The bound adds nothing at this rate.
             limits.min_average_rate = UINT32_MAX;
             job.set_transfer_limits(limits);
             job.set_expected_total(100000);
             // The job's clock starts when it runs, after `now`.
             return now + 3s;
         },
         url + ": no complete answer before the transfer's deadline of 3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No retry limit: the deadline alone ends the transfer.
        auto job = std::make_shared<recording_job>(download_config{{1, 1, 1}, -1});
        job->set_url(url);
        job->setup_file_destination();
        const auto earliest = c.set(*job, clock::now());
        job->execute_download();
        const auto ended = clock::now();
        EXPECT_EQ(std::vector<int>{result::timed_out}, job->results);
        EXPECT_TRUE(job->deadline_passed());
        EXPECT_EQ(c.reason, job->failure_reason());
        EXPECT_GE(ended, earliest) << "ended " << (earliest - ended).count() << " ns before its deadline";
        EXPECT_LT(ended - earliest, 60s);
    }
}

// A server that went away: every attempt is refused until the deadline,
// and the reason keeps what the attempts met.
TEST(failure_reason, a_deadline_after_refused_attempts_names_their_cause)
{
    const vyro::testing::held_port nothing_listens;
    const std::string url = refused_url(nothing_listens);
    auto job = std::make_shared<recording_job>(download_config{{1, 1, 1}, -1});
    job->set_url(url);
    job->setup_file_destination();
    job->set_deadline(std::chrono::steady_clock::now() + 3s);
    job->execute_download();
    EXPECT_EQ(std::vector<int>{result::timed_out}, job->results);
    const std::string reason = job->failure_reason();
    EXPECT_TRUE(begins_with(reason, url + ": no complete answer before the transfer's deadline; the last attempt "
                                          "failed: Failed to connect to 127.0.0.1 port "))
        << reason;
    EXPECT_NE(std::string::npos, reason.find("(Connection refused)")) << reason;
}

TEST(failure_reason, the_default_limits_reach_every_new_job)
{
    const transfer_limits saved = default_transfer_limits();
    transfer_limits shorter = saved;
    shorter.deadline_base_s = 7;
    set_default_transfer_limits(shorter);
    const recording_job job(download_config{{1, 1, 1}, 0});
    set_default_transfer_limits(saved);
    EXPECT_EQ(7u, job.limits().deadline_base_s);
    EXPECT_EQ(300u, recording_job(download_config{{1, 1, 1}, 0}).limits().deadline_base_s);
    // A deadline is its base and the bound at the average rate.
    EXPECT_EQ(std::chrono::seconds(7 + 2), shorter.deadline_for(2 * 32 * 1024 + 5));
}

}  // namespace
}  // namespace vyro::downloader
