// Depot requests and how each is served: the dependency closure, serving
// from a verified capsule or the cache (through a chain in the background),
// starting transfers in their three forms, the job list, the on-demand
// request of one depot and its poll.

#include <unistd.h>

#include <set>

#include "build_details.hpp"
#include "depot_chain.hpp"
#include "depot_context.hpp"
#include "vyro/protocol/depository_rules.hpp"
#include "depot_outcome.hpp"
#include "depot_publication.hpp"
#include "staged_depot.hpp"
#include "vyro/downloader/downloader.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/url_form.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/pipeline/status_codes.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/dispatch.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;
using S = updates::Status;

// ---- requests ----------------------------------------------------------------

namespace {

// The names a download of `build` starts from: its required depots, those
// already requested, and `carried`.
std::vector<std::string> download_start(const updates::Depository& build, std::vector<std::string> carried)
{
    for (const auto& depot : build.depots())
        if (depot.required() || depot.state() == updates::Depot_State_REQUESTED)
            carried.push_back(depot.name());
    return carried;
}

// The details' error for the first of `depots` that cannot be fetched as
// its details stand; empty when every one can.
std::string details_problem(const std::vector<const updates::Depot*>& depots)
{
    for (const updates::Depot* depot : depots)
        if (const std::string problem = build_details::mac_problem(*depot); !problem.empty())
            return "Exception while unpacking update summary: " + problem + "!";
    return {};
}

}  // namespace

std::string pipeline::_next_download_problem(const Depository& next) const
{
    std::vector<std::string> carried;
    for (const auto& depot : m_current.depots())
        if (depot.state() == updates::Depot_State_REQUESTED || depot.state() == updates::Depot_State_PRESENT)
            carried.push_back(depot.name());
    return details_problem(build_details::fetched_depots(next, download_start(next, std::move(carried))));
}

void pipeline::_download_next_async()
{
    // Judged before any state changes: a build that cannot be fetched whole
    // is not saved as the next one, half requested.
    if (const std::string problem = _next_download_problem(m_next); !problem.empty()) {
        _set_error(details_malformed, problem);
        return;
    }
    VYRO_LOG_INFO("pipeline", "Propagating depot state to next...\n");
    for (const auto& depot : m_current.depots()) {
        if (depot.state() != updates::Depot_State_REQUESTED && depot.state() != updates::Depot_State_PRESENT)
            continue;
        VYRO_LOG_INFO("pipeline", "  Setting %s to REQUESTED.\n", depot.name().c_str());
        Depot* next = _find_depot(m_next.build_id(), depot.name());
        if (next != nullptr && next->state() == updates::Depot_State_ABSENT)
            _set_depot_state(m_next.build_id(), next, updates::Depot_State_REQUESTED);
        else
            VYRO_LOG_INFO("pipeline", "    next depot not set to requested: %s\n",
                          next != nullptr ? "not absent" : "not found");
    }
    _process_depository_requests(&m_next);
    // Depots just requested: the next check asks for them again.
    _save_next_depository(true);
}

void pipeline::_request_dependencies(Depository& build)
{
    const std::string build_id = build.build_id();
    VYRO_LOG_INFO("pipeline", "Checking all dependencies...\n");
    for (const Depot* fetched : build_details::fetched_depots(build, download_start(build, {}))) {
        Depot* depot = build_details::find_depot(build, fetched->name());
        if (depot == nullptr || depot->state() != updates::Depot_State_ABSENT)
            continue;
        VYRO_LOG_INFO("pipeline", "Setting depot %s to requested (required, or a dependency).\n",
                      depot->name().c_str());
        _set_depot_state(build_id, depot, updates::Depot_State_REQUESTED);
    }
    VYRO_LOG_INFO("pipeline", "Done checking dependencies...\n");
}

