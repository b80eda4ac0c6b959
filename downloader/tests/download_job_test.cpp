/*
 * Runs download jobs against small local HTTP servers and checks what a caller can observe: result
 * codes, content, cool-down reports and the requests that reached the server. Faults queued on a
 * server shape its answers, a recording job drives the transfer on the calling thread, and the
 * recorded callbacks are then compared with the server's own log. Transfer behaviour is run once
 * per destination, file and memory, while tests tied to one destination, to aborts or to pure
 * calculations stand alone. A job needs its URL, limits and destination set before
 * execute_download is called.
 */
#include "vyro/downloader/download_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "canned_server.hpp"
#include "test_support.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::downloader {
namespace {

using testing::canned_server;
using testing::http_answer;
using testing::random_bytes;
using testing::recording_job;
using testing::served_folder;
using vyro::tools::fault;

// The three numbers are the cool-down lengths per level, counted down one step at a time, and the
// last number is how many retries may follow the first attempt. Zero means a single attempt, and
// -1, used further down, means no limit.
constexpr download_config no_retries{{1, 1, 1}, 0};
constexpr download_config three_retries{{1, 1, 1}, 3};

enum class destination { file, memory };

// Each TEST_P body on this fixture runs twice, once per destination, so its expectations have to
// hold for a temporary file and for a string alike.
class download_job_test : public ::testing::TestWithParam<destination> {
protected:
    void SetUp() override
    {
        // Several tests use offsets that depend on this length: 199999 is a cut before the very
        // last byte, and 120000 and 70000 must lie inside the content. Check them when changing
        // the size.
        m_content = random_bytes(200000, 7);
        m_url = m_served.put("depot.bin", m_content);
    }

    // Leaves the destination unset, so a test can still change limits, hosts or the tick on the
    // returned job before run() prepares the destination and starts.
    std::shared_ptr<recording_job> make_job(const download_config& config, const std::string& url)
    {
        auto job = std::make_shared<recording_job>(config);
        job->set_url(url);
        return job;
    }

    // Prepares the destination as the downloader does and runs the transfer
    // on this thread.
    void run(const std::shared_ptr<recording_job>& job)
    {
        if (GetParam() == destination::file) {
            job->setup_file_destination();
        } else {
            job->setup_string_destination();
        }
        // Returns only when the job has ended, so the tests can read the recorded results
        // afterwards without any waiting or locking.
        job->execute_download();
    }

    // Returns a copy of the server's log at this moment. Tests that loop call clear_requests()
    // first, because otherwise the counts of earlier rounds would add up.
    std::vector<vyro::tools::request_record> requests() { return m_served.service->requests(); }

    served_folder m_served;
    std::string m_content;
    std::string m_url;
};

INSTANTIATE_TEST_SUITE_P(destinations, download_job_test, ::testing::Values(destination::file, destination::memory),
                         [](const auto& info) {
                             // The returned text becomes the suffix of the test name, so it must
                             // be unique per value and made of letters, digits or underscores, as
                             // GoogleTest requires.
                             return info.param == destination::file ? std::string("file") : std::string("memory");
                         });

TEST_P(download_job_test, fetches_whole_content_with_one_completion_on_the_worker)
{
    auto job = make_job(no_retries, m_url);
    run(job);
    // Comparing the whole vector checks two things at once: the code is ok, and completion was
    // reported exactly once. The other tests rely on the same form.
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->complete_thread, std::this_thread::get_id());
    // The file has to be closed before the completion callback runs, so that the owner can move or
    // read it from inside that callback.
    EXPECT_FALSE(job->file_open_at_complete);
    EXPECT_EQ(job->content, m_content);
    EXPECT_TRUE(job->countdowns.empty());
    EXPECT_GE(job->progress_calls.load(), 1);  // the final report before completion

    std::int64_t now = 0;
    std::int64_t total = 0;
    // No size was announced to this job, so the total reported here has to come from the transfer
    // itself.
    job->get_download_now_and_total(now, total);
    EXPECT_EQ(total, static_cast<std::int64_t>(m_content.size()));
    EXPECT_EQ(now, static_cast<std::int64_t>(m_content.size()));

    const auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].user_agent, "QuarvoDownloader/1.0");
    EXPECT_EQ(log[0].range, "");
}

// Cuts the first answer at edge offsets and expects the second request to continue exactly there.
// With a cut at 4095 the retry asks for "bytes=4095-" and gets a 206, and the joined parts must
// equal the original.
TEST_P(download_job_test, resumes_after_cut_at_any_offset)
{
    for (const std::int64_t cut :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{4095}, std::int64_t{65536}, std::int64_t{199999}}) {
        SCOPED_TRACE(cut);
        m_served.service->clear_requests();
        fault f;
        f.cut_after = cut;
        // The fault is used up by the first request, so the retry gets a normal answer.
        f.times = 1;
        m_served.service->add_fault("/depot.bin", f);

        auto job = make_job(three_retries, m_url);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{result::ok});
        EXPECT_EQ(job->content, m_content);
        // One cool-down for the partial answer.
        const std::vector<std::pair<int, std::uint32_t>> countdown{{result::partial_file, 1}, {0, 0}};
        EXPECT_EQ(job->countdowns, countdown);

        const auto log = requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].range, "");
        // After a cut at 0 nothing has been stored, so there is nothing to resume: the retry is a
        // plain request and is answered with 200 instead of 206.
        EXPECT_EQ(log[1].range, cut == 0 ? std::string() : "bytes=" + std::to_string(cut) + "-");
        EXPECT_EQ(log[1].status, cut == 0 ? 200 : 206);
    }
}

