// Progress of the depot transfers: one sample over every depot job, the
// status' progress and retry countdown.

#include "pipeline_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "depot_context.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;
using S = updates::Status;

// Measures bytes per second over windows of at least shortest_window. Each window starts with a
// baseline of bytes per transfer; when it is long enough, the gains over the baselines give a
// sample. Calls in between return the last rate.
float transfer_rate::measure(const std::vector<figure>& figures, clock::time_point now)
{
    // all_of is true for an empty list, so the emptiness test keeps "no transfers" from counting
    // as "all wait".
    const bool all_wait =
        !figures.empty() && std::all_of(figures.begin(), figures.end(), [](const figure& f) { return f.waiting; });
    if (all_wait) {
        // No byte comes: the rate from before the wait says nothing about
        // the one after it.
        m_rate = 0.0f;
        // Clearing both flags makes the next active call open a new window, and lets the first
        // sample after the wait stand alone instead of being averaged with zero.
        m_measured = false;
        m_window_open = false;
        return m_rate;
    }
    if (!m_window_open) {
        restart_window(figures, now);
        return m_rate;
    }
    std::int64_t gained = 0;
    for (const auto& f : figures) {
        const auto found = m_baselines.find(f.transfer);
        if (found == m_baselines.end()) {
            m_baselines.emplace(f.transfer, f.bytes);
            // A transfer that joined midway has no baseline for the whole window, so this window
            // will give no sample.
            m_window_whole = false;
        } else if (f.bytes < found->second) {
            // The count fell, so the transfer began again. The baseline follows it down, which
            // keeps later gains from being negative, and the window is discarded.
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
        // A new sample weighs as much as all earlier ones together: 3,000,000 bytes in 2 seconds
        // is 1,500,000 per second, and with a previous rate of 500,000 the result is 1,000,000.
        m_rate = m_measured ? (sample + m_rate) / 2.0f : sample;
        m_measured = true;
    }
    // A discarded window restarts too, leaving the previous rate in place.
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

namespace {

// `part` of `whole` as a part of `scale`, rounded down; all of it from
// `whole` on.
std::int64_t scaled(std::int64_t part, std::int64_t whole, std::int64_t scale)
{
    if (part <= 0 || whole <= 0 || scale <= 0)
        return 0;
    if (part >= whole)
        return scale;
    // The product can exceed 64 bits: 5,000,000,000 times 4,000,000,000 is 2e19, above the int64
    // limit of about 9.2e18. Hence long double, with the min below guarding against rounding above
    // the scale.
    const auto value =
        static_cast<long double>(part) * static_cast<long double>(scale) / static_cast<long double>(whole);
    return std::min(scale, static_cast<std::int64_t>(value));
}

// A job's depot size: the details', else its transfer's length.
std::int64_t depot_size(const depot_job_figures& job)
{
    if (job.size > 0)
        return job.size;
    // Fetched bytes stand in for the size only once the download is complete; before that they say
    // nothing about the final length, and an unknown size counts as 0.
    return std::max(job.expected, job.download_complete ? job.fetched : 0);
}

// Keeps the highest percentage so far, at most 100. After 40 of 100, a total that grows to 200
// with 50 done would give 25, but 40 stays. A total of zero changes nothing.
float raised_percent(float& shown, std::int64_t done, std::int64_t total)
{
    if (total > 0)
        shown = std::max(shown, std::min(100.0f, 100.0f * static_cast<float>(done) / static_cast<float>(total)));
    return shown;
}

}  // namespace

// Converts transferred bytes into the depot's own size, since the transfer's length may differ
// from it. With 30 of 60 bytes fetched and a size of 200, the share is 100.
std::int64_t download_figures::share(const depot_job_figures& job)
{
    const std::int64_t size = depot_size(job);
    if (job.download_complete)
        return size;
    // Before the server answered, a length is not known: bytes an earlier
    // run left count as themselves.
    if (job.expected <= 0)
        return std::min(std::max<std::int64_t>(job.fetched, 0), size);
    return scaled(job.fetched, job.expected, size);
}

download_figures::depot_figures& download_figures::depot(const std::string& name, std::int64_t size)
{
    auto found = m_depots.emplace(name, depot_figures{}).first;
    // The size only grows, so a job whose length is not known yet cannot erase a known one.
    found->second.size = std::max(found->second.size, size);
    return found->second;
}

// Merges the current jobs into figures remembered per depot, then sums over the remembered depots.
// A depot whose job has left the list therefore still counts.
progress_totals download_figures::sample(const std::vector<depot_job_figures>& jobs)
{
    progress_totals out;
    for (const auto& job : jobs) {
        auto& d = depot(job.depot, depot_size(job));
        // The content starts again from zero. The bytes already shown move to m_given_up, which is
        // added to both the done and the total side, so the done figure does not drop. With 40 of
        // 100 shown, a restart gives 40 of 140.
        if (job.restarts > d.restarts && !d.finished) {
            m_given_up += d.shown;
            d.shown = 0;
        }
        d.restarts = std::max(d.restarts, job.restarts);
        // The share can shrink when the server's length becomes known: 50 fetched bytes count as
        // 50 at first, but with 200 expected and a size of 100 they are worth 25. The larger
        // figure is kept.
        d.shown = std::min(d.size, std::max(d.shown, share(job)));
        if (job.unpacking)
            d.unpacked = std::min(d.size, std::max(d.unpacked, job.unpacked));
        if (!job.download_complete)
            out.unfinished = true;
        // Of several waiting jobs, the one with the longest countdown is reported, together with
        // its own error code.
        if (job.retry_error != 0 && (out.retry_error == 0 || job.retry_countdown > out.retry_countdown)) {
            out.retry_countdown = job.retry_countdown;
            out.retry_error = job.retry_error;
        }
    }
    out.all_waiting = !jobs.empty() && std::all_of(jobs.begin(), jobs.end(),
                                                   [](const depot_job_figures& job) { return job.retry_error != 0; });
    const progress_totals sums = totals();
    out.downloaded = sums.downloaded;
    out.download_total = sums.download_total;
    out.unpacked = sums.unpacked;
    out.unpack_total = sums.unpack_total;
    // The percentages have their own high-water marks because a depot that joins later raises the
    // total and would otherwise pull them down.
    out.download_percent = raised_percent(m_download_percent, out.downloaded, out.download_total);
    out.unpack_percent = raised_percent(m_unpack_percent, out.unpacked, out.unpack_total);
    return out;
}

// Counts the depot as fully downloaded and unpacked. The finished flag keeps a later restart count
// from moving its bytes to m_given_up.
void download_figures::transfer_finished(const std::string& name, std::int64_t size, std::int64_t length)
{
    auto& d = depot(name, size > 0 ? size : length);
    d.shown = d.unpacked = d.size;
    d.finished = true;
}

// Keeps the bytes of an abandoned transfer on both sides of the download totals and resets the
// depot, so that another transfer of it starts from zero.
void download_figures::transfer_given_up(const std::string& name, std::int64_t size)
{
    auto& d = depot(name, size);
    m_given_up += d.shown;
    d.shown = d.unpacked = 0;
    d.finished = false;
    // The next transfer counts its own restarts.
    d.restarts = 0;
}

progress_totals download_figures::totals() const
{
    progress_totals out;
    // Given-up bytes enter the download sums only; they were not unpacked and have no place in the
    // unpack sums.
    out.downloaded = out.download_total = m_given_up;
    for (const auto& entry : m_depots) {
        const depot_figures& d = entry.second;
        out.downloaded += d.shown;
        out.download_total += d.size;
        // A finished depot counts at its present size, even if that size was raised after unpacked
        // was set.
        out.unpacked += d.finished ? d.size : d.unpacked;
        out.unpack_total += d.size;
    }
    return out;
}

// The caller must hold the writer lock; set_progress is the variant that takes it. Sizes must not
// be negative, since the unsigned casts would turn them into huge values. Each call reports a
// status change.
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

// Also expects the writer lock to be held. Progress already in the status is left as it is, so the
// countdown appears beside it.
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

// Builds one line of text from the document jobs still alive and the depot jobs, separated by
// semicolons. A job with no recorded failure is described by its printable URL instead.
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
        // The list does not keep these jobs alive. Locking holds the job while it is described,
        // and those already gone are skipped.
        const auto job = weak.lock();
        if (!job)
            continue;
        // The last label is the fallback for whatever is neither of the two JSON job types.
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

namespace {

// Creates the figures on first use, so callers need no null check; after the pointer is reset,
// counting starts afresh.
download_figures& figures_of(std::shared_ptr<download_figures>& figures)
{
    if (!figures)
        figures = std::make_shared<download_figures>();
    return *figures;
}

std::int64_t details_size(const updates::Depot_DownloadContext& context)
{
    // The unsigned size is capped at half the int64 range, so it cannot turn negative and two such
    // sizes still add up without overflow.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(context.size(), INT64_MAX / 2));
}

}  // namespace

// Must run while the job is still in m_download_jobs; a job outside the list, or one that is not a
// depot job, is ignored.
void pipeline::_keep_abandoned_transfer(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    const auto* depot_job = dynamic_cast<const depot_download_job*>(job.get());
    if (depot_job == nullptr || std::find(m_download_jobs.begin(), m_download_jobs.end(), job) == m_download_jobs.end())
        return;
    const auto context = depot_job->get_context();
    figures_of(m_download_figures).transfer_given_up(depot_key(context), details_size(context));
}

// The counterpart for success, also to be called before the job leaves the list. The larger of
// fetched and expected serves as the length when the details give no size.
void pipeline::_keep_finished_transfer(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    const auto* depot_job = dynamic_cast<const depot_download_job*>(job.get());
    if (depot_job == nullptr || std::find(m_download_jobs.begin(), m_download_jobs.end(), job) == m_download_jobs.end())
        return;
    std::int64_t fetched = 0, expected = 0;
    job->get_download_now_and_total(fetched, expected);
    const auto context = depot_job->get_context();
    figures_of(m_download_figures)
        .transfer_finished(depot_key(context), details_size(context), std::max(fetched, expected));
}

// Takes one sample under the writer lock: gathers the figures of the depot jobs, merges them,
// measures the rate, moves the status on to unpacking when no download is left, and then
// publishes.
void pipeline::download_progress()
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    const auto now = std::chrono::system_clock::now();
    // This is wall-clock time, so it can be zero or negative after the clock is set back. The
    // elapsed > 0 tests below skip such calls, while the rate uses the steady clock.
    const float elapsed =
        static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last_progress_time).count()) /
        1000.0f;
    download_figures& figures = figures_of(m_download_figures);
    std::vector<depot_job_figures> jobs;
    std::vector<transfer_rate::figure> shares;
    for (const auto& entry : m_download_jobs) {
        auto* job = dynamic_cast<depot_download_job*>(entry.get());
        if (job == nullptr)
            continue;
        depot_job_figures f;
        const auto context = job->get_context();
        f.depot = depot_key(context);
        f.size = details_size(context);
        f.unpacking = job->get_progress_type() == updates::Status_ProgressType_UNCOMPRESS;
        f.download_complete = job->is_download_complete();
        job->get_download_now_and_total(f.fetched, f.expected);
        f.restarts = job->content_restarts();
        if (f.unpacking) {
            std::int64_t unpack_total = 0;
            job->get_compression_now_and_total(f.unpacked, unpack_total);
        }
        f.retry_error = job->get_retry_error_message();
        if (f.retry_error != 0)
            f.retry_countdown = job->get_retry_countdown();
        // Every transfer's bytes, also while one retries or unpacks: the
        // rate's windows follow each transfer.
        shares.push_back({entry, download_figures::share(f), f.retry_error != 0});
        jobs.push_back(std::move(f));
    }
    const progress_totals totals = figures.sample(jobs);
    const float rate = figures.rate().measure(shares, std::chrono::steady_clock::now());
    // The sample that moves the status on publishes it with unpacking's
    // figures: no report of UPDATE_UNPACKING comes without them, and none
    // with the download's figures gone.
    const bool unpacking_begins = !totals.unfinished && m_status.state() == S::UPDATE_DOWNLOADING;
    if (unpacking_begins) {
        VYRO_LOG_DEBUG("pipeline", "Changing pipeline client status to %d\n", static_cast<int>(S::UPDATE_UNPACKING));
        // Clear drops the download's progress and error too, so it must come before the new state
        // and any countdown are set.
        m_status.Clear();
        m_status.set_state(S::UPDATE_UNPACKING);
    }
    // While every transfer waits no byte comes: the countdown's report
    // shows no rate from before the wait.
    if (totals.all_waiting && m_status.has_progress())
        m_status.mutable_progress()->set_rate(0.0f);
    // A depot that waits to retry shows its cool-down; the figures of the
    // others go on moving beside it.
    if (totals.retry_error != 0)
        _set_retry_countdown(totals.retry_error, totals.retry_countdown);
    else
        m_status.set_error_code(0);
    // Download progress is published only after more than a second has added up: with calls 0.4
    // seconds apart the sum goes 0.4, 0.8, 1.2, and the third call publishes. Retry countdowns
    // above are not held back this way.
    if (totals.unfinished && totals.download_total != 0 && elapsed > 0) {
        m_seconds_since_publication += elapsed;
        if (m_seconds_since_publication > 1.0f) {
            m_seconds_since_publication = 0.0f;
            _set_progress(updates::Status_ProgressType_DOWNLOAD, totals.download_percent, rate, totals.downloaded,
                          totals.download_total);
        }
    } else if (!totals.unfinished && (elapsed > 0 || unpacking_begins)) {
        // Unpacking is published without that delay. If no depot size is known there are no
        // figures to show, but the change of state is still reported once.
        if (totals.unpack_total != 0)
            _set_progress(updates::Status_ProgressType_UNCOMPRESS, totals.unpack_percent, 0.0f, totals.unpacked,
                          totals.unpack_total);
        else if (unpacking_begins)
            _on_status_change();
    }
    // Updated whether or not anything was published, so the next call adds only the time since
    // this one.
    m_last_progress_time = now;
}

}  // namespace vyro::pipeline
