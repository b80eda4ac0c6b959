#pragma once
// The figures of the download progress the status shows, from one sample
// of every depot job.
//
// The rate counts the bytes each transfer gained since the last measurement,
// over the time since then, averaged with the rate so far. A transfer's
// figure is not always the bytes it fetched since the last sample: a
// transfer resumed from an earlier run starts with the bytes already on
// disk, one retried goes on from what it held before the retry or starts
// over from 0. So a window in which a transfer is first seen, or holds fewer
// bytes than before, measures nothing (the rate stays as it was) and the
// next window counts from the figures seen then. A transfer that waits to
// retry gains nothing in the windows it waits through while the others'
// bytes count; a sample in which every transfer waits measures nothing and
// starts a new window. Samples closer together than `shortest_window` add to
// the window: two transfers sampling a millisecond apart do not make a rate
// from one piece of data.
//
// Not thread-safe: the pipeline calls it under its lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vyro::pipeline {

class transfer_rate {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds shortest_window{250};

    // One transfer's bytes in a sample, named by the transfer's object, and
    // whether it waits to retry.
    struct figure {
        std::weak_ptr<const void> transfer;
        std::int64_t bytes = 0;
        bool waiting = false;
    };

    // A sample: returns the rate (bytes a second).
    float measure(const std::vector<figure>& figures, clock::time_point now);
    // 0 until a window measured something.
    float rate() const { return m_rate; }

private:
    // The rate stays, the next window counts from these figures.
    void restart_window(const std::vector<figure>& figures, clock::time_point now);

    using baselines = std::map<std::weak_ptr<const void>, std::int64_t, std::owner_less<std::weak_ptr<const void>>>;

    baselines m_baselines;
    clock::time_point m_window_began{};
    bool m_window_open = false;
    // No transfer was first seen or went back in this window.
    bool m_window_whole = false;
    bool m_measured = false;
    float m_rate = 0.0f;
};

// One depot job's figures in a sample.
struct depot_job_figures {
    bool downloading = false;  // its progress type is the download's
    bool download_complete = false;
    std::int64_t fetched = 0, expected = 0;
    bool unpacking = false;  // its progress type is decoding and unpacking
    std::int64_t unpacked = 0, unpack_total = 0;
    int retry_error = 0;  // not 0 while it waits to retry
    std::uint32_t retry_countdown = 0;
};

// What the status shows of a sample of every depot job.
struct progress_totals {
    std::int64_t downloaded = 0, download_total = 0;
    std::int64_t unpacked = 0, unpack_total = 0;
    // A transfer has not ended.
    bool unfinished = false;
    // The longest cool-down of the transfers that wait to retry (0: none
    // waits), and the error it waits after.
    std::uint32_t retry_countdown = 0;
    int retry_error = 0;
};

// Sums the jobs' figures onto those of the transfers that ended already
// (`finished_*`). Every job counts, also while one of them waits to retry:
// the others' bytes go on arriving, and the waiting one keeps what it held.
// A job counts in the download's figures while it downloads and once its
// transfer has ended, in the unpacking's while it unpacks.
progress_totals sum_progress(const std::vector<depot_job_figures>& jobs, std::int64_t finished_downloaded,
                             std::int64_t finished_download_total);

}  // namespace vyro::pipeline