// Faults for one path are consumed in the order they were added, and cut_after counts the bytes of
// one answer, not an offset in the content. The ranges therefore add up: 1000, then 1000 + 50000 =
// 51000, then 51000 + 3 = 51003. The fourth request uses the last of the three retries.
TEST_P(download_job_test, resumes_across_several_cuts)
{
    for (const std::int64_t cut : {1000, 50000, 3}) {
        fault f;
        f.cut_after = cut;
        f.times = 1;
        m_served.service->add_fault("/depot.bin", f);
    }
    auto job = make_job(three_retries, m_url);
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->content, m_content);
    const auto log = requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].range, "bytes=1000-");
    EXPECT_EQ(log[2].range, "bytes=51000-");
    EXPECT_EQ(log[3].range, "bytes=51003-");
}

// Both statuses end the job at the first answer although three retries are configured, and each
// keeps its own result code so that a caller can tell them apart.
TEST_P(download_job_test, forbidden_and_missing_are_final_without_their_bodies)
{
    struct row {
        int status;
        int expected;
    } rows[] = {{403, result::forbidden}, {404, result::not_found}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        m_served.service->clear_requests();
        // A fault without a times value stays in force, so the 403 of the first row has to be
        // removed or it would still answer in the second.
        m_served.service->clear_faults();
        fault f;
        f.status = r.status;
        m_served.service->add_fault("/depot.bin", f);
        auto job = make_job(three_retries, m_url);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{r.expected});
        EXPECT_FALSE(job->file_open_at_complete);
        // The server's error page must not reach the destination, where it could be taken for
        // content.
        EXPECT_EQ(job->content, "");
        EXPECT_EQ(job->bytes_written(), 0);
        EXPECT_TRUE(job->countdowns.empty());
        EXPECT_EQ(requests().size(), 1u);
    }
    // A real miss on the server is the same.
    m_served.service->clear_faults();
    auto job = make_job(three_retries, m_served.service->url("/nothing-here.bin"));
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::not_found});
}

// Statuses 500, 503 and 429 are treated as passing trouble: the job cools down and asks again. For
// 503 with two failures that makes three requests and two cool-downs.
TEST_P(download_job_test, server_errors_are_retried_and_never_written)
{
    struct row {
        int status;
        int failures;
    } rows[] = {{500, 1}, {503, 2}, {429, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        m_served.service->clear_requests();
        fault f;
        f.status = r.status;
        f.times = r.failures;
        m_served.service->add_fault("/depot.bin", f);
        auto job = make_job(three_retries, m_url);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{result::ok});
        EXPECT_EQ(job->content, m_content);
        EXPECT_EQ(job->content.find("<html>"), std::string::npos);
        // With a cool-down of one step, each failure leaves two reports: one with the error and 1
        // remaining, and the closing pair of zeros. Two failures give four entries.
        EXPECT_EQ(job->countdowns.size(), static_cast<std::size_t>(2 * r.failures));
        EXPECT_EQ(job->countdowns.front(), std::make_pair(result::error, 1u));
        const auto log = requests();
        ASSERT_EQ(log.size(), static_cast<std::size_t>(r.failures + 1));
        // The error page was not counted: the retry asked for the whole file.
        EXPECT_EQ(log.back().range, "");
    }
}

TEST_P(download_job_test, a_server_that_keeps_refusing_ends_the_job_after_its_status_retries)
{
    // Unlimited retries, as a depot's form has: only the status limit ends
    // it. Network failures in between do not count against that limit.
    constexpr download_config unlimited{{1, 1, 1}, -1};
    for (const int status : {503, 429}) {
        SCOPED_TRACE(status);
        m_served.service->clear_faults();
        m_served.service->clear_requests();
        // Dropping the connection before any body byte gives one network failure ahead of the
        // refusals. If it counted towards the status limit, the job would stop after three
        // requests instead of four.
        fault cut;
        cut.cut_after = 0;
        cut.times = 1;
        m_served.service->add_fault("/depot.bin", cut);
        fault refusing;
        refusing.status = status;
        m_served.service->add_fault("/depot.bin", refusing);
        auto job = make_job(unlimited, m_url);
        // Shortens each countdown step to a millisecond, so the cool-downs between the four
        // attempts add almost nothing to the test's run time.
        job->set_cooldown_tick(std::chrono::milliseconds(1));
        job->set_max_status_retries(2);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
        EXPECT_EQ(job->bytes_written(), 0);
        // The cut, then the status three times: the first answer and two retries.
        EXPECT_EQ(requests().size(), 4u);
        // The reason names the URL and the last status, which the result code alone does not
        // carry.
        EXPECT_EQ(job->failure_reason(), m_url + ": HTTP status " + std::to_string(status));
    }
}

