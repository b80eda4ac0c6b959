#pragma once
// Shared pieces of the downloader tests: a job that records what it is told,
// and a scratch folder served by a local update service.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyro/downloader/download_job.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/update_service.hpp"

namespace vyro::downloader::testing {

using vyro::testing::random_bytes;
using vyro::testing::read_file;

// Records every notification; on_complete() captures the content.
class recording_job : public download_job {
public:
    explicit recording_job(const download_config& config) : download_job(config)
    {
        set_cooldown_tick(std::chrono::milliseconds(1));
    }

    void on_progress() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++progress_calls;
        }
        m_done_condition.notify_all();
    }

    void set_retry_countdown(int error, std::uint32_t seconds) override
    {
        if (on_countdown_hook)
            on_countdown_hook(error, seconds);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            countdowns.emplace_back(error, seconds);
        }
        m_done_condition.notify_all();
    }

    // Waits until `done` holds, checked at each progress report, countdown
    // step and completion; false when the time is up first. `done` runs
    // under the recorder's lock: it reads the public records directly and
    // must not call the accessors that take that lock.
    template <typename predicate_t>
    bool wait_until(predicate_t done, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done_condition.wait_for(lock, timeout, done);
    }

    void on_complete(int result) override
    {
        // The hook runs first, so that wait_done() also waits for it.
        if (on_complete_hook)
            on_complete_hook(result);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            results.push_back(result);
            complete_thread = std::this_thread::get_id();
            if (m_destination == destination::memory) {
                content = m_string_content.str();
            } else {
                file_open_at_complete = file_destination_open();
                if (!file_open_at_complete)
                    content = read_file(get_tempfile_path());
            }
        }
        m_done_condition.notify_all();
    }

    bool wait_done(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done_condition.wait_for(lock, timeout, [this] { return !results.empty(); });
    }

    int result()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return results.empty() ? -1 : results.front();
    }

    std::vector<std::pair<int, std::uint32_t>> countdown_list()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return countdowns;
    }

    std::atomic<int> progress_calls{0};
    std::vector<int> results;
    std::vector<std::pair<int, std::uint32_t>> countdowns;
    std::thread::id complete_thread;
    std::string content;
    bool file_open_at_complete = false;
    std::function<void(int)> on_complete_hook;
    // Runs on the worker between attempts, before the countdown is recorded.
    std::function<void(int, std::uint32_t)> on_countdown_hook;

private:
    std::mutex m_mutex;
    std::condition_variable m_done_condition;
};

// A scratch folder with files, served on an ephemeral port.
class served_folder {
public:
    served_folder()
    {
        service = std::make_unique<vyro::tools::update_service>(m_root);
        service->start();
    }
    ~served_folder() { service.reset(); }

    // Writes `content` as `name` (no leading '/') and returns its URL.
    std::string put(const std::string& name, const std::string& content)
    {
        vyro::testing::write_file(m_root / name, content);
        return service->url("/" + name);
    }

    const boost::filesystem::path& root() const { return m_root; }

private:
    const vyro::testing::scratch_folder m_scratch{"downloader-test"};
    const boost::filesystem::path m_root = m_scratch.path();

public:
    std::unique_ptr<vyro::tools::update_service> service;
};

}  // namespace vyro::downloader::testing