void pipeline::_process_depository_requests(Depository* build)
{
    if (build == nullptr) {
        VYRO_LOG_ERROR("pipeline", "No depository given!\n");
        return;
    }
    if (m_shutting_down)
        return;
    _request_dependencies(*build);

    const std::string build_id = build->build_id();
    const bool is_next = build_id != m_current.build_id();
    bool download_started = false;
    for (int i = 0; i < build->depots_size(); ++i) {
        Depot& depot = *build->mutable_depots(i);
        if (depot.state() != updates::Depot_State_REQUESTED ||
            m_depots_in_flight.count(depot_key(build_id, depot.name())) != 0)
            continue;
        // A depot without a well-formed mac cannot be checked, cached or
        // resumed (downloads and requests refuse such details before they
        // change anything; this holds states an earlier run saved).
        if (const std::string problem = details_problem({&depot}); !problem.empty()) {
            _set_error(details_malformed, problem);
            continue;
        }
        if (_wait_for_twin(build_id, depot))
            continue;
        if (_serve_from_cache(build_id, depot, is_next)) {
            if (!download_started && is_next && m_status.state() != S::UPDATE_READY)
                _set_status(S::UPDATE_UNPACKING, "");
            continue;
        }
        download_started = true;
        _start_depot_transfer(build_id, depot, is_next);
    }
    if (m_status.state() == S::UPDATE_AVAILABLE && is_next && is_complete(*build)) {
        VYRO_LOG_INFO("pipeline", "The update has already been downloaded... the update is ready!\n");
        _check_for_updates_ready();
    }
}

bool pipeline::_serve_from_cache(const std::string& build_id, Depot& depot, bool is_next)
{
    (void)is_next;
    // A capsule this pipeline checked in an earlier run (kept in the private
    // download folder), else the cache's entry: opened once, here, and read
    // through that descriptor only.
    std::error_code ec;
    std::string problem;
    vyro::kit::directory downloads = paths::open_download_folder(ec, &problem);
    if (!downloads) {
        VYRO_LOG_ERROR("pipeline", "Cannot open the download folder: %s\n",
                       problem.empty() ? ec.message().c_str() : problem.c_str());
        return false;
    }
    bool from_downloads = true;
    vyro::kit::unique_fd capsule = downloads.open_trusted_file(depot.mac(), ec, &problem);
    if (!capsule) {
        from_downloads = false;
        capsule = m_cache->open_entry(depot.mac());
    }
    if (!capsule)
        return false;
    VYRO_LOG_INFO("pipeline", "We have a valid cache entry for %s\n", depot.name().c_str());

    Depot_DownloadContext context = updates::make_download_context(build_id, depot);
    auto chain =
        std::make_shared<depot_chain>(capsule_chain_settings(context, std::move(downloads), "cache\n" + depot.mac()));
    m_cache_chains.push_back(chain);
    _depot_in_flight(context);
    const bool check_signature = _is_depot_signature_check_enabled();
    cache_manager* cache = m_no_cache_depots.count(depot.name()) == 0 ? m_cache.get() : nullptr;
    auto source = std::make_shared<vyro::kit::unique_fd>(std::move(capsule));

    // Hashing and unpacking (and publishing) in the background; the lock is
    // taken again only for the outcome.
    _in_background([this, chain, source, context, from_downloads, check_signature, cache] {
        depot_outcome out;
        out.context = context;
        depot_chain::result r = read_capsule(*chain, source->get());
        source->reset();
        if (r.ok && from_downloads)
            r.staged->set_capsule(context.mac());
        if (!r.ok) {
            out.what = depot_outcome::kind::processing_failed;
            out.error = r.error;
            out.damaged = r.damaged;
            if (r.damaged && from_downloads) {
                // An earlier run's capsule that no longer matches goes.
                std::error_code ec;
                const auto folder = paths::open_download_folder(ec);
                if (folder && !folder.remove(context.mac(), ec) && ec)
                    VYRO_LOG_ERROR("pipeline", "Failed to remove '%s/%s': %s\n", folder.path().c_str(),
                                   context.mac().c_str(), ec.message().c_str());
            }
        } else if (check_signature) {
            out.what = depot_outcome::kind::awaiting_signature;
            out.staged = std::move(r.staged);
        } else if (std::string why = publish_staged_depot(*r.staged, out.context, cache); !why.empty()) {
            out.what = depot_outcome::kind::processing_failed;
            out.error = std::move(why);
        } else {
            out.what = depot_outcome::kind::published;
        }
        apply_cache_outcome(std::move(out));
    });
    return true;
}