// These statuses are neither retried nor given a code of their own: the job stops after one
// request and reports retries_exhausted, even though no retry was made. The 302 belongs here
// because this fault sets no location to follow.
TEST_P(download_job_test, other_error_statuses_end_the_job_without_content)
{
    for (const int status : {400, 410, 302}) {
        SCOPED_TRACE(status);
        m_served.service->clear_faults();
        m_served.service->clear_requests();
        fault f;
        f.status = status;
        m_served.service->add_fault("/depot.bin", f);
        auto job = make_job(three_retries, m_url);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
        EXPECT_EQ(job->bytes_written(), 0);
        EXPECT_EQ(requests().size(), 1u);
    }
}

// The first answer stops at 120000 bytes, and the server then ignores the Range and sends all
// 200000 bytes with status 200. Appending them would give 320000 bytes with a doubled beginning,
// so the job has to drop what it holds and start from byte 0.
TEST_P(download_job_test, whole_answer_to_a_ranged_request_restarts_the_content)
{
    fault cut;
    cut.cut_after = 120000;
    cut.times = 1;
    m_served.service->add_fault("/depot.bin", cut);
    fault whole;
    whole.ignore_range = true;
    m_served.service->add_fault("/depot.bin", whole);

    auto job = make_job(three_retries, m_url);
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->content, m_content);
    // The counter goes back to zero with the restart, so it ends at 200000 and not at 320000.
    EXPECT_EQ(job->bytes_written(), static_cast<std::int64_t>(m_content.size()));
    // The bytes before were thrown away once, and the owner is told.
    EXPECT_EQ(1u, job->content_restarts());
    const auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, "bytes=120000-");
    EXPECT_EQ(log[1].status, 200);
}

// With limit 3 and steps {3, 2, 1}, the first failure counts down 3, 2, 1, 0, the second 2, 1, 0
// and the third 1, 0. The fourth attempt fails too and ends the job at once, without a cool-down
// that no attempt would follow. With limit 0 there is one attempt and no countdown.
TEST_P(download_job_test, retry_limits_count_attempts_and_cool_downs)
{
    struct row {
        std::int32_t max_retries;
        std::size_t attempts;
        std::vector<std::pair<int, std::uint32_t>> countdowns;
    } rows[] = {
        {0, 1, {}},
        {3, 4, {{1, 3}, {1, 2}, {1, 1}, {0, 0}, {1, 2}, {1, 1}, {0, 0}, {1, 1}, {0, 0}}},
    };
    fault f;
    f.status = 502;
    // Added once for both rows: without a times value it answers every request with 502, however
    // many attempts a row makes.
    m_served.service->add_fault("/depot.bin", f);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.max_retries);
        m_served.service->clear_requests();
        auto job = make_job(download_config{{3, 2, 1}, r.max_retries}, m_url);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
        EXPECT_EQ(job->countdowns, r.countdowns);
        EXPECT_EQ(requests().size(), r.attempts);
        EXPECT_EQ(job->bytes_written(), 0);
    }
}

// Four retries meet only three configured levels. The level rises by one per failure and then
// stays at the last, giving waits of 1, 2, 3 and 3 steps. It must not run past the end of the list
// or start again at the first level.
TEST_P(download_job_test, cool_down_level_stays_at_its_last_step)
{
    // Unreachable: a port that was bound and released again.
    std::string url;
    {
        // The service lives only inside this block. Its URL is copied out as a string, and once
        // the block ends nothing listens on that port, so connecting fails with couldnt_connect,
        // which is the 3 in the expected pairs.
        vyro::tools::update_service gone(m_served.root());
        gone.start();
        url = gone.url("/depot.bin");
    }
    auto job = make_job(download_config{{1, 2, 3}, 4}, url);
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
    const std::vector<std::pair<int, std::uint32_t>> expected{{3, 1}, {0, 0},                   // level 0
                                                              {3, 2}, {3, 1}, {0, 0},           // level 1
                                                              {3, 3}, {3, 2}, {3, 1}, {0, 0},   // level 2
                                                              {3, 3}, {3, 2}, {3, 1}, {0, 0}};  // still level 2
    EXPECT_EQ(job->countdowns, expected);
}

