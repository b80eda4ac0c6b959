// The download figures the status shows. The rate, over sequences of
// progress samples such as transfers give: resumed, retried, started over,
// joined by others, sampled a millisecond apart, all waiting; it never jumps
// on bytes a transfer did not fetch in the window measured, and starts
// afresh after a wait. The bytes, totals and percents, over orders of
// samples and transfer ends such as depots give: answers arriving late, a
// 200 answer to a ranged request, a form given up, waits and restarts.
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
    // No byte comes during the wait: the rate is 0. The new attempt resumes
    // at the bytes held when the retry began; the first window after the
    // wait begins when the transfer goes on and is taken as it is, not
    // averaged with the rate from before the wait.
    {"a_retry_resumes_where_the_transfer_stood",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {2000, {}, {{0, 2 * mb}}, 1 * mb},
      {2500, {0}, {{0, 2 * mb}}, 0},
      {3500, {0}, {{0, 2 * mb}}, 0},
      {4500, {}, {{0, 2 * mb + mb / 2}}, 0},
      {5500, {}, {{0, 3 * mb + mb / 2}}, 1 * mb},
      {6500, {}, {{0, 5 * mb + mb / 2}}, 1.5f * mb}}},
    // The wait ends half a second after the last sample in it: that half
    // second fetched nothing and is no window of the new rate (it showed
    // half the real one).
    {"the_first_rate_after_a_wait_is_the_real_one",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 2 * mb}}, 2 * mb},
      {1500, {0}, {{0, 2 * mb}}, 0},
      {2000, {}, {{0, 2 * mb}}, 0},
      {3000, {}, {{0, 4 * mb}}, 2 * mb}}},
    {"a_retry_that_starts_over_from_nothing",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {1500, {0}, {{0, 1 * mb}}, 0},
      {2500, {}, {{0, mb / 4}}, 0},
      {3500, {}, {{0, 2 * mb + mb / 4}}, 2 * mb}}},
    // A transfer that goes back without a wait (a 200 answer to a ranged
    // request) measures nothing in that window; the rate stays.
    {"a_transfer_that_goes_back_without_waiting",
     {{0, {}, {{0, 0}}, 0},
      {1000, {}, {{0, 1 * mb}}, 1 * mb},
      {2000, {}, {{0, mb / 2}}, 1 * mb},
      {3000, {}, {{0, 2 * mb}}, 1.25f * mb}}},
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
    // rate is the other's, shown during the wait; the waiting one's bytes
    // count from where it stood once it goes on.
    {"one_of_two_retries",
     {{0, {}, {{0, 0}, {1, 0}}, 0},
      {1000, {}, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, {0}, {{0, 1 * mb}, {1, 2 * mb}}, 1.5f * mb},
      {3000, {0}, {{0, 1 * mb}, {1, 3 * mb}}, 1.25f * mb},
      {4000, {}, {{0, 2 * mb}, {1, 4 * mb}}, 1.625f * mb}}},
    // Both wait: the rate is 0, and the next counts afresh from the first
    // sample after the wait.
    {"every_transfer_waits",
     {{0, {}, {{0, 0}, {1, 0}}, 0},
      {1000, {}, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, {0, 1}, {{0, 1 * mb}, {1, 1 * mb}}, 0},
      {3000, {}, {{0, 2 * mb}, {1, 1 * mb}}, 0},
      {4000, {}, {{0, 3 * mb}, {1, 2 * mb}}, 2 * mb}}},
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

// A depot job in a sample: `depot` of `size` bytes in the details, its
// transfer at `fetched` of `length` (0: its server has not answered).
depot_job_figures fetching(const std::string& depot, std::int64_t size, std::int64_t fetched, std::int64_t length)
{
    depot_job_figures f;
    f.depot = depot;
    f.size = size;
    f.fetched = fetched;
    f.expected = length;
    return f;
}

depot_job_figures waiting(depot_job_figures f, int error, std::uint32_t countdown)
{
    f.retry_error = error;
    f.retry_countdown = countdown;
    return f;
}

// Its transfer threw its bytes away and started over `times` times.
depot_job_figures restarted(depot_job_figures f, std::uint32_t times)
{
    f.restarts = times;
    return f;
}

