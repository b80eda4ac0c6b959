// Progress of the depot transfers: one sample over every depot job, the
// status' progress and retry countdown.

#include "pipeline_progress.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;
using S = updates::Status;

float transfer_rate::measure(const std::vector<figure>& figures, clock::time_point now)
{
    const bool all_wait =
        !figures.empty() && std::all_of(figures.begin(), figures.end(), [](const figure& f) { return f.waiting; });
    if (!m_window_open || all_wait) {
        restart_window(figures, now);
        return m_rate;
    }
    std::int64_t gained = 0;
    for (const auto& f : figures) {
        const auto found = m_baselines.find(f.transfer);
        if (found == m_baselines.end()) {
            m_baselines.emplace(f.transfer, f.bytes);
            m_window_whole = false;
        } else if (f.bytes < found->second) {
            found->second = f.bytes;
            m_window_whole = false;
        } else {
            gained += f.bytes - found->second;
        }
    }
    const auto window = now - m_window_began;
    if (window < shortest_window)
        return m_rate;
    if (m_window_whole) {
        const float sample = static_cast<float>(gained) / std::chrono::duration<float>(window).count();
        m_rate = m_measured ? (sample + m_rate) / 2.0f : sample;
        m_measured = true;
    }
    restart_window(figures, now);
    return m_rate;
}

void transfer_rate::restart_window(const std::vector<figure>& figures, clock::time_point now)
{
    m_baselines.clear();
    for (const auto& f : figures)
        m_baselines.emplace(f.transfer, f.bytes);
    m_window_began = now;
    m_window_open = true;
    m_window_whole = true;
}

progress_totals sum_progress(const std::vector<depot_job_figures>& jobs, std::int64_t finished_downloaded,
                             std::int64_t finished_download_total)
{
    progress_totals totals;
    totals.downloaded = finished_downloaded;
    totals.download_total = finished_download_total;
    for (const auto& job : jobs) {
        if (!job.download_complete)
            totals.unfinished = true;
        // A depot whose transfer has ended stays in the download's figures
        // while the others go on, in the list or, once published, in the
        // finished sums: leaving it out made the percent and the total drop
        // each time one of several depots finished.
        if (job.downloading || job.download_complete) {
            totals.downloaded += job.fetched;
            totals.download_total += job.expected;
        }
        if (job.unpacking) {
            totals.unpacked += job.unpacked;
            totals.unpack_total += job.unpack_total;
        }
        if (job.retry_error != 0 && (totals.retry_error == 0 || job.retry_countdown > totals.retry_countdown)) {
            totals.retry_countdown = job.retry_countdown;
            totals.retry_error = job.retry_error;
        }
    }
    return totals;
}

void pipeline::_set_progress(Status_ProgressType type, float percent, float rate, std::int64_t done, std::int64_t total)
{
    auto* progress = m_status.mutable_progress();
    progress->set_type(type);
    progress->set_percent(percent);
    progress->set_rate(rate);
    progress->set_download_size(static_cast<std::uint64_t>(done));
    progress->set_expected_size(static_cast<std::uint64_t>(total));
    _on_status_change();
}

void pipeline::set_progress(Status_ProgressType type, float percent, float rate, std::int64_t done, std::int64_t total)
{
    vyro::util::writer_lock_guard guard(*this);
    _set_progress(type, percent, rate, done, total);
}

void pipeline::_set_retry_countdown(int error_code, std::uint32_t countdown)
{
    m_status.set_error_code(error_code);
    m_status.set_retry_countdown(countdown);
    _on_status_change();
}

void pipeline::set_retry_countdown(int error_code, std::uint32_t countdown)
{
    vyro::util::writer_lock_guard guard(*this);
    _set_retry_countdown(error_code, countdown);
}

std::string pipeline::describe_transfers()
{
    vyro::util::writer_lock_guard guard(*this);
    std::string text;
    auto add = [&text](const std::string& what, const vyro::downloader::download_job& job) {
        std::string failure = job.failure_reason();
        if (failure.empty())
            failure = vyro::kit::printable_url(job.get_url()) + ": no failed attempt";
        text += (text.empty() ? "" : "; ") + what + " (" + failure + ")";
    };
    for (const auto& weak : m_document_jobs) {
        const auto job = weak.lock();
        if (!job)
            continue;
        const char* what = dynamic_cast<const short_json_download_job*>(job.get()) != nullptr  ? "update summary"
                           : dynamic_cast<const long_json_download_job*>(job.get()) != nullptr ? "update details"
                                                                                               : "signature document";
        add(what, *job);
    }
    for (const auto& entry : m_download_jobs) {
        if (const auto* job = dynamic_cast<const depot_download_job*>(entry.get()))
            add("depot '" + job->get_context().depot_name() + "'", *job);
    }
    return text;
}