// The URL names the storage host, but the job first asks the delivery network. The cut at 70000 is
// retried there after a cool-down; the 503 that follows makes the job switch to the storage host
// at once. The offset survives the switch, so both hosts are asked for "bytes=70000-".
TEST_P(download_job_test, storage_host_answers_when_the_delivery_network_fails)
{
    // The delivery network fails with an HTML page after a part of the
    // content; the storage host serves the rest.
    served_folder cdn;
    cdn.put("depot.bin", m_content);
    fault partial;
    partial.cut_after = 70000;
    partial.times = 1;
    cdn.service->add_fault("/depot.bin", partial);
    fault down;
    down.status = 503;
    cdn.service->add_fault("/depot.bin", down);

    auto job = make_job(three_retries, m_url);
    // The storage host comes first and the delivery host second. A job URL on the first is
    // rewritten to the second for the accelerated attempts.
    job->set_host_names({m_served.service->host(), cdn.service->host()});
    // The logger manager is shared by the whole process, so the level and the sink are put back
    // right after the run, before any assertion can leave the test early.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_debug);
    auto sink = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(sink);
    run(job);
    vyro::kit::logger_manager::instance().remove_sink(sink);
    vyro::kit::logger_manager::instance().set_level(vyro::kit::logger_manager::default_level);

    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->content, m_content);
    EXPECT_EQ(job->content.find("html"), std::string::npos);
    EXPECT_TRUE(sink->contains("accelerated url -> "));
    EXPECT_TRUE(sink->contains("accelerated download failed with 503, trying un-accelerated"));

    const auto cdn_log = cdn.service->requests();
    ASSERT_EQ(cdn_log.size(), 2u);  // the cut, retried there; then the 503
    EXPECT_EQ(cdn_log[1].range, "bytes=70000-");
    EXPECT_EQ(cdn_log[1].status, 503);
    const auto storage_log = requests();
    ASSERT_EQ(storage_log.size(), 1u);
    EXPECT_EQ(storage_log[0].range, "bytes=70000-");
    // The fallback itself took no cool-down; only the cut did.
    EXPECT_EQ(job->countdowns.size(), 2u);
}

// A 403 from the delivery network is an answer about the content, not an outage, so the job does
// not turn to the storage host, whose log stays empty.
TEST_P(download_job_test, delivery_network_forbidden_is_final)
{
    served_folder cdn;
    fault f;
    f.status = 403;
    cdn.service->add_fault("*", f);
    auto job = make_job(three_retries, m_url);
    job->set_host_names({m_served.service->host(), cdn.service->host()});
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::forbidden});
    EXPECT_TRUE(requests().empty());
}

// Falling back is for a delivery host that answers with an error. When no connection can be made,
// the job spends its ordinary retry on the same host and never asks the storage host.
TEST_P(download_job_test, unreachable_delivery_network_is_retried_not_bypassed)
{
    std::string gone_host;
    {
        vyro::tools::update_service gone(m_served.root());
        gone.start();
        gone_host = gone.host();
    }
    // One retry allows two attempts with one cool-down between them, which gives the two countdown
    // entries expected below.
    auto job = make_job(download_config{{1, 1, 1}, 1}, m_url);
    job->set_host_names({m_served.service->host(), gone_host});
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
    const std::vector<std::pair<int, std::uint32_t>> countdown{{result::couldnt_connect, 1}, {0, 0}};
    EXPECT_EQ(job->countdowns, countdown);
    EXPECT_TRUE(requests().empty());
}

// Following a redirect does not use up a retry, so it works with no retries allowed. The three
// parts cover a normal redirect, an endless one that has to be stopped by a limit, and one that
// leaves HTTP.
TEST_P(download_job_test, redirects_are_followed_within_limits)
{
    fault to_file;
    to_file.location = "/depot.bin";
    m_served.service->add_fault("/moved.bin", to_file);
    auto job = make_job(no_retries, m_served.service->url("/moved.bin"));
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->content, m_content);

    fault loop;
    loop.location = "/loop.bin";
    m_served.service->add_fault("/loop.bin", loop);
    m_served.service->clear_requests();
    job = make_job(no_retries, m_served.service->url("/loop.bin"));
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
    EXPECT_EQ(requests().size(), 11u);  // the first request and ten redirects

    // A redirect to a file URL has to be refused, or a server could make the job read a file of
    // the local machine as its content.
    fault to_file_scheme;
    to_file_scheme.location = "file:///etc/passwd";
    m_served.service->add_fault("/local.bin", to_file_scheme);
    job = make_job(no_retries, m_served.service->url("/local.bin"));
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
    EXPECT_EQ(job->bytes_written(), 0);
}

TEST_P(download_job_test, slow_transfer_times_out_and_resumes)
{
    fault stall;
    // Few bytes, then silence: libcurl averages its speed over a few
    // seconds, so a fast start would delay the time-out.
    stall.stall_after = 200;
    // The silence must last much longer than the one-second limit set below, so that the job gives
    // up on the connection itself and does not simply see the stall end.
    stall.stall_ms = 10000;
    stall.times = 1;
    m_served.service->add_fault("/depot.bin", stall);
    auto job = make_job(three_retries, m_url);
    transfer_limits limits;
    limits.low_speed_time_s = 1;
    job->set_transfer_limits(limits);
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->content, m_content);
    // Asserted rather than expected, because calling front() on an empty vector is undefined
    // behaviour.
    ASSERT_FALSE(job->countdowns.empty());
    EXPECT_EQ(job->countdowns.front().first, result::timed_out);
    EXPECT_EQ(requests().back().range, "bytes=200-");
}

// The temporary file cannot be created beneath a regular file. Preparing the destination does not
// report this; it shows once the transfer runs, which is why one request is still made. A local
// write failure would recur on every attempt, so it ends the job without a retry.
TEST(download_job_destination, unwritable_file_ends_with_write_error_and_no_retry)
{
    served_folder served;
    const auto url = served.put("depot.bin", random_bytes(1000, 1));
    auto job = std::make_shared<recording_job>(three_retries);
    job->set_url(url);
    // A regular file where the temporary folder should be.
    job->set_temp_folder(served.root() / "depot.bin");
    job->setup_file_destination();
    job->execute_download();
    EXPECT_EQ(job->results, std::vector<int>{result::write_error});
    EXPECT_TRUE(job->countdowns.empty());
    EXPECT_EQ(served.service->requests().size(), 1u);
}