void pipeline::_start_depot_transfer(const std::string& build_id, Depot& depot, bool is_next)
{
    VYRO_LOG_INFO("pipeline", "Starting download of %s...\n", depot.name().c_str());
    if (is_next) {
        // A new download: the last one's figures and rate go (a depot
        // fetched again within a download keeps them).
        if (m_status.state() != S::UPDATE_DOWNLOADING && m_status.state() != S::UPDATE_UNPACKING)
            m_download_figures.reset();
        _set_status(S::UPDATE_DOWNLOADING, "");
    }
    _set_depot_state(build_id, &depot, updates::Depot_State_DOWNLOADING);
    const Depot_DownloadContext context = updates::make_download_context(build_id, depot);
    std::unique_ptr<cached_depository_type> source;
    if (is_next && vyro::util::feature_decisions::is_xdelta_enabled()) {
        try {
            const Depot* old = _find_depot(m_current.build_id(), depot.name());
            if (old != nullptr && simple_cache_manager::is_valid_key(old->mac())) {
                if (auto old_capsule = m_cache->open_entry(old->mac())) {
                    source = std::make_unique<cached_depository_type>();
                    source->capsule = std::move(old_capsule);
                    source->depot = *old;
                }
            }
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("pipeline", "Failed to use cache entry for %s: %s\n", depot.name().c_str(), e.what());
            source.reset();
        }
    }
    if (source)
        _download_differential_depot_async(context, std::move(source));
    else
        _download_compressed_depot_async(context, m_default_compression);
}

// ---- depots of one mac ------------------------------------------------------

// Two depots of one mac are one capsule: whatever their URLs, the bytes are
// the same, and "downloads" names a transfer's files ("<key>.part",
// "<key>.staging", "<key>.capsule") and the verified capsule ("<mac>") by
// it. So the second waits for the first and unpacks its own tree from the
// capsule the first kept (in the cache, or in "downloads" for a depot the
// cache does not take): nothing is fetched twice, and no chain starts over
// files another one works on. The cost is that twins unpack one after the
// other. (A transfer key that also named the depot would let them run side
// by side, but fetch the capsule once per depot.)
bool pipeline::_wait_for_twin(const std::string& build_id, const Depot& depot)
{
    const std::string key = depot_key(build_id, depot.name());
    for (const auto& [other, mac] : m_depots_in_flight) {
        if (mac != depot.mac() || other == key)
            continue;
        if (m_waiting_twins.count(key) == 0)
            VYRO_LOG_INFO("pipeline", "Depot '%s' of build '%s' waits for depot '%s', which brings the same capsule\n",
                          depot.name().c_str(), build_id.c_str(), other.c_str());
        m_waiting_twins[key] = twin_wait{build_id, depot.name(), depot.mac()};
        return true;
    }
    return false;
}

void pipeline::_depot_in_flight(const Depot_DownloadContext& context)
{
    m_depots_in_flight[depot_key(context)] = context.mac();
    m_waiting_twins.erase(depot_key(context));
}

void pipeline::_depot_landed(const Depot_DownloadContext& context)
{
    const auto it = m_depots_in_flight.find(depot_key(context));
    if (it == m_depots_in_flight.end())
        return;
    const std::string mac = it->second;
    m_depots_in_flight.erase(it);
    bool waited = false;
    for (const auto& [key, wait] : m_waiting_twins)
        waited = waited || wait.mac == mac;
    if (!waited || m_shutting_down)
        return;
    _in_background([this] {
        vyro::util::writer_lock_guard guard(*this);
        if (!m_shutting_down)
            _start_waiting_twins();
    });
}