// Its transfer ended; it decodes and unpacks.
depot_job_figures unpacking(const std::string& depot, std::int64_t size, std::int64_t length, std::int64_t unpacked)
{
    depot_job_figures f = fetching(depot, size, length, length);
    f.download_complete = true;
    f.unpacking = true;
    f.unpacked = unpacked;
    return f;
}

struct event {
    enum kind { sampled, finished, given_up } what = sampled;
    std::vector<depot_job_figures> jobs;  // sampled
    std::string depot;                    // finished, given_up
    std::int64_t size = 0, length = 0;    // finished, given_up
    // What the figures show after a sample (-1: not checked).
    std::int64_t done = -1, total = -1;
    float percent = -1;
};

event at(std::vector<depot_job_figures> jobs, std::int64_t done = -1, std::int64_t total = -1, float percent = -1)
{
    event e;
    e.jobs = std::move(jobs);
    e.done = done;
    e.total = total;
    e.percent = percent;
    return e;
}

event finish(const std::string& depot, std::int64_t size, std::int64_t length)
{
    event e;
    e.what = event::finished;
    e.depot = depot;
    e.size = size;
    e.length = length;
    return e;
}

event give_up(const std::string& depot, std::int64_t size)
{
    event e;
    e.what = event::given_up;
    e.depot = depot;
    e.size = size;
    return e;
}

struct figures_case {
    const char* name;
    std::vector<event> events;
    // Every depot ended: done equals the total.
    bool ends_whole;
};

// Three depots as the details give them: a 2 MB, b 5 MB, c 9 MB; their xz
// forms are 1, 4 and 6 MB.
const std::int64_t a = 2 * mb, b = 5 * mb, c = 9 * mb;