// With an empty body no byte is ever written, so a failed write cannot reveal that the file could
// not be opened. The job has to check for this at the end, or it would report ok with no file
// behind it.
TEST(download_job_destination, empty_answer_into_an_unopened_file_is_no_success)
{
    served_folder served;
    const auto url = served.put("empty.bin", "");
    auto job = std::make_shared<recording_job>(three_retries);
    job->set_url(url);
    job->set_temp_folder(served.root() / "empty.bin");
    job->setup_file_destination();
    job->execute_download();
    EXPECT_EQ(job->results, std::vector<int>{result::write_error});
}

// The body is one byte longer than a string destination may hold. The job has to stop with a write
// error and must not keep more than the limit.
TEST(download_job_destination, memory_destination_is_capped)
{
    served_folder served;
    const auto url = served.put("big.bin", std::string(download_job::max_memory_content + 1, 'x'));
    auto job = std::make_shared<recording_job>(three_retries);
    job->set_url(url);
    job->setup_string_destination();
    job->execute_download();
    EXPECT_EQ(job->results, std::vector<int>{result::write_error});
    EXPECT_LE(job->content.size(), download_job::max_memory_content);
}

// The temporary file belongs to the job: it stays readable after the transfer for as long as the
// job lives, and goes away with the last shared pointer. An owner who wants to keep the content
// must take it before that.
TEST(download_job_destination, destructor_removes_the_temporary_file)
{
    served_folder served;
    const auto url = served.put("depot.bin", "content");
    boost::filesystem::path temp;
    {
        auto job = std::make_shared<recording_job>(no_retries);
        job->set_url(url);
        job->set_temp_folder(served.root());
        job->setup_file_destination();
        // The path is chosen when the destination is set up, so it is known before the transfer
        // starts. The 19 characters are four groups of four and three hyphens.
        temp = job->get_tempfile_path();
        EXPECT_EQ(temp.parent_path(), served.root());
        EXPECT_EQ(temp.filename().string().size(), 19u);  // "%%%%-%%%%-%%%%-%%%%"
        job->execute_download();
        EXPECT_EQ(testing::read_file(temp), "content");
    }
    EXPECT_FALSE(boost::filesystem::exists(temp));
}

// In a folder that every user can write, another user may swap the
// temporary file for a link between two attempts: a restart of the content
// must empty and write the job's own file, never what the name now points to.
TEST(download_job_destination, a_restart_never_writes_through_a_link_planted_at_the_temporary_name)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vyro::testing::scratch_folder scratch;
    const boost::filesystem::path shared = scratch.shared("downloads");
    const boost::filesystem::path victim = scratch.path() / "victim";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed to disk
    // before the job starts.
    std::ofstream(victim.c_str()) << "precious";

    served_folder served;
    const std::string content = random_bytes(100000, 9);
    const auto url = served.put("depot.bin", content);
    fault cut;  // the first answer breaks off half-way ...
    cut.cut_after = 50000;
    cut.times = 1;
    served.service->add_fault("/depot.bin", cut);
    fault whole;  // ... and the resumed request gets the whole file again
    whole.ignore_range = true;
    whole.times = 1;
    served.service->add_fault("/depot.bin", whole);

    auto job = std::make_shared<recording_job>(three_retries);
    job->set_url(url);
    job->set_temp_folder(shared);
    job->setup_file_destination();
    const std::string temp = job->get_tempfile_path().string();
    const std::string moved = temp + ".moved";
    const std::string target = victim.string();
    bool swapped = false;
    // Runs during the cool-down after the cut, which is between the two attempts. The closing
    // report with error 0 is ignored, and the flag makes the swap happen only once. Capturing by
    // reference is fine because execute_download returns before the locals go away.
    job->on_countdown_hook = [&](int error, std::uint32_t) {
        if (error == 0 || swapped)
            return;
        swapped = static_cast<bool>(vyro::testing::as_other_user().rename(temp, moved).symlink(target, temp).run());
    };
    job->execute_download();
    // Without a completed swap the checks below would pass without testing anything, so the test
    // stops here.
    ASSERT_TRUE(swapped);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(testing::read_file(victim), "precious");
    // The renamed file is still the one the job holds open. It must contain exactly the 100000
    // bytes of the second answer, with the first 50000 emptied away before the restart.
    EXPECT_EQ(testing::read_file(moved), content);
}

// These tests run the job on its own thread or abort it beforehand, and they use only the memory
// destination.
class download_job_abort : public ::testing::Test {
protected:
    served_folder m_served;
};