void pipeline::_start_waiting_twins()
{
    std::set<std::string> in_flight;
    for (const auto& [key, mac] : m_depots_in_flight)
        in_flight.insert(mac);
    std::vector<twin_wait> ready;
    for (auto it = m_waiting_twins.begin(); it != m_waiting_twins.end();) {
        if (in_flight.count(it->second.mac) != 0) {
            ++it;
            continue;
        }
        ready.push_back(it->second);
        it = m_waiting_twins.erase(it);
    }
    for (const twin_wait& wait : ready) {
        Depot* depot = _find_depot(wait.build_id, wait.name);
        // Replaced, served meanwhile or given up: nothing to do.
        if (depot == nullptr || depot->state() != updates::Depot_State_REQUESTED || depot->mac() != wait.mac ||
            m_depots_in_flight.count(depot_key(wait.build_id, wait.name)) != 0)
            continue;
        // A twin served a moment ago (the one just woken) holds the mac.
        if (_wait_for_twin(wait.build_id, *depot))
            continue;
        const bool is_next = wait.build_id != m_current.build_id();
        VYRO_LOG_INFO("pipeline", "Depot '%s' of build '%s' no longer waits for its capsule\n", wait.name.c_str(),
                      wait.build_id.c_str());
        if (!_serve_from_cache(wait.build_id, *depot, is_next))
            _start_depot_transfer(wait.build_id, *depot, is_next);
    }
}

// ---- on demand ---------------------------------------------------------------

pipeline::Depot_Info pipeline::download_depot(const std::string& name)
{
    vyro::util::writer_lock_guard guard(*this);
    return _download_depot(name);
}

pipeline::Depot_Info pipeline::_download_depot(const std::string& name)
{
    Depot_Info info;
    Depot* depot = _find_depot(m_current.build_id(), name);
    if (depot == nullptr || m_current.build_id().empty())
        return info;
    switch (depot->state()) {
    case updates::Depot_State_INVALID:
        VYRO_LOG_ERROR("pipeline", "Found invalid state for depot '%s'!\n", name.c_str());
        return info;
    case updates::Depot_State_LOCKED:
        VYRO_LOG_WARNING("pipeline", "Cannot request depot '%s', because it is locked!\n", name.c_str());
        return info;
    case updates::Depot_State_ABSENT:
        if (const std::string problem = details_problem(build_details::fetched_depots(m_current, {name}));
            !problem.empty()) {
            _set_error(details_malformed, problem);
            return info;
        }
        _set_depot_state(m_current.build_id(), depot, updates::Depot_State_REQUESTED);
        _process_depository_requests(&m_current);
        _save_current_depository();
        if (!m_depot_query_scheduled)
            _schedule_depot_query();
        break;
    case updates::Depot_State_VERIFYING:
    case updates::Depot_State_VERIFIED:
        return info;
    default:
        break;
    }
    depot = _find_depot(m_current.build_id(), name);
    info.set_name(depot->name());
    info.set_state(depot->state());
    info.set_build_id(m_current.build_id());
    if (depot->state() == updates::Depot_State_PRESENT) {
        info.set_local_folder(depot->local_folder());
        *info.mutable_files() = depot->files();
    }
    return info;
}

void pipeline::set_depot_query_interval_for_testing(std::chrono::milliseconds interval)
{
    vyro::util::writer_lock_guard guard(*this);
    m_depot_query_interval = interval;
}

void pipeline::_schedule_depot_query()
{
    if (m_shutting_down)
        return;
    m_depot_query_scheduled = true;
    m_async_work.increment();
    vyro::util::dp_async_after(boost::posix_time::milliseconds(m_depot_query_interval.count()), [this] {
        {
            vyro::util::writer_lock_guard guard(*this);
            if (!m_shutting_down)
                _query_depot_requests();
            else
                m_depot_query_scheduled = false;
        }
        m_async_work.decrement();
    });
}

void pipeline::_query_depot_requests()
{
    // The poll goes on while a depot waits or is on its way: a transfer that
    // fails puts its depot back to REQUESTED, and only a poll serves it again.
    bool any = false;
    for (const auto& depot : m_current.depots())
        any = any || (depot.state() >= updates::Depot_State_REQUESTED && depot.state() < updates::Depot_State_PRESENT);
    if (!any) {
        m_depot_query_scheduled = false;
        return;
    }
    _process_depository_requests(&m_current);
    _save_current_depository();
    _schedule_depot_query();
}

