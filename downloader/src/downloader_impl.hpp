#pragma once
// The downloader's queue and its queued jobs.

#include <atomic>
#include <chrono>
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
    // `on_release` runs when the queue lets go of the job (after its
    // transfer, or when the queue is stopped before it began), once the
    // reference to the job is dropped.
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
    // How long the end of the process waits for the jobs it aborted.
    static constexpr std::chrono::milliseconds exit_grace{2000};

    downloader_impl();
    // Aborts every job still queued or running, then waits for the workers.
    ~downloader_impl();

    // Aborts every job handed over (and every later one as it is handed
    // over) and waits up to `timeout` until the queue has let go of all of
    // them: each has completed with result::aborted (a waiting one as soon
    // as a worker takes it), and one that no one else holds is destroyed,
    // its temporary file removed. True when all were let go in time; false
    // at once when called on a worker. The process-wide downloader does this
    // when the process exits.
    bool finish_jobs(std::chrono::milliseconds timeout);

    void download_to_file(std::shared_ptr<download_job> job) override;
    void download_to_memory(std::shared_ptr<download_job> job) override;

private:
    void _enqueue(std::shared_ptr<download_job> job);

    struct tracked;
    std::shared_ptr<tracked> m_tracked;
    std::atomic<bool> m_finishing{false};
    std::unique_ptr<vyro::kit::job_queue> m_queue;
};

}  // namespace vyro::downloader