TEST_F(download_job_abort, abort_ends_a_stalled_transfer_at_once)
{
    const auto url = m_served.put("depot.bin", random_bytes(100000, 3));
    fault stall;
    stall.stall_after = 1000;
    stall.stall_ms = 60000;
    m_served.service->add_fault("*", stall);
    // Long cool-downs without a retry limit make a mistake visible: if the abort were handled as
    // an ordinary failure, the job would enter a 60-step wait and miss the deadline below.
    auto job = std::make_shared<recording_job>(download_config{{60, 60, 60}, -1});
    job->set_url(url);
    job->setup_string_destination();
    job->set_progress_interval(std::chrono::milliseconds(10));
    // The lambda holds its own shared pointer, so the job outlives the thread that runs it even if
    // an assertion leaves the test early.
    auto running = std::async(std::launch::async, [job] { job->execute_download(); });
    // Wait until the transfer sits in the stall, as the progress reports tell.
    std::int64_t now = 0;
    std::int64_t total = 0;
    ASSERT_TRUE(job->wait_until(
        [&] {
            job->get_download_now_and_total(now, total);
            return now >= 1000;
        },
        std::chrono::seconds(20)));
    // The server goes silent after exactly 1000 bytes, so a larger figure would mean that the
    // transfer was not sitting in the stall when the abort came.
    ASSERT_EQ(now, 1000);
    const auto start = std::chrono::steady_clock::now();
    job->abort_transfer();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Well below the 60-second stall: the abort woke the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(job->results, std::vector<int>{result::aborted});
    EXPECT_TRUE(job->countdowns.empty());
    EXPECT_TRUE(job->get_abort_status());
}

// With nothing listening, the job fails to connect and enters a countdown of 60 one-second steps.
// An abort during that wait has to end the job well before the minute is over, with aborted as the
// result and not the connection error.
TEST_F(download_job_abort, abort_cuts_a_cool_down_short)
{
    std::string url;
    {
        vyro::tools::update_service gone(m_served.root());
        gone.start();
        url = gone.url("/depot.bin");
    }
    auto job = std::make_shared<recording_job>(download_config{{60, 60, 60}, -1});
    job->set_cooldown_tick(std::chrono::milliseconds(1000));
    job->set_url(url);
    job->setup_string_destination();
    auto running = std::async(std::launch::async, [job] { job->execute_download(); });
    ASSERT_TRUE(job->wait_until([&] { return !job->countdowns.empty(); }, std::chrono::seconds(20)));
    job->abort_transfer();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(job->results, std::vector<int>{result::aborted});
    const auto countdowns = job->countdown_list();
    EXPECT_EQ(countdowns.front(), std::make_pair(result::couldnt_connect, 60u));
    // The first report carries 60. At most two more may follow before the abort takes effect, far
    // fewer than a full countdown would give.
    EXPECT_LE(countdowns.size(), 3u);
}

// The abort is remembered from before the start, and setting up the destination afterwards does
// not clear it. The owner still gets its one completion, with aborted, and the server is never
// contacted.
TEST_F(download_job_abort, job_aborted_before_it_runs_makes_no_request)
{
    const auto url = m_served.put("depot.bin", "x");
    auto job = std::make_shared<recording_job>(no_retries);
    job->set_url(url);
    job->abort_transfer();
    job->setup_string_destination();
    job->execute_download();
    EXPECT_EQ(job->results, std::vector<int>{result::aborted});
    EXPECT_TRUE(m_served.service->requests().empty());
}

// The job's own file is written in whole pieces of file_write_size bytes,
// however small the reads that bring the bytes, and what is left at the end
// goes out when the file is closed.
TEST(download_job_destination, the_file_is_written_in_pieces_of_256_kib)
{
    vyro::testing::scratch_folder scratch;
    auto job = std::make_shared<recording_job>(no_retries);
    // No request is made in this test. The bytes are handed to write_data directly, which gives
    // exact control over the size of each read.
    job->set_url("http://127.0.0.1:1/unused");
    job->set_temp_folder(scratch.path());
    job->setup_file_destination();
    // That is 655365 bytes, which holds two whole pieces of 262144 and a rest of 131077. The last
    // read brings only 5 bytes, so an uneven end is covered as well.
    const std::string content = random_bytes(40 * 16384 + 5, 3);
    for (std::size_t at = 0; at < content.size(); at += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, content.size() - at);
        // write_data follows the shape of a libcurl write callback: it must return the number of
        // bytes it was given, since libcurl takes any other count as a failed write.
        ASSERT_EQ(n, job->write_data(content.data() + at, 1, n));
        // Integer division rounds down to whole pieces. After 15 reads, 245760 bytes, the file
        // must still be empty; after 16 reads it holds 262144, and it stays there until the 32nd.
        const std::uint64_t whole = (at + n) / download_job::file_write_size * download_job::file_write_size;
        EXPECT_EQ(whole, boost::filesystem::file_size(job->get_tempfile_path())) << "after " << at + n;
    }
    // Closing writes out the 131077 bytes still held in the buffer. Its return value matters
    // because that last write can fail too.
    EXPECT_TRUE(job->close_file_content());
    EXPECT_TRUE(testing::read_file(job->get_tempfile_path()) == content);
}

