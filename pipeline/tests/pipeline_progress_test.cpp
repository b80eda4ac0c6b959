// The download figures the status shows. The rate, over sequences of
// progress samples such as transfers give: resumed, retried, started over,
// joined by others, sampled a millisecond apart; it never jumps on bytes a
// transfer did not fetch in the window measured. The bytes and totals, over
// samples of several depots, one of which waits to retry.
#include "pipeline_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vyro::pipeline {
namespace {

constexpr std::int64_t mb = 1000000;

struct sample {
    int at_ms;
    // The transfers (0 to 3) that wait to retry.
    std::vector<int> waiting;
    // Bytes held, by transfer (0 to 3).
    std::vector<std::pair<int, std::int64_t>> held;
    // The rate after the sample, bytes a second.
    float rate;
};

struct rate_case {
    const char* name;
    std::vector<sample> samples;
};

const rate_case rate_cases[] = {
    {"steady", {{0, {}, {{0, 0}}, 0}, {1000, {}, {{0, 1 * mb}}, 1 * mb}, {2000, {}, {{0, 3 * mb}}, 1.5f * mb}}},
    // The new attempt resumes at the bytes held when the retry began: what
    // it fetched since then is the next window's.
    {"a_retry_resumes_where_the_transfer_stood",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {2000, {}, {{0, 2 * mb}}, 1 * mb},
      {2500, {0}, {{0, 2 * mb}}, 1 * mb},
      {3500, {0}, {{0, 2 * mb}}, 1 * mb},
      {4500, {}, {{0, 2 * mb + mb / 2}}, 0.75f * mb},
      {5500, {}, {{0, 3 * mb + mb / 2}}, 0.875f * mb}}},
    {"a_retry_that_starts_over_from_nothing",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {1500, {0}, {{0, 1 * mb}}, 1 * mb},
      {2500, {}, {{0, mb / 4}}, 1 * mb},
      {3500, {}, {{0, 2 * mb + mb / 4}}, 1.5f * mb}}},
    // The first figure is what an earlier run left on disk.
    {"a_transfer_resumed_from_an_earlier_run",
     {{0, {}, {{0, 50 * mb}}, 0}, {1000, {}, {{0, 51 * mb}}, 1 * mb}, {2000, {}, {{0, 52 * mb}}, 1 * mb}}},
    {"a_transfer_joining_with_the_bytes_it_held",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {2000, {}, {{0, 2 * mb}, {1, 40 * mb}}, 1 * mb},
      {3000, {}, {{0, 3 * mb}, {1, 41 * mb}}, 1.5f * mb}}},
    // A 256 KiB piece a millisecond after the last sample is no rate.
    {"samples_a_millisecond_apart",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {1001, {}, {{0, 1 * mb + 262144}}, 1 * mb},
      {1002, {}, {{0, 1 * mb + 524288}, {1, 0}}, 1 * mb},
      {2000, {}, {{0, 2 * mb}, {1, 0}}, 1 * mb},
      {3000, {}, {{0, 3 * mb}, {1, 1 * mb}}, 1.5f * mb}}},
    // The transfer that ended takes its share of the rate with it.
    {"a_transfer_that_ends",
     {{0, {}, {{0, 0}, {1, 0}}, 0},
      {1000, {}, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, {}, {{1, 2 * mb}}, 1.5f * mb},
      {3000, {}, {{1, 3 * mb}}, 1.25f * mb}}},
    // One of two transfers waits to retry while the other goes on: the
    // other's bytes count during the wait, the waiting one's from where it
    // stood once it goes on.
    {"one_of_two_retries",
     {{0, {}, {{0, 0}, {1, 0}}, 0},
      {1000, {}, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, {0}, {{0, 1 * mb}, {1, 2 * mb}}, 1.5f * mb},
      {3000, {0}, {{0, 1 * mb}, {1, 3 * mb}}, 1.25f * mb},
      {4000, {}, {{0, 2 * mb}, {1, 4 * mb}}, 1.625f * mb}}},
    // Both wait: no window is measured, and the next counts from there.
    {"every_transfer_waits",
     {{0, {}, {{0, 0}, {1, 0}}, 0},
      {1000, {}, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, {0, 1}, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {3000, {}, {{0, 2 * mb}, {1, 1 * mb}}, 1.5f * mb}}},
};

