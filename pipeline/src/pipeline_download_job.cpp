/*
 * These jobs download a JSON document and hand its text back to the pipeline they refer to, which
 * must therefore outlive them. The count of living jobs is kept on that pipeline.
 */
#include "vyro/pipeline/pipeline_download_job.hpp"

#include "vyro/pipeline/pipeline.hpp"

namespace vyro::pipeline {

pipeline_download_job::pipeline_download_job(pipeline& owner, const vyro::downloader::download_config& config)
    : vyro::downloader::download_job(config), m_pipeline(owner)
{
}

// Destruction blocks until the in-flight count is zero, so a thread that still holds a count must
// not destroy the job.
pipeline_download_job::~pipeline_download_job() { m_in_flight.wait_for_zero(); }

void pipeline_download_job::_count_job(pipeline& owner) { owner.m_jobs_alive.increment(); }

void pipeline_download_job::_release_job(pipeline& owner) { owner.m_jobs_alive.decrement(); }

short_json_download_job::short_json_download_job(pipeline& owner) : pipeline_download_job(owner, downloader_config_json)
{
}

// The result is passed on unchecked, so a failed download also arrives there, with its failure
// reason.
void short_json_download_job::on_complete(int result)
{
    m_pipeline.handle_short_json(result, m_string_content.str(), failure_reason());
}

long_json_download_job::long_json_download_job(pipeline& owner) : pipeline_download_job(owner, downloader_config_json)
{
}

void long_json_download_job::on_complete(int result)
{
    m_pipeline.handle_long_json(result, m_string_content.str(), failure_reason());
}

}  // namespace vyro::pipeline