// Without an announced size a file takes at most the documented maximum
// (a few GiB in the product, less here): more is a write error.
TEST(download_job_destination, a_file_of_unknown_size_is_bounded)
{
    served_folder served;
    const auto url = served.put("big.bin", random_bytes(200000, 4));
    auto job = std::make_shared<recording_job>(three_retries);
    job->set_url(url);
    job->set_temp_folder(served.root());
    transfer_limits limits;
    // The limit applies because set_expected_total is never called on this job. The body is twice
    // the limit, so the transfer has to stop part-way with a final error.
    limits.max_unknown_file_size = 100000;
    job->set_transfer_limits(limits);
    job->setup_file_destination();
    job->execute_download();
    EXPECT_EQ(job->results, std::vector<int>{result::write_error});
    EXPECT_LE(job->bytes_written(), 100000);
    EXPECT_TRUE(job->countdowns.empty());
}

// A server that trickles just above the low-speed rule does not hold a job
// for good: the whole transfer has a deadline from its size and a minimum
// average rate, after which it ends (not retried, whatever the retry limit).
TEST(download_job_deadline, a_trickle_above_the_low_speed_rule_ends_at_the_deadline)
{
    served_folder served;
    const auto url = served.put("slow.bin", random_bytes(50000, 5));
    fault trickle;
    trickle.throttle = 400;  // bytes per second, above the 300 of the low-speed rule
    served.service->add_fault("/slow.bin", trickle);
    // Retries are unlimited here, so only the deadline can end the job. At 400 bytes per second
    // the 50000 bytes would take about 125 seconds.
    auto job = std::make_shared<recording_job>(download_config{{1, 1, 1}, -1});
    job->set_url(url);
    job->set_expected_total(50000);
    transfer_limits limits;
    limits.deadline_base_s = 1;
    limits.min_average_rate = 50000;  // 1 s + 50000 bytes at 50000 bytes/s: 2 s
    job->set_transfer_limits(limits);
    job->setup_string_destination();
    const auto started = std::chrono::steady_clock::now();
    job->execute_download();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(job->results, std::vector<int>{result::timed_out});
    EXPECT_TRUE(job->countdowns.empty());
    EXPECT_LT(job->bytes_written(), 50000);
    // Guards the lower bound: the deadline must include both the base second and the time derived
    // from the size, and not cut the transfer off earlier.
    EXPECT_GE(took, std::chrono::seconds(2));
}

TEST(download_job_figures, progress_figures_follow_the_announced_total)
{
    auto job = std::make_shared<recording_job>(no_retries);
    // Starting at -1 shows that the getter writes both values, even when nothing has been set yet.
    std::int64_t now = -1;
    std::int64_t total = -1;
    job->get_download_now_and_total(now, total);
    EXPECT_EQ(now, 0);
    EXPECT_EQ(total, 0);
    job->set_expected_total(5000);
    job->get_download_now_and_total(now, total);
    EXPECT_EQ(total, 5000);
    job->set_download_now_and_total(100, 0);  // no total known yet: the announced one stands
    job->get_download_now_and_total(now, total);
    EXPECT_EQ(now, 100);
    EXPECT_EQ(total, 5000);
    // A delta of 1000 bytes for a depot of 5000: progress counts against the depot.
    job->set_download_total(1000);
    job->set_download_total(5000);
    job->set_download_now_and_total(500, 0);
    job->get_download_now_and_total(now, total);
    EXPECT_EQ(total, 5000);
    // The 500 bytes are half of the 1000 to fetch, so they are shown as half of the depot's 5000.
    EXPECT_EQ(now, 2500);
}

// Maps libcurl's error codes to a pair: whether to try again, and the job's own result code.
// Connection, name lookup, partial transfer and time-out errors may pass and are retried, while a
// failed write (23) is not.
TEST(download_job_figures, retry_rules)
{
    auto job = std::make_shared<recording_job>(three_retries);
    struct row {
        int curl_code;
        bool retry;
        int result;
    } rows[] = {
        {2, true, 2}, {7, true, 3},  {18, true, 4}, {23, false, 5}, {28, true, 6},
        {6, true, 1}, {35, true, 1}, {47, true, 1}, {1, false, 7}};  // a refused scheme or redirect: no retry mends it
    for (const auto& r : rows) {
        SCOPED_TRACE(r.curl_code);
        EXPECT_EQ(job->get_strategy(r.curl_code), std::make_pair(r.retry, r.result));
    }
    auto none = std::make_shared<recording_job>(no_retries);
    // With no retries left, a retryable error turns into retries_exhausted, whereas a write error
    // keeps its own code because it was never going to be retried.
    EXPECT_EQ(none->get_strategy(7), std::make_pair(false, result::retries_exhausted));
    EXPECT_EQ(none->get_strategy(23), std::make_pair(false, result::write_error));
}

TEST_P(download_job_test, progress_is_sampled_while_the_transfer_runs)
{
    fault slow;
    slow.throttle = 1000000;  // 200 KB in about 0.2 s
    m_served.service->add_fault("/depot.bin", slow);
    auto job = make_job(no_retries, m_url);
    job->set_progress_interval(std::chrono::milliseconds(20));
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    // About 0.2 seconds sampled every 20 ms gives roughly ten reports. Asking for four leaves room
    // for a slow machine and still shows more than the single final report.
    EXPECT_GE(job->progress_calls.load(), 4);
}

