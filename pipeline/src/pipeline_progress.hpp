#pragma once
// The download rate the status shows, measured from the progress samples.
//
// Each sample gives the bytes every running transfer holds. The rate counts
// the bytes each transfer gained since the last measurement, over the time
// since then, averaged with the rate so far. A transfer's figure is not
// always the bytes it fetched since the last sample: a transfer resumed
// from an earlier run starts with the bytes already on disk, one retried
// goes on from what it held before the retry or starts over from 0. So a
// window in which a transfer is first seen, or holds fewer bytes than
// before, measures nothing (the rate stays as it was) and the next window
// counts from the figures seen then; a sample taken while a transfer waits
// to retry measures nothing either and starts a new window. Samples closer
// together than `shortest_window` add to the window: two transfers sampling
// a millisecond apart do not make a rate from one piece of data.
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

    // One transfer's bytes in a sample, named by the transfer's object.
    struct figure {
        std::weak_ptr<const void> transfer;
        std::int64_t bytes = 0;
    };

    // A sample while the transfers run: returns the rate (bytes a second).
    float measure(const std::vector<figure>& figures, clock::time_point now);
    // A sample while one waits to retry: the rate stays, the next window
    // counts from these figures.
    void restart_window(const std::vector<figure>& figures, clock::time_point now);
    // 0 until a window measured something.
    float rate() const { return m_rate; }

private:
    using baselines = std::map<std::weak_ptr<const void>, std::int64_t, std::owner_less<std::weak_ptr<const void>>>;

    baselines m_baselines;
    clock::time_point m_window_began{};
    bool m_window_open = false;
    // No transfer was first seen or went back in this window.
    bool m_window_whole = false;
    bool m_measured = false;
    float m_rate = 0.0f;
};

}  // namespace vyro::pipeline
