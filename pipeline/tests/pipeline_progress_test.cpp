// The download rate the status shows, over sequences of progress samples
// such as transfers give: resumed, retried, started over, joined by others,
// sampled a millisecond apart. The rate never jumps on bytes a transfer did
// not fetch in the window measured.
#include "pipeline_progress.hpp"

#include <gtest/gtest.h>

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
    // A sample taken while a transfer waits to retry.
    bool retrying;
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
    {"steady",
     {{0, false, {{0, 0}}, 0}, {1000, false, {{0, 1 * mb}}, 1 * mb}, {2000, false, {{0, 3 * mb}}, 1.5f * mb}}},
    // The new attempt resumes at the bytes held when the retry began: what
    // it fetched since then is the next window's.
    {"a_retry_resumes_where_the_transfer_stood",
     {{0, false, {{0, 0}}, 0},
      {1000, false, {{0, 1 * mb}}, 1 * mb},
      {2000, false, {{0, 2 * mb}}, 1 * mb},
      {2500, true, {{0, 2 * mb}}, 1 * mb},
      {3500, true, {{0, 2 * mb}}, 1 * mb},
      {4500, false, {{0, 2 * mb + mb / 2}}, 0.75f * mb},
      {5500, false, {{0, 3 * mb + mb / 2}}, 0.875f * mb}}},
    {"a_retry_that_starts_over_from_nothing",
     {{0, false, {{0, 0}}, 0},
      {1000, false, {{0, 1 * mb}}, 1 * mb},
      {1500, true, {{0, 1 * mb}}, 1 * mb},
      {2500, false, {{0, mb / 4}}, 1 * mb},
      {3500, false, {{0, 2 * mb + mb / 4}}, 1.5f * mb}}},
    // The first figure is what an earlier run left on disk.
    {"a_transfer_resumed_from_an_earlier_run",
     {{0, false, {{0, 50 * mb}}, 0}, {1000, false, {{0, 51 * mb}}, 1 * mb}, {2000, false, {{0, 52 * mb}}, 1 * mb}}},
    {"a_transfer_joining_with_the_bytes_it_held",
     {{0, false, {{0, 0}}, 0},
      {1000, false, {{0, 1 * mb}}, 1 * mb},
      {2000, false, {{0, 2 * mb}, {1, 40 * mb}}, 1 * mb},
      {3000, false, {{0, 3 * mb}, {1, 41 * mb}}, 1.5f * mb}}},
    // A 256 KiB piece a millisecond after the last sample is no rate.
    {"samples_a_millisecond_apart",
     {{0, false, {{0, 0}}, 0},
      {1000, false, {{0, 1 * mb}}, 1 * mb},
      {1001, false, {{0, 1 * mb + 262144}}, 1 * mb},
      {1002, false, {{0, 1 * mb + 524288}, {1, 0}}, 1 * mb},
      {2000, false, {{0, 2 * mb}, {1, 0}}, 1 * mb},
      {3000, false, {{0, 3 * mb}, {1, 1 * mb}}, 1.5f * mb}}},
    // The transfer that ended takes its share of the rate with it.
    {"a_transfer_that_ends",
     {{0, false, {{0, 0}, {1, 0}}, 0},
      {1000, false, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, false, {{1, 2 * mb}}, 1.5f * mb},
      {3000, false, {{1, 3 * mb}}, 1.25f * mb}}},
    // One of two transfers waits to retry while the other goes on: the
    // other's bytes during the wait are not counted after it either.
    {"one_of_two_retries",
     {{0, false, {{0, 0}, {1, 0}}, 0},
      {1000, false, {{0, 1 * mb}, {1, 1 * mb}}, 2 * mb},
      {2000, true, {{0, 1 * mb}, {1, 2 * mb}}, 2 * mb},
      {3000, false, {{0, 2 * mb}, {1, 3 * mb}}, 2 * mb}}},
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
                figures.push_back({transfers[static_cast<std::size_t>(held.first)], held.second});
            const auto now = began + std::chrono::milliseconds(s.at_ms);
            if (s.retrying)
                rate.restart_window(figures, now);
            else
                EXPECT_FLOAT_EQ(s.rate, rate.measure(figures, now));
            EXPECT_FLOAT_EQ(s.rate, rate.rate());
        }
    }
}

}  // namespace
}  // namespace vyro::pipeline