// The size the job's creator announced bounds what the destination takes,
// over all attempts together.
TEST_P(download_job_test, content_beyond_the_expected_size_is_a_write_error)
{
    const std::int64_t size = static_cast<std::int64_t>(m_content.size());
    struct row {
        const char* what;
        std::int64_t expected;
        bool cut;  // the first answer breaks off, the second resumes
        int result;
    } rows[] = {
        {"none announced", 0, false, result::ok},
        {"exactly the size", size, false, result::ok},
        {"more than the size", size + 1, false, result::ok},
        {"one byte less", size - 1, false, result::write_error},
        {"far less", 1000, false, result::write_error},
        {"exactly the size, resumed", size, true, result::ok},
        {"one byte less, resumed", size - 1, true, result::write_error},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        m_served.service->clear_faults();
        if (r.cut) {
            fault cut;
            cut.cut_after = size / 2;
            cut.times = 1;
            m_served.service->add_fault("/depot.bin", cut);
        }
        auto job = make_job(three_retries, m_url);
        job->set_expected_total(r.expected);
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{r.result});
        // An expected size of 0 means that none was announced, so the content's real size is the
        // bound to compare with.
        EXPECT_LE(job->bytes_written(), r.expected > 0 ? r.expected : size);
        if (r.result == result::ok) {
            EXPECT_EQ(job->content, m_content);
        }
        // A write error is final: no cool-down after it.
        EXPECT_EQ(job->countdowns.size(), r.cut ? 2u : 0u);
    }
}

// Servers that answer 206 to a request without a Range: only a
// Content-Range that says otherwise makes it part of the content.
TEST_P(download_job_test, a_206_to_a_request_without_range_is_the_whole_content_unless_it_says_otherwise)
{
    const std::string body = random_bytes(5000, 5);
    struct row {
        const char* what;
        std::vector<std::string> headers;
        int result;
    } rows[] = {
        {"no Content-Range", {}, result::ok},
        {"Content-Range from byte 0", {"Content-Range: bytes 0-4999/5000"}, result::ok},
        {"Content-Range from byte 100", {"Content-Range: bytes 100-5099/6000"}, result::retries_exhausted},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The handler refers to the row and the body by reference. Both outlive the server, which
        // is destroyed at the end of each round.
        canned_server server([&](const std::string&) { return http_answer("206 Partial Content", r.headers, body); });
        ASSERT_TRUE(server.running());
        auto job = make_job(no_retries, server.url("/depot.bin"));
        run(job);
        EXPECT_EQ(job->results, std::vector<int>{r.result});
        EXPECT_EQ(job->content, r.result == result::ok ? body : std::string());
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].find("Range:"), std::string::npos);
    }
}

// A transfer that began over https is never continued in the clear.
TEST_P(download_job_test, https_is_never_redirected_to_http)
{
    testing::test_certificate certificate;
    if (!certificate.ready())
        GTEST_SKIP() << "the openssl tool is needed to make a certificate";
    canned_server plain([&](const std::string&) { return http_answer("200 OK", {}, m_content); });
    // Answers by path: one path redirects to the plain server, one stays on this server, and
    // anything else gets the content.
    canned_server secure(
        [&](const std::string& head) {
            // rfind with position 0 tests only the start of the request. The space after the path
            // keeps a longer path from matching.
            if (head.rfind("GET /to-http ", 0) == 0)
                return http_answer("302 Found", {"Location: " + plain.url("/depot.bin")}, "");
            if (head.rfind("GET /to-https ", 0) == 0)
                return http_answer("302 Found", {"Location: /depot.bin"}, "");
            return http_answer("200 OK", {}, m_content);
        },
        &certificate);
    ASSERT_TRUE(plain.running() && secure.running());

    // Over https to https the redirect is followed: TLS itself works.
    auto job = make_job(three_retries, secure.url("/to-https"));
    // The authority is set per job, so each new job for this server needs it again before the TLS
    // handshake can succeed.
    job->set_certificate_authorities(certificate.certificate());
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    EXPECT_EQ(job->content, m_content);

    job = make_job(three_retries, secure.url("/to-http"));
    job->set_certificate_authorities(certificate.certificate());
    run(job);
    // The refused redirect ends the job although three retries are configured, because the same
    // answer would only be refused again.
    EXPECT_EQ(job->results, std::vector<int>{result::retries_exhausted});
    EXPECT_EQ(job->bytes_written(), 0);
    EXPECT_TRUE(job->countdowns.empty());  // refused at once, not retried
    EXPECT_TRUE(plain.requests().empty());

    // From plain http, a redirect to http stays allowed.
    canned_server redirecting(
        [&](const std::string&) { return http_answer("302 Found", {"Location: " + plain.url("/depot.bin")}, ""); });
    job = make_job(no_retries, redirecting.url("/moved"));
    run(job);
    EXPECT_EQ(job->results, std::vector<int>{result::ok});
    // The count of one also confirms that the earlier https job never reached this server.
    EXPECT_EQ(plain.requests().size(), 1u);
}

TEST(download_job_hosts, default_hosts_come_from_the_configuration)
{
    const host_names hosts = default_host_names();
    EXPECT_EQ("https://" + hosts.storage, vyro::configuration::servers::pipeline_default_host());
    EXPECT_EQ("https://" + hosts.accelerated, vyro::configuration::servers::pipeline_accelerated_host());
}

}  // namespace
}  // namespace vyro::downloader
