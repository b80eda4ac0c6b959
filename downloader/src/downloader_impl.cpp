#include "downloader_impl.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include "vyro/kit/assert.hpp"
#include "vyro/kit/guid.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"

namespace vyro::downloader {

// The jobs handed over and not yet released by the queue, so that the end
// of the downloader (or of the process) can abort them and wait for them.
struct downloader_impl::tracked {
    std::mutex mutex;
    std::condition_variable released;
    std::map<const download_job*, std::weak_ptr<download_job>> jobs;

    void release(const download_job* job)
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.erase(job);
        if (jobs.empty())
            released.notify_all();
    }

    bool wait_all_released(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return released.wait_for(lock, timeout, [this] { return jobs.empty(); });
    }

    void abort_all()
    {
        std::map<const download_job*, std::weak_ptr<download_job>> copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            copy = jobs;
        }
        for (auto& entry : copy) {
            if (auto job = entry.second.lock())
                job->abort_transfer();
        }
    }
};

run_job::run_job(std::shared_ptr<download_job> job, std::function<void()> on_release)
    : vyro::kit::job(vyro::kit::guid::from_random().to_string()), m_job(std::move(job)),
      m_on_release(std::move(on_release))
{
    VYRO_ASSERT(m_job);
}

run_job::~run_job()
{
    // The job first: when no one else holds it, it is gone (its temporary
    // file with it) by the time the release is reported.
    m_job.reset();
    if (m_on_release)
        m_on_release();
}

void run_job::execute(const std::atomic<bool>&)
{
    try {
        m_job->execute_download();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("global", "%s\n", e.what());
    } catch (...) {
        VYRO_LOG_ERROR("global", "%s\n", "Caught unknown exception!");
    }
}

namespace {

downloader_impl* s_process_downloader = nullptr;

void finish_jobs_at_exit()
{
    if (s_process_downloader)
        s_process_downloader->finish_jobs(downloader_impl::exit_grace);
}

}  // namespace

downloader& downloader::instance()
{
    // Never destroyed: workers may still run while static objects go. Its
    // jobs are ended at exit instead.
    static downloader_impl* const s_downloader = [] {
        auto* made = new downloader_impl();
        s_process_downloader = made;
        std::atexit(finish_jobs_at_exit);
        return made;
    }();
    return *s_downloader;
}

downloader_impl::downloader_impl()
    : m_tracked(std::make_shared<tracked>()),
      m_queue(std::make_unique<vyro::kit::job_queue>("downloader", worker_count, vyro::kit::job_queue::default_priority,
                                                     vyro::kit::job_queue::unbound, vyro::kit::job_queue::unlimited))
{
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        VYRO_LOG_ERROR("downloader", "Downloader: Failed to initialized global CURL with %d\n", static_cast<int>(code));
    }
}

downloader_impl::~downloader_impl()
{
    while (!finish_jobs(std::chrono::milliseconds(100))) {
    }
    m_queue.reset();
    curl_global_cleanup();
}

bool downloader_impl::finish_jobs(std::chrono::milliseconds timeout)
{
    m_finishing = true;
    // Every job still ends through its on_complete(): running jobs stop at
    // once, the queue runs the waiting ones to their aborted end.
    m_tracked->abort_all();
    // A worker waiting for the queue would wait for itself.
    if (m_queue->is_worker_thread())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_tracked->wait_all_released(std::min(left, std::chrono::milliseconds(100))))
            return true;
        if (left <= std::chrono::milliseconds(100))
            return false;
        // Jobs handed over meanwhile by another thread.
        m_tracked->abort_all();
    }
}

void downloader_impl::download_to_file(std::shared_ptr<download_job> job)
{
    if (!job)
        return;
    job->setup_file_destination();
    _enqueue(std::move(job));
}

void downloader_impl::download_to_memory(std::shared_ptr<download_job> job)
{
    if (!job)
        return;
    job->setup_string_destination();
    _enqueue(std::move(job));
}

void downloader_impl::_enqueue(std::shared_ptr<download_job> job)
{
    const download_job* raw = job.get();
    // Once the downloader is finishing, a new job ends as soon as it runs.
    if (m_finishing)
        job->abort_transfer();
    {
        std::lock_guard<std::mutex> lock(m_tracked->mutex);
        m_tracked->jobs[raw] = job;
    }
    std::weak_ptr<tracked> weak_tracked = m_tracked;
    auto queued = std::make_shared<run_job>(std::move(job), [weak_tracked, raw] {
        if (auto t = weak_tracked.lock())
            t->release(raw);
    });
    if (!m_queue->enqueue_job(queued)) {
        VYRO_LOG_ERROR("downloader", "Downloader: could not queue the download of %s\n",
                       vyro::kit::printable_url(raw->get_url()).c_str());
    }
}

}  // namespace vyro::downloader