void pipeline::_keep_abandoned_transfer(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    if (!job || std::find(m_download_jobs.begin(), m_download_jobs.end(), job) == m_download_jobs.end())
        return;
    std::int64_t fetched = 0, expected = 0;
    job->get_download_now_and_total(fetched, expected);
    m_finished_downloaded += fetched;
    m_finished_download_total += fetched;
}

void pipeline::_keep_finished_transfer(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    if (!job || std::find(m_download_jobs.begin(), m_download_jobs.end(), job) == m_download_jobs.end())
        return;
    std::int64_t fetched = 0, expected = 0;
    job->get_download_now_and_total(fetched, expected);
    m_finished_downloaded += fetched;
    m_finished_download_total += expected;
}

void pipeline::download_progress()
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    const auto now = std::chrono::system_clock::now();
    const float elapsed =
        static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last_progress_time).count()) /
        1000.0f;
    std::vector<depot_job_figures> jobs;
    std::vector<transfer_rate::figure> figures;
    for (const auto& entry : m_download_jobs) {
        auto* job = dynamic_cast<depot_download_job*>(entry.get());
        if (job == nullptr)
            continue;
        depot_job_figures f;
        const auto type = job->get_progress_type();
        f.downloading = type == updates::Status_ProgressType_DOWNLOAD;
        f.unpacking = type == updates::Status_ProgressType_UNCOMPRESS;
        f.download_complete = job->is_download_complete();
        job->get_download_now_and_total(f.fetched, f.expected);
        if (f.unpacking)
            job->get_compression_now_and_total(f.unpacked, f.unpack_total);
        f.retry_error = job->get_retry_error_message();
        if (f.retry_error != 0)
            f.retry_countdown = job->get_retry_countdown();
        // Every transfer's bytes, also while one retries or unpacks: the
        // rate's windows follow each transfer.
        figures.push_back({entry, f.fetched, f.retry_error != 0});
        jobs.push_back(f);
    }
    const progress_totals totals = sum_progress(jobs, m_finished_downloaded, m_finished_download_total);
    // The sample that moves the status on shows unpacking's figures however
    // soon it comes: the window never shows UPDATE_UNPACKING without them.
    const bool unpacking_begins = !totals.unfinished && m_status.state() == S::UPDATE_DOWNLOADING;
    if (unpacking_begins)
        _set_status(S::UPDATE_UNPACKING, "");
    if (!m_transfer_rate)
        m_transfer_rate = std::make_shared<transfer_rate>();
    m_transfer_rate->measure(figures, std::chrono::steady_clock::now());
    // A depot that waits to retry shows its cool-down; the figures of the
    // others go on moving beside it.
    if (totals.retry_error != 0)
        _set_retry_countdown(totals.retry_error, totals.retry_countdown);
    else
        m_status.set_error_code(0);
    if (totals.unfinished && totals.download_total != 0 && elapsed > 0) {
        const float percent =
            100.0f * static_cast<float>(totals.downloaded) / static_cast<float>(totals.download_total);
        m_seconds_since_publication += elapsed;
        if (m_seconds_since_publication > 1.0f) {
            m_seconds_since_publication = 0.0f;
            _set_progress(updates::Status_ProgressType_DOWNLOAD, percent, m_transfer_rate->rate(), totals.downloaded,
                          totals.download_total);
        }
    } else if (!totals.unfinished && totals.unpack_total != 0 && (elapsed > 0 || unpacking_begins)) {
        _set_progress(updates::Status_ProgressType_UNCOMPRESS,
                      100.0f * static_cast<float>(totals.unpacked) / static_cast<float>(totals.unpack_total), 0.0f,
                      totals.unpacked, totals.unpack_total);
    }
    m_last_progress_time = now;
}

}  // namespace vyro::pipeline
