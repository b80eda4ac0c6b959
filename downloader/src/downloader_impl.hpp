#pragma once
// The downloader's queue and its queued jobs.

#include <functional>
#include <memory>

#include "vyro/downloader/downloader.hpp"
#include "vyro/kit/job.hpp"
#include "vyro/kit/job_queue.hpp"

namespace vyro::downloader {

// One queued transfer. Holds the download job until the transfer and its
// completion have run.
class run_job : public vyro::kit::job {
public:
    // `on_release` runs when the queue lets go of the job: after its
    // transfer, or when the queue is stopped before it began.
    explicit run_job(std::shared_ptr<download_job> job, std::function<void()> on_release = {});
    ~run_job() override;
    // Runs the transfer; the queue's stop flag is not consulted (an abort is
    // the job's own business). Contains every exception.
    void execute(const std::atomic<bool>& done) override;

private:
    std::shared_ptr<download_job> m_job;
    std::function<void()> m_on_release;
};

class downloader_impl final : public downloader {
public:
    static constexpr unsigned worker_count = 4;

    downloader_impl();
    // Aborts every job still queued or running, then waits for the workers.
    ~downloader_impl();

    void download_to_file(std::shared_ptr<download_job> job) override;
    void download_to_memory(std::shared_ptr<download_job> job) override;

private:
    void _enqueue(std::shared_ptr<download_job> job);

    struct tracked;
    std::shared_ptr<tracked> m_tracked;
    std::unique_ptr<vyro::kit::job_queue> m_queue;
};

}  // namespace vyro::downloader
