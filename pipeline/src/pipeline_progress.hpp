#pragma once
// The figures of the download progress the status shows, from samples of
// every depot job and the ends of their transfers.
//
// Not thread-safe: the pipeline calls them under its lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vyro::pipeline {

// The rate counts the bytes each transfer gained since the last measurement,
// over the time since then, averaged with the rate so far. A transfer's
// figure is not always the bytes it fetched since the last sample: a
// transfer resumed from an earlier run starts with the bytes already on
// disk, one retried goes on from what it held before the retry or starts
// over from 0. So a window in which a transfer is first seen, or holds fewer
// bytes than before, measures nothing (the rate stays as it was) and the
// next window counts from the figures seen then. A transfer that waits to
// retry gains nothing in the windows it waits through while the others'
// bytes count. While every transfer waits no byte comes: the rate is 0, and
// once one goes on again the rate starts afresh, its first window beginning
// at the first sample in which a transfer no longer waits and its first
// measurement taken as it is (neither averaged with the rate from before
// the wait nor with the 0 during it). Samples closer together than
// `shortest_window` add to the window: two transfers sampling a millisecond
// apart do not make a rate from one piece of data.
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
    // 0 until a window measured something, and while every transfer waits.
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
    // Names the depot: the forms a depot is fetched in (delta, xz, plain)
    // are one depot.
    std::string depot;
    // The depot's size in the build's details (0: the details give none).
    std::int64_t size = 0;
    bool download_complete = false;
    // The transfer's bytes and its length: the server's, or before it
    // answered the one announced (0: not known yet).
    std::int64_t fetched = 0, expected = 0;
    bool unpacking = false;  // its progress type is decoding and unpacking
    std::int64_t unpacked = 0;
    int retry_error = 0;  // not 0 while it waits to retry
    std::uint32_t retry_countdown = 0;
    // Times its transfer threw its bytes away and started the content over
    // (download_job::content_restarts).
    std::uint32_t restarts = 0;
};

// What the status shows of a sample.
struct progress_totals {
    std::int64_t downloaded = 0, download_total = 0;
    std::int64_t unpacked = 0, unpack_total = 0;
    // The percents to publish: never below one published before in the
    // same download.
    float download_percent = 0.0f, unpack_percent = 0.0f;
    // A transfer has not ended.
    bool unfinished = false;
    // Every transfer of the sample waits to retry.
    bool all_waiting = false;
    // The longest cool-down of the transfers that wait to retry (0: none
    // waits), and the error it waits after.
    std::uint32_t retry_countdown = 0;
    int retry_error = 0;
};

// One download's figures, counted in the details' bytes: every depot the
// download fetches has its size from the details in the total from the
// first sample that sees its job, whether or not its server has answered
// (a depot whose details give no size counts its transfer's length once
// known). Within that size a depot counts the share of its transfer that
// arrived (a compressed or delta form is smaller than the depot: half of
// its bytes count as half of the depot), all of it once the transfer has
// ended.
//
// What the figures promise, whatever order samples and ends come in and
// whatever servers answer:
// - done never goes back: a transfer that holds fewer bytes than before (a
//   retry that goes on from less than it showed) counts what it showed
//   until it passes it;
// - a transfer that started its content over (a resumed transfer answered
//   200 by a server that ignored the range, a range the server cannot
//   serve) threw its bytes away: what it had shown goes to the done bytes
//   and the total alike, as a form given up, and its depot counts from its
//   new figure at once, so that the bytes move and the time left is true
//   from the restart on;
// - a form given up adds what it had shown to the done bytes and the total
//   alike (those bytes were fetched), and the depot's next form counts from
//   0 within its size;
// - the total never goes back, and done never passes it; when every depot
//   has ended, done equals the total;
// - the percents never go back within a download (a total that grows holds
//   the percent until done catches up).
class download_figures {
public:
    // A sample over every depot job on the list.
    progress_totals sample(const std::vector<depot_job_figures>& jobs);
    // The depot's transfer ended and its capsule was published: all of its
    // size is done and unpacked.
    void transfer_finished(const std::string& depot, std::int64_t size, std::int64_t length);
    // The depot's transfer was given up for another (another form, or the
    // same fetched again later).
    void transfer_given_up(const std::string& depot, std::int64_t size);
    // The bytes a job shows within its depot's size (done, never going back,
    // is made of these); the rate is measured on them too, so that it
    // matches the bytes shown.
    static std::int64_t share(const depot_job_figures& job);

    transfer_rate& rate() { return m_rate; }

private:
    struct depot_figures {
        std::int64_t size = 0;
        std::int64_t shown = 0;     // within size, never going back
        std::int64_t unpacked = 0;  // within size, never going back
        bool finished = false;
        std::uint32_t restarts = 0;  // of the transfer it counts
    };
    depot_figures& depot(const std::string& name, std::int64_t size);
    progress_totals totals() const;

    std::map<std::string, depot_figures> m_depots;
    // Bytes of forms given up.
    std::int64_t m_given_up = 0;
    float m_download_percent = 0.0f, m_unpack_percent = 0.0f;
    transfer_rate m_rate;
};

}  // namespace vyro::pipeline