const figures_case figures_cases[] = {
    // Servers answer in their own time: every depot's size is in the total
    // from the first sample, answered or not.
    {"answers_arriving_late",
     {at({fetching("a", a, mb / 2, 1 * mb), fetching("b", b, 0, 0), fetching("c", c, 0, 0)}, 1 * mb, 16 * mb, 6.25f),
      at({fetching("a", a, 1 * mb, 1 * mb), fetching("b", b, 0, 0), fetching("c", c, 3 * mb, 6 * mb)}, 6500000,
         16 * mb),
      finish("a", a, 1 * mb),
      at({fetching("b", b, 2 * mb, 4 * mb), fetching("c", c, 6 * mb, 6 * mb)}, 13500000, 16 * mb),
      finish("c", c, 6 * mb), at({fetching("b", b, 4 * mb, 4 * mb)}, 16 * mb, 16 * mb, 100.0f), finish("b", b, 4 * mb)},
     true},
    // A depot that was published before any sample saw its job.
    {"a_depot_ended_before_the_first_sample",
     {finish("a", a, 1 * mb), at({fetching("b", b, 0, 0), fetching("c", c, 0, 0)}, 2 * mb, 16 * mb, 12.5f),
      finish("b", b, 4 * mb), finish("c", c, 6 * mb)},
     true},
    // A resumed transfer is answered 200 by a server that ignored the range,
    // or a retry starts over: what it showed stays until it passes it.
    {"a_200_answer_to_a_ranged_request",
     {at({fetching("c", c, 4 * mb, 6 * mb)}, 6 * mb, 9 * mb), at({fetching("c", c, mb / 2, 6 * mb)}, 6 * mb, 9 * mb),
      at({waiting(fetching("c", c, 0, 0), 6, 10)}, 6 * mb, 9 * mb),
      at({fetching("c", c, 5 * mb, 6 * mb)}, 7500000, 9 * mb), finish("c", c, 6 * mb), at({}, 9 * mb, 9 * mb, 100.0f)},
     true},
    // The transfer says it threw its 6 MB (of c's 9) away and started over:
    // they stay in done and the total, as a form given up, and c counts
    // from its new figure at once; later samples of the same restart give
    // nothing up again.
    {"a_transfer_that_starts_its_content_over",
     {at({fetching("c", c, 4 * mb, 6 * mb)}, 6 * mb, 9 * mb),
      at({restarted(fetching("c", c, mb / 2, 6 * mb), 1)}, 6 * mb + 750000, 15 * mb),
      at({restarted(fetching("c", c, 4 * mb, 6 * mb), 1)}, 12 * mb, 15 * mb), finish("c", c, 6 * mb),
      at({}, 15 * mb, 15 * mb, 100.0f)},
     true},
    // The xz form of b fetched 2 of its 4 MB (2.5 MB of the depot) and was
    // given up: those bytes stay, done and total; the plain form counts
    // from 0 within b's size, and the percent holds until done catches up.
    {"a_form_given_up_after_some_bytes",
     {at({fetching("a", a, 1 * mb, 1 * mb), fetching("b", b, 2 * mb, 4 * mb)}, 4500000, 7 * mb), give_up("b", b),
      at({fetching("a", a, 1 * mb, 1 * mb), fetching("b", b, 0, 0)}, 4500000, 9500000),
      at({fetching("a", a, 1 * mb, 1 * mb), fetching("b", b, 1 * mb, b)}, 5500000, 9500000), finish("a", a, 1 * mb),
      finish("b", b, b), at({}, 9500000, 9500000, 100.0f)},
     true},
    // The xz form answers 503 for good: it waits, is given up with nothing
    // fetched, and the total stays the build's.
    {"a_form_refused_for_good",
     {at({fetching("a", a, 0, 0), waiting(fetching("b", b, 0, 0), 1, 10)}, 0, 7 * mb),
      at({fetching("a", a, 1 * mb, 1 * mb), waiting(fetching("b", b, 0, 0), 1, 20)}, 2 * mb, 7 * mb), give_up("b", b),
      at({fetching("b", b, 0, 0)}, 2 * mb, 7 * mb), finish("a", a, 1 * mb),
      at({fetching("b", b, 5 * mb, b)}, 7 * mb, 7 * mb), finish("b", b, b)},
     true},
    // Sizes that do not divide: a form given up, then the plain form to
    // its end, leaves done exactly at the total, never a byte above.
    {"uneven_sizes_end_at_the_total",
     {at({fetching("d", 32368471, 3333334, 10000001)}, 10789491, 32368471), give_up("d", 32368471),
      at({fetching("d", 32368471, 32368470, 32368471)}, 43157961, 43157962), finish("d", 32368471, 32368471),
      at({}, 43157962, 43157962, 100.0f)},
     true},
    // A depot whose details give no size counts its transfer's length once
    // its server answered.
    {"a_depot_without_a_size",
     {at({fetching("a", a, 0, 0), fetching("e", 0, 0, 0)}, 0, a),
      at({fetching("a", a, 1 * mb, 1 * mb), fetching("e", 0, 1 * mb, 3 * mb)}, 3 * mb, 5 * mb), finish("a", a, 1 * mb),
      finish("e", 0, 3 * mb), at({}, 5 * mb, 5 * mb, 100.0f)},
     true},
    // A depot fails for good and leaves the list: its size stays in the
    // total, done holds what it showed.
    {"a_depot_that_fails_for_good",
     {at({fetching("a", a, 1 * mb, 1 * mb), fetching("b", b, 2 * mb, 4 * mb)}, 4500000, 7 * mb),
      at({fetching("a", a, 1 * mb, 1 * mb)}, 4500000, 7 * mb)},
     false},
};

TEST(pipeline_progress, done_total_and_percent_never_go_back_whatever_the_order_of_events)
{
    for (const auto& row : figures_cases) {
        SCOPED_TRACE(row.name);
        download_figures figures;
        progress_totals last;
        int index = 0;
        for (const auto& e : row.events) {
            SCOPED_TRACE("event " + std::to_string(index++));
            if (e.what == event::finished) {
                figures.transfer_finished(e.depot, e.size, e.length);
                continue;
            }
            if (e.what == event::given_up) {
                figures.transfer_given_up(e.depot, e.size);
                continue;
            }
            const progress_totals now = figures.sample(e.jobs);
            if (e.done >= 0)
                EXPECT_EQ(e.done, now.downloaded);
            if (e.total >= 0)
                EXPECT_EQ(e.total, now.download_total);
            if (e.percent >= 0)
                EXPECT_FLOAT_EQ(e.percent, now.download_percent);
            EXPECT_LE(last.downloaded, now.downloaded);
            EXPECT_LE(last.download_total, now.download_total);
            EXPECT_LE(last.download_percent, now.download_percent);
            EXPECT_LE(now.downloaded, now.download_total);
            EXPECT_LE(now.download_percent, 100.0f);
            EXPECT_LE(last.unpacked, now.unpacked);
            EXPECT_LE(last.unpack_percent, now.unpack_percent);
            last = now;
        }
        const progress_totals end = figures.sample({});
        EXPECT_EQ(row.ends_whole, end.downloaded == end.download_total)
            << end.downloaded << " of " << end.download_total;
        EXPECT_EQ(row.ends_whole, end.unpacked == end.unpack_total) << end.unpacked << " of " << end.unpack_total;
    }
}

