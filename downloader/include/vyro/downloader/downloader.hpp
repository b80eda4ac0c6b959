#pragma once
// The process-wide service that runs download jobs.
//
// A caller hands over a job (download_job.hpp) whose URL is set; the
// downloader prepares the job's destination at once, on the caller's thread,
// and queues the job on its own first-in first-out queue of four workers,
// where the whole transfer and the job's on_complete() run. The calls never
// wait for the transfer. The queue keeps a shared reference to the job until
// its transfer has run, so the caller may drop its own right away.
//
// At most four transfers run at once; further jobs wait in arrival order. A
// job in a cool-down, or running a long completion, keeps its worker busy.
//
// Anything a job throws out of its transfer or its completion is logged
// under "global" and the worker goes on with the next job.

#include <memory>

#include "vyro/downloader/download_job.hpp"

namespace vyro::downloader {

class downloader {
public:
    // The process-wide downloader, made on the first call (first calls may
    // race; one downloader is made). It lives until the process ends and is
    // never destroyed. When the process exits (exit() or a return from
    // main), the jobs still queued or running are aborted and the exit waits
    // up to 2 s for the queue to let go of them: each ends with
    // result::aborted on a worker, and a job no one else holds is destroyed
    // and its temporary file removed.
    static downloader& instance();

    // A null job is ignored.
    virtual void download_to_file(std::shared_ptr<download_job> job) = 0;
    virtual void download_to_memory(std::shared_ptr<download_job> job) = 0;

protected:
    // Not deleted through this interface.
    ~downloader() = default;
};

}  // namespace vyro::downloader