// ---- transfers and the job list ----------------------------------------------

void pipeline::_start_depot_job(const std::shared_ptr<depot_download_job>& job)
{
    const Depot_DownloadContext context = job->get_context();
    // Masked, the URLs of a signed depot's forms may read alike: the lines
    // name the form.
    job->set_subject(std::string(job->form_name()) + " form of depot '" + context.depot_name() + "'");
    job->set_disposal(_is_depot_signature_check_enabled(),
                      m_no_cache_depots.count(context.depot_name()) == 0 ? m_cache.get() : nullptr);
    job->prepare();
    // One deadline for the depot, whichever forms it is fetched in: the
    // first transfer sets it for its largest form, the fallbacks keep it.
    auto deadline = m_depot_deadlines.find(depot_key(context));
    if (deadline == m_depot_deadlines.end()) {
        // A depot without a size is bounded as any file of unknown size.
        const std::int64_t bound = depot_chain::transfer_bound(context, transfer_form::xz);
        const auto span = job->limits().deadline_for(bound > 0 ? bound : job->limits().max_unknown_file_size);
        deadline = m_depot_deadlines
                       .emplace(depot_key(context), depot_deadline{std::chrono::steady_clock::now() + span,
                                                                   static_cast<std::int64_t>(span.count())})
                       .first;
    }
    job->set_deadline(deadline->second.at);
    _depot_in_flight(context);
    m_download_jobs.push_back(job);
    vyro::downloader::downloader::instance().download_to_file(job);
}

void pipeline::_download_compressed_depot_async(const Depot_DownloadContext& context, compression form)
{
    if (m_shutting_down)
        return;
    auto job = pipeline_download_job::make_job<depot_download_job>(*this);
    job->set_compression(form);
    job->set_context(context);
    std::string suffix;
    if (form == compression::xz) {
        VYRO_LOG_DEBUG("pipeline", "Downloading LZMA-compressed depot '%s' of build_id '%s'...\n",
                       context.depot_name().c_str(), context.build_id().c_str());
        suffix = "." + m_compression_extension;
    } else {
        VYRO_LOG_DEBUG("pipeline", "Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                       context.build_id().c_str());
    }
    job->set_url(vyro::kit::url_with_path_suffix(context.url(), suffix));
    _start_depot_job(job);
}

void pipeline::download_compressed_depot_async(Depot_DownloadContext context, compression form)
{
    vyro::util::writer_lock_guard guard(*this);
    _download_compressed_depot_async(context, form);
}

void pipeline::_download_depot_async(const Depot_DownloadContext& context)
{
    _download_compressed_depot_async(context, compression::none);
}

void pipeline::download_depot_async(Depot_DownloadContext context)
{
    vyro::util::writer_lock_guard guard(*this);
    _download_depot_async(context);
}

void pipeline::_download_differential_depot_async(const Depot_DownloadContext& context,
                                                  std::unique_ptr<cached_depository_type> source)
{
    if (m_shutting_down)
        return;
    VYRO_LOG_DEBUG("pipeline", "Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                   context.build_id().c_str());
    auto job = pipeline_download_job::make_job<depot_download_job>(*this);
    const std::string url =
        source ? vyro::kit::url_with_path_suffix(context.url(), ".delta-" + source->depot.mac()) : context.url();
    job->set_cached_depository(std::move(source));
    job->set_context(context);
    job->set_url(url);
    // Progress counts against the depot's size, although a delta is smaller.
    job->set_expected_total(static_cast<std::int64_t>(context.size()));
    _start_depot_job(job);
}

void pipeline::_download_jobs_remove(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    m_download_jobs.remove(job);
}

void pipeline::download_jobs_remove(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    vyro::util::writer_lock_guard guard(*this);
    _download_jobs_remove(job);
}

}  // namespace vyro::pipeline