TEST(pipeline_progress, the_rate_counts_only_the_bytes_fetched_in_each_window)
{
    for (const auto& row : rate_cases) {
        SCOPED_TRACE(row.name);
        std::array<std::shared_ptr<int>, 4> transfers;
        for (auto& transfer : transfers)
            transfer = std::make_shared<int>(0);
        const auto began = transfer_rate::clock::now();
        transfer_rate rate;
        for (const auto& s : row.samples) {
            SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
            std::vector<transfer_rate::figure> figures;
            for (const auto& held : s.held)
                figures.push_back({transfers[static_cast<std::size_t>(held.first)], held.second,
                                   std::find(s.waiting.begin(), s.waiting.end(), held.first) != s.waiting.end()});
            const auto now = began + std::chrono::milliseconds(s.at_ms);
            EXPECT_FLOAT_EQ(s.rate, rate.measure(figures, now));
            EXPECT_FLOAT_EQ(s.rate, rate.rate());
        }
    }
}

// Three depots: "a", "b" and "c", by the figures of their jobs.
depot_job_figures downloading(std::int64_t fetched, std::int64_t expected, int retry_error = 0,
                              std::uint32_t countdown = 0)
{
    depot_job_figures f;
    f.downloading = true;
    f.fetched = fetched;
    f.expected = expected;
    f.retry_error = retry_error;
    f.retry_countdown = countdown;
    return f;
}

depot_job_figures unpacking(std::int64_t size, std::int64_t unpacked)
{
    depot_job_figures f;
    f.unpacking = true;
    f.download_complete = true;
    f.fetched = f.expected = size;
    f.unpacked = unpacked;
    f.unpack_total = size;
    return f;
}

struct totals_case {
    const char* name;
    std::vector<depot_job_figures> jobs;
    std::int64_t finished = 0;  // bytes of transfers that ended, done and total
    progress_totals expected;
};

TEST(pipeline_progress, every_depot_counts_while_one_waits_to_retry)
{
    const std::vector<totals_case> cases = {
        {"three_downloading",
         {downloading(1 * mb, 10 * mb), downloading(2 * mb, 4 * mb), downloading(0, 6 * mb)},
         0,
         {3 * mb, 20 * mb, 0, 0, true, 0, 0}},
        // The 29.6 s cool-down of "a" while 11 MB of "b" and "c" arrived:
        // their bytes count, and "a" keeps what it held; wherever the
        // waiting depot stands in the list.
        {"the_first_waits",
         {downloading(1 * mb, 10 * mb, 6, 29), downloading(5 * mb, 20 * mb), downloading(6 * mb, 20 * mb)},
         0,
         {12 * mb, 50 * mb, 0, 0, true, 29, 6}},
        {"the_last_waits",
         {downloading(5 * mb, 20 * mb), downloading(6 * mb, 20 * mb), downloading(1 * mb, 10 * mb, 6, 29)},
         0,
         {12 * mb, 50 * mb, 0, 0, true, 29, 6}},
        // The longest cool-down is shown, with its error.
        {"two_wait",
         {downloading(1 * mb, 10 * mb, 6, 5), downloading(2 * mb, 10 * mb, 3, 17), downloading(3 * mb, 10 * mb)},
         0,
         {6 * mb, 30 * mb, 0, 0, true, 17, 3}},
        // A depot whose transfer ended and which unpacks stays in the
        // download's figures while another waits to retry.
        {"one_unpacks_one_waits",
         {unpacking(4 * mb, 1 * mb), downloading(2 * mb, 8 * mb, 6, 10)},
         3 * mb,
         {9 * mb, 15 * mb, 1 * mb, 4 * mb, true, 10, 6}},
        {"every_transfer_ended",
         {unpacking(4 * mb, 1 * mb), unpacking(2 * mb, 2 * mb)},
         3 * mb,
         {9 * mb, 9 * mb, 3 * mb, 6 * mb, false, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto totals = sum_progress(c.jobs, c.finished, c.finished);
        EXPECT_EQ(c.expected.downloaded, totals.downloaded);
        EXPECT_EQ(c.expected.download_total, totals.download_total);
        EXPECT_EQ(c.expected.unpacked, totals.unpacked);
        EXPECT_EQ(c.expected.unpack_total, totals.unpack_total);
        EXPECT_EQ(c.expected.unfinished, totals.unfinished);
        EXPECT_EQ(c.expected.retry_countdown, totals.retry_countdown);
        EXPECT_EQ(c.expected.retry_error, totals.retry_error);
    }
}

}  // namespace
}  // namespace vyro::pipeline
