#pragma once
// The base of every transfer the pipeline starts, and the two transfers of
// the update documents.
//
// A job belongs to one pipeline and calls back into it from its completion,
// on the downloader worker that ran the transfer. Jobs are made only by
// make_job(), which registers them with their pipeline: the pipeline's
// destructor waits until every job it made has been destroyed (the
// downloader drops its reference after on_complete), so a job never outlives
// the pipeline it refers to.
//
// `in_flight` counts work that was posted elsewhere holding the job; the
// job's destructor waits for it to drop to zero.

#include <memory>
#include <string>
#include <utility>

#include "vyro/downloader/download_job.hpp"
#include "vyro/util/reference_counter.hpp"

namespace vyro::pipeline {

class pipeline;

class pipeline_download_job : public vyro::downloader::download_job {
public:
    pipeline_download_job(pipeline& owner, const vyro::downloader::download_config& config);
    ~pipeline_download_job() override;

    // A new job of type `job_t` for `owner`, counted by the pipeline until it
    // is destroyed. Only the pipeline calls it (under its lock, before its
    // destructor began).
    template <typename job_t, typename... args_t>
    static std::shared_ptr<job_t> make_job(pipeline& owner, args_t&&... args);

    vyro::util::reference_counter& in_flight() { return m_in_flight; }

protected:
    pipeline& m_pipeline;

private:
    static void _count_job(pipeline& owner);
    static void _release_job(pipeline& owner);

    vyro::util::reference_counter m_in_flight;
};

// "update.json": hands the received text to handle_short_json().
class short_json_download_job : public pipeline_download_job {
public:
    explicit short_json_download_job(pipeline& owner);
    void on_complete(int result) override;
};

// "details.json": hands the received text to handle_long_json().
class long_json_download_job : public pipeline_download_job {
public:
    explicit long_json_download_job(pipeline& owner);
    void on_complete(int result) override;
};

template <typename job_t, typename... args_t>
std::shared_ptr<job_t> pipeline_download_job::make_job(pipeline& owner, args_t&&... args)
{
    _count_job(owner);
    job_t* job = nullptr;
    try {
        job = new job_t(owner, std::forward<args_t>(args)...);
    } catch (...) {
        _release_job(owner);
        throw;
    }
    // The count drops only after the whole job, bases included, is gone (the
    // deleter also runs when the shared pointer cannot be made).
    return std::shared_ptr<job_t>(job, [&owner](job_t* done) {
        delete done;
        _release_job(owner);
    });
}

}  // namespace vyro::pipeline