TEST(pipeline_progress, unpacking_counts_every_depot_of_the_download_until_each_is_published)
{
    download_figures figures;
    auto now = figures.sample(
        {unpacking("a", a, 1 * mb, 1 * mb), unpacking("b", b, 4 * mb, 4 * mb), unpacking("c", c, 6 * mb, 3 * mb)});
    EXPECT_EQ(8 * mb, now.unpacked);
    EXPECT_EQ(16 * mb, now.unpack_total);
    EXPECT_FLOAT_EQ(50.0f, now.unpack_percent);
    EXPECT_FALSE(now.unfinished);
    // a and b are published and leave the list: they stay unpacked.
    figures.transfer_finished("a", a, 1 * mb);
    figures.transfer_finished("b", b, 4 * mb);
    now = figures.sample({unpacking("c", c, 6 * mb, 5 * mb)});
    EXPECT_EQ(12 * mb, now.unpacked);
    EXPECT_EQ(16 * mb, now.unpack_total);
    EXPECT_FLOAT_EQ(75.0f, now.unpack_percent);
    // A sample that reads fewer bytes than before shows no fewer.
    now = figures.sample({unpacking("c", c, 6 * mb, 4 * mb)});
    EXPECT_EQ(12 * mb, now.unpacked);
    // The download's figures stay whole meanwhile.
    EXPECT_EQ(16 * mb, now.downloaded);
    EXPECT_EQ(16 * mb, now.download_total);
}

struct waits_case {
    const char* name;
    std::vector<depot_job_figures> jobs;
    bool unfinished, all_waiting;
    std::uint32_t countdown;
    int error;
};

TEST(pipeline_progress, the_longest_cool_down_is_shown_and_every_depot_counts_while_one_waits)
{
    const std::vector<waits_case> cases = {
        {"none_waits", {fetching("a", a, 0, 0), fetching("b", b, 0, 0)}, true, false, 0, 0},
        // Wherever the waiting depot stands in the list.
        {"the_first_waits", {waiting(fetching("a", a, 0, 0), 6, 29), fetching("b", b, 0, 0)}, true, false, 29, 6},
        {"the_last_waits", {fetching("a", a, 0, 0), waiting(fetching("b", b, 0, 0), 6, 29)}, true, false, 29, 6},
        // The longest cool-down is shown, with its error.
        {"two_wait",
         {waiting(fetching("a", a, 0, 0), 6, 5), waiting(fetching("b", b, 0, 0), 3, 17), fetching("c", c, 0, 0)},
         true,
         false,
         17,
         3},
        {"all_wait", {waiting(fetching("a", a, 0, 0), 6, 5), waiting(fetching("b", b, 0, 0), 1, 3)}, true, true, 5, 6},
        {"one_unpacks_one_waits",
         {unpacking("a", a, 1 * mb, 1 * mb), waiting(fetching("b", b, 0, 0), 6, 10)},
         true,
         false,
         10,
         6},
        {"every_transfer_ended", {unpacking("a", a, 1 * mb, 0), unpacking("b", b, 4 * mb, 0)}, false, false, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        download_figures figures;
        const auto totals = figures.sample(row.jobs);
        EXPECT_EQ(row.unfinished, totals.unfinished);
        EXPECT_EQ(row.all_waiting, totals.all_waiting);
        EXPECT_EQ(row.countdown, totals.retry_countdown);
        EXPECT_EQ(row.error, totals.retry_error);
        std::int64_t sizes = 0;
        for (const auto& job : row.jobs)
            sizes += job.size;
        EXPECT_EQ(sizes, totals.download_total);
    }
}

}  // namespace
}  // namespace vyro::pipeline
