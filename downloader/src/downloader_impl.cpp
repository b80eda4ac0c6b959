#include "downloader_impl.hpp"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "vyro/kit/assert.hpp"
#include "vyro/kit/guid.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::downloader {

// The jobs handed over and not yet released by the queue, so that
// destruction can abort them.
struct downloader_impl::tracked {
    std::mutex mutex;
    std::map<const download_job*, std::weak_ptr<download_job>> jobs;

    void abort_all() {
        std::map<const download_job*, std::weak_ptr<download_job>> copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            copy = jobs;
        }
        for (auto& entry : copy) {
            if (auto job = entry.second.lock()) job->abort_transfer();
        }
    }
};

run_job::run_job(std::shared_ptr<download_job> job, std::function<void()> on_release)
    : vyro::kit::job(vyro::kit::guid::from_random().to_string()),
      m_job(std::move(job)),
      m_on_release(std::move(on_release)) {
    VYRO_ASSERT(m_job);
}

run_job::~run_job() {
    if (m_on_release) m_on_release();
}

void run_job::execute(const std::atomic<bool>&) {
    try {
        m_job->execute_download();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("global", "%s\n", e.what());
    } catch (...) {
        VYRO_LOG_ERROR("global", "%s\n", "Caught unknown exception!");
    }
}

downloader& downloader::instance() {
    static downloader* s_downloader = nullptr;
    if (!s_downloader) s_downloader = new downloader_impl();
    return *s_downloader;
}

downloader_impl::downloader_impl()
    : m_tracked(std::make_shared<tracked>()),
      m_queue(std::make_unique<vyro::kit::job_queue>("downloader", worker_count,
                                                     vyro::kit::job_queue::default_priority,
                                                     vyro::kit::job_queue::unbound,
                                                     vyro::kit::job_queue::unlimited)) {
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        VYRO_LOG_ERROR("downloader", "Downloader: Failed to initialized global CURL with %d\n",
                       static_cast<int>(code));
    }
}

downloader_impl::~downloader_impl() {
    // Every job still ends through its on_complete(): aborted jobs end at
    // once, the queue runs the waiting ones to their aborted end.
    m_tracked->abort_all();
    while (!m_queue->wait_idle(std::chrono::milliseconds(100))) m_tracked->abort_all();
    m_queue.reset();
    curl_global_cleanup();
}

void downloader_impl::download_to_file(std::shared_ptr<download_job> job) {
    if (!job) return;
    job->setup_file_destination();
    _enqueue(std::move(job));
}

void downloader_impl::download_to_memory(std::shared_ptr<download_job> job) {
    if (!job) return;
    job->setup_string_destination();
    _enqueue(std::move(job));
}

void downloader_impl::_enqueue(std::shared_ptr<download_job> job) {
    const download_job* raw = job.get();
    {
        std::lock_guard<std::mutex> lock(m_tracked->mutex);
        m_tracked->jobs[raw] = job;
    }
    std::weak_ptr<tracked> weak_tracked = m_tracked;
    auto queued = std::make_shared<run_job>(std::move(job), [weak_tracked, raw] {
        if (auto t = weak_tracked.lock()) {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->jobs.erase(raw);
        }
    });
    if (!m_queue->enqueue_job(queued)) {
        VYRO_LOG_ERROR("downloader", "Downloader: could not queue the download of %s\n",
                       raw->get_url().c_str());
    }
}

}  // namespace vyro::downloader
