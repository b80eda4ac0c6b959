// What the pipeline does with the outcome of a depot's chain, under its lock
// and in one go: states, fallbacks (delta -> xz -> plain), reports, the job
// list; and the files of the download folder it keeps or lets go.

#include <set>

#include "depot_chain.hpp"
#include "depot_context.hpp"
#include "vyro/protocol/depository_rules.hpp"
#include "depot_outcome.hpp"
#include "depot_publication.hpp"
#include "staged_depot.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/dispatch.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;

namespace {

// A plain capsule that fails processing this often in a row is reported.
constexpr int max_processing_failures = 2;

// Codes without a text of their own, 7 for example, give an empty string, and the message then
// starts directly with the depot.
const char* transfer_failure_text(int result)
{
    switch (result) {
    case 1:
        return "Failed to download data";
    case 2:
        return "Failed to initialize the download";
    case 3:
        return "Failed to connect to CDN";
    case 4:
        return "Unexpected file size received";
    case 5:
        return "Failed to write data to disk";
    case 6:
        return "Connection timed out";
    case 8:
    case 9:
        return "Remote server reported file not found";
    default:
        return "";
    }
}

// What a user reads of a depot whose transfer failed for good: the fixed
// text of its result, the depot, and the downloader's reason (URL and cause).
std::string transfer_failure_message(const depot_outcome& outcome, std::int64_t deadline_seconds)
{
    // Result 6 for depot "base" with the reason "x" gives "Connection timed out: depot 'base'
    // (x)"; if a deadline of 600 s had passed, " did not arrive within its deadline of 600 s"
    // would stand before the parenthesis.
    std::string text = transfer_failure_text(outcome.result);
    if (!text.empty())
        text += ": ";
    text += "depot '" + outcome.context.depot_name() + "'";
    if (outcome.deadline_passed)
        text += " did not arrive within its deadline of " + std::to_string(deadline_seconds) + " s";
    if (!outcome.why.empty())
        text += " (" + outcome.why + ")";
    return text;
}

// Which form of the depot the job fetched, and from where: what served the
// bytes a failure names.
std::string served_by(const depot_download_job& job)
{
    return std::string(job.form_name()) + " form from " + vyro::kit::printable_url(job.get_url());
}

}  // namespace

void pipeline::_in_background(std::function<void()> work)
{
    // Counted before the work is queued, not when it starts: the destructor waits for this count
    // to reach zero, and work still in the queue uses `this`.
    m_async_work.increment();
    vyro::util::dp_async(m_depot_queue, [this, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            // Caught here because an exception leaving the task would skip the decrement below,
            // and the destructor would then wait without end.
            VYRO_LOG_ERROR("pipeline", "Background depot work failed: %s\n", e.what());
        }
        m_async_work.decrement();
    });
}

// ---- a depot job's outcome ---------------------------------------------------

void pipeline::apply_depot_outcome(const std::shared_ptr<depot_download_job>& job, depot_outcome outcome)
{
    // The variants with a leading underscore expect the writer lock to be held already; this one
    // takes it for callers outside.
    vyro::util::writer_lock_guard guard(*this);
    _apply_depot_outcome(job, std::move(outcome));
}

// Each branch either ends the depot's transfer through finished() or passes the depot on, to
// another form in _fall_back() or to the signature's fetch. `context` refers into `outcome`, so
// the outcome must not be moved away as a whole while a branch still uses it.
void pipeline::_apply_depot_outcome(const std::shared_ptr<depot_download_job>& job, depot_outcome outcome)
{
    const Depot_DownloadContext& context = outcome.context;
    // During shutdown the job just leaves the list: no state changes, no fallback and no report.
    if (m_shutting_down) {
        _download_jobs_remove(job);
        return;
    }
    // Not called up front, because a fallback that succeeds keeps the depot's deadline for the
    // next transfer, and finished() would erase it.
    auto finished = [&] { _depot_job_finished(job, context); };

    switch (outcome.what) {
    case depot_outcome::kind::aborted:
        // Stopped on purpose: the depot is fetched again at the next start.
        _set_depot_state(context.build_id(), _find_depot(context.build_id(), context.depot_name()),
                         updates::Depot_State_REQUESTED);
        finished();
        return;
    case depot_outcome::kind::transfer_failed: {
        // The depot's one deadline covers every form: once it passed, no
        // other form is tried.
        if (!outcome.deadline_passed && _fall_back(job, context, refuses_form_address(job->last_status())))
            return;
        // Read before finished(), which erases this entry; the message needs the seconds. Without
        // an entry 0 is used.
        const auto deadline = m_depot_deadlines.find(depot_key(context));
        const std::int64_t seconds = deadline != m_depot_deadlines.end() ? deadline->second.seconds : 0;
        _set_depot_state(context.build_id(), _find_depot(context.build_id(), context.depot_name()),
                         updates::Depot_State_REQUESTED);
        // Done before the error is set, so the status callback runs when the job is already off
        // the list.
        finished();
        _set_error(outcome.result, transfer_failure_message(outcome, seconds));
        return;
    }
    case depot_outcome::kind::processing_failed:
        // An answer refused at its first bytes was named where it was refused;
        // its form is asked for at its next address, if it has one.
        if (!outcome.not_the_form)
            VYRO_LOG_ERROR("pipeline", "Depot onComplete: Depot %s (%s)\n", context.depot_name().c_str(),
                           outcome.error.c_str());
        // Also puts the depot back to REQUESTED, ahead of both the fallback and the failure path.
        _delete_cache(context);
        if (_fall_back(job, context, outcome.not_the_form))
            return;
        VYRO_LOG_DEBUG("pipeline", "Something went wrong when processing depot %s, marking it back as requested",
                       context.depot_name().c_str());
        // It may be fetched again (_fail_depot).
        _keep_abandoned_transfer(job);
        // Must come before _fail_depot(), which may start a new transfer of the same depot:
        // finished() clears by the depot's key and would otherwise hit the new transfer's entries.
        finished();
        _fail_depot(context, error_depot_processing,
                    "Failed to process depot '" + context.depot_name() + "': " + outcome.error +
                        (job ? " (" + served_by(*job) + ")" : std::string()));
        return;
    case depot_outcome::kind::awaiting_signature: {
        Depot* depot = _find_depot(context.build_id(), context.depot_name());
        // Null when the build no longer lists the depot; the staged content is then dropped
        // together with the outcome.
        if (depot == nullptr) {
            finished();
            return;
        }
        _set_depot_state(context.build_id(), depot, updates::Depot_State_DOWNLOADED);
        // The transfer is over; the signature's own fetch has its own.
        m_depot_deadlines.erase(depot_key(context));
        // The job is handed on to the signature's fetch, so finished() is not called and the job
        // stays listed.
        _depot_staged(context, std::move(outcome.staged), job);
        return;
    }
    case depot_outcome::kind::published: {
        Depot* depot = _find_depot(context.build_id(), context.depot_name());
        // The depot may have left the build meanwhile; its files are published already, so the
        // steps below run either way.
        if (depot != nullptr)
            _set_depot_state(context.build_id(), depot, updates::Depot_State_DOWNLOADED);
        _keep_finished_transfer(job);
        finished();
        _depot_published(context);
        return;
    }
    }
}

// Ends all the bookkeeping of a depot's transfer. When the depot goes on in another form,
// _fall_back() removes only the job and leaves the rest in place.
void pipeline::_depot_job_finished(const std::shared_ptr<depot_download_job>& job, const Depot_DownloadContext& context)
{
    _depot_landed(context);
    m_depot_deadlines.erase(depot_key(context));
    _download_jobs_remove(job);
}

// Picks the next attempt and returns true if the caller has nothing left to do, which includes a
// depot that is gone from its build. A refused address is followed by the same form at its next
// address, if there is one; otherwise delta gives way to xz and xz to plain. So a delta refused at
// address 0 may be asked for at address 1, then as xz, then plain.
bool pipeline::_fall_back(const std::shared_ptr<depot_download_job>& job, const Depot_DownloadContext& context,
                          bool address_refused)
{
    const bool delta = job->has_cached_depository();
    // The plain form has nothing after it. False is returned before anything is touched, so the
    // caller still does the whole clean-up.
    if (!delta && job->get_compression() != compression::xz)
        return false;
    const bool next_address = address_refused && job->has_next_form_address();
    // Warns only for a refusal by HTTP status; an answer refused for its first bytes has been
    // logged where that happened.
    if (next_address && refuses_form_address(job->last_status()))
        VYRO_LOG_WARNING("pipeline",
                         "The %s form of depot '%s' was refused at %s (HTTP status %ld): asking for it with its "
                         "suffix ending the query\n",
                         job->form_name(), context.depot_name().c_str(),
                         vyro::kit::printable_url(job->get_url()).c_str(), job->last_status());
    else if (!next_address)
        VYRO_LOG_ERROR("pipeline", "Failover (from %s depot) to uncompressed assets triggered for depot %s\n",
                       delta ? "differential" : "compressed", context.depot_name().c_str());
    _keep_abandoned_transfer(job);
    _download_jobs_remove(job);
    // Looked up afresh in the current records, since the job's context may be older than the build
    // now held.
    const Depot* depot = _find_depot(context.build_id(), context.depot_name());
    if (depot == nullptr) {
        // The build was replaced meanwhile: nothing left to fetch.
        _depot_landed(context);
        m_depot_deadlines.erase(depot_key(context));
        return true;
    }
    // The next transfer takes the depot over, with its deadline.
    Depot_DownloadContext again = context;
    // The next attempt starts from the depot's own URL in the build, whatever the failed
    // transfer's context carried.
    again.set_url(depot->url());
    job->set_context(again);
    if (next_address && delta)
        _download_differential_depot_async(again, job->take_cached_depository(), job->form_address() + 1);
    else if (next_address)
        _download_compressed_depot_async(again, compression::xz, job->form_address() + 1);
    else if (delta)
        _download_compressed_depot_async(again, compression::xz);
    else
        _download_depot_async(again);
    return true;
}

// ---- a cache hit's outcome ---------------------------------------------------

void pipeline::apply_cache_outcome(depot_outcome outcome)
{
    vyro::util::writer_lock_guard guard(*this);
    _apply_cache_outcome(std::move(outcome));
}

// Publishes the depot or goes on to its signature; any other outcome leads to a normal transfer.
// That transfer starts only if the depot is still REQUESTED, is not in flight already and has no
// twin to wait for.
void pipeline::_apply_cache_outcome(depot_outcome outcome)
{
    const Depot_DownloadContext& context = outcome.context;
    // Comes first because the transfer at the end is started only for a depot that is not listed
    // as in flight.
    _depot_landed(context);
    m_cache_chains.remove_if([](const std::weak_ptr<depot_chain>& chain) { return chain.expired(); });
    if (m_shutting_down)
        return;
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    switch (outcome.what) {
    case depot_outcome::kind::published:
        _depot_published(context);
        return;
    case depot_outcome::kind::awaiting_signature:
        // A depot whose state moved on in the meantime is left alone and the staged content is let
        // go. No job is passed on, since the capsule came from the cache.
        if (depot != nullptr && depot->state() == updates::Depot_State_REQUESTED)
            _depot_staged(context, std::move(outcome.staged), nullptr);
        return;
    default:
        break;
    }
    // Only a damaged capsule costs the cache its entry. After another failure the entry stays, as
    // it may be good, and the depot is fetched this time.
    if (outcome.damaged) {
        VYRO_LOG_INFO("pipeline", "Removing cache entry for %s since we had an issue.\n", context.depot_name().c_str());
        _cache_manager_remove(context.mac());
    } else {
        VYRO_LOG_ERROR("pipeline", "Failed to use cache entry for %s (temp file was %s): %s\n",
                       context.depot_name().c_str(), context.mac().c_str(), outcome.error.c_str());
    }
    // Fetched instead.
    if (depot != nullptr && depot->state() == updates::Depot_State_REQUESTED &&
        m_depots_in_flight.count(depot_key(context)) == 0 && !_wait_for_twin(context.build_id(), *depot))
        _start_depot_transfer(context.build_id(), *depot, context.build_id() != m_current.build_id());
}

// ---- steps shared by the outcomes --------------------------------------------

void pipeline::_depot_staged(const Depot_DownloadContext& context, std::shared_ptr<staged_depot> staged,
                             std::shared_ptr<vyro::downloader::download_job> depot_job)
{
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    // Returning here releases this reference to the staged content, since the depot is no longer
    // wanted.
    if (depot == nullptr)
        return;
    // Marked again for the signature's fetch: on the way from the cache the depot was taken off
    // just before.
    _depot_in_flight(context);
    _set_depot_state(context.build_id(), depot, updates::Depot_State_VERIFYING);
    _download_signature(context, std::move(staged), std::move(depot_job));
}

void pipeline::_depot_published(const Depot_DownloadContext& context) { _update_depot_to_present(context); }

void pipeline::_delete_cache(const Depot_DownloadContext& context)
{
    if (Depot* depot = _find_depot(context.build_id(), context.depot_name()))
        _set_depot_state(context.build_id(), depot, updates::Depot_State_REQUESTED);
    // One unlink: the entry may have come from this very capsule.
    _cache_manager_remove(context.mac());
}

// Allows one silent retry in the plain form before the user hears of it. The first failure counts
// 1, below the limit of 2, and starts the download again; the second counts 2 and is reported,
// with the depot left REQUESTED.
void pipeline::_fail_depot(const Depot_DownloadContext& context, int code, const std::string& message)
{
    if (m_shutting_down)
        return;
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    if (depot == nullptr)
        return;
    _set_depot_state(context.build_id(), depot, updates::Depot_State_REQUESTED);
    const int failures = ++m_processing_failures[depot_key(context)];
    if (failures < max_processing_failures) {
        // Built from the build's record, not from the failed context, so the retry uses the
        // depot's own data.
        Depot_DownloadContext again = updates::make_download_context(context.build_id(), *depot);
        _set_depot_state(context.build_id(), depot, updates::Depot_State_DOWNLOADING);
        _download_depot_async(again);
        return;
    }
    // Forgotten once reported, so a later attempt has its full number of tries again.
    m_processing_failures.erase(depot_key(context));
    _set_error(code, message);
}

// ---- a capsule file, step by step --------------------------------------------

void pipeline::process_depot(boost::filesystem::path path, Depot_DownloadContext& context)
{
    // Works on the caller's thread from reading to publishing and tells failures apart by type:
    // capsule_exception for a capsule that cannot be opened or is damaged, std::runtime_error for
    // trouble on this side, such as the download folder or the publication.
    std::error_code ec;
    vyro::kit::unique_fd capsule = vyro::kit::open_file_for_read(path.string(), ec);
    if (!capsule) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", path.c_str(), ec.message().c_str());
        throw capsule_exception("Failed to open capsule!");
    }
    std::string problem;
    vyro::kit::directory downloads = paths::open_download_folder(ec, &problem);
    if (!downloads)
        throw std::runtime_error("Cannot open the download folder: " + (problem.empty() ? ec.message() : problem));
    // Stays null for a depot listed in m_no_cache_depots; the chain is then told to keep no copy.
    cache_manager* cache = nullptr;
    {
        // The lock covers this lookup alone, so other callers are not held up while the capsule is
        // unpacked.
        vyro::util::reader_lock_guard guard(*this);
        if (m_no_cache_depots.count(context.depot_name()) == 0)
            cache = m_cache.get();
    }
    // Read, unpacked and published without the lock; the cache keeps a copy
    // of the capsule (the file at `path` stays the caller's).
    depot_chain chain(capsule_chain_settings(context, std::move(downloads), path.string(), cache != nullptr));
    depot_chain::result r = read_capsule(chain, capsule.get());
    capsule.reset();
    if (!r.ok) {
        // The capsule itself is not to blame here, so it is not reported as damaged.
        if (!r.damaged)
            throw std::runtime_error(r.error);
        VYRO_LOG_ERROR("pipeline", "Something went wrong while unpacking: '%s'\n", r.error.c_str());
        report_damaged_capsule(r.error);
        throw capsule_exception(r.error);
    }
    // An empty string means that the depot was published.
    if (const std::string why = publish_staged_depot(*r.staged, context, cache); !why.empty())
        throw std::runtime_error(why);
    // Taken only now, for the change of state; the context names the depot, as no pointer into the
    // builds was kept across the unlocked work.
    vyro::util::writer_lock_guard guard(*this);
    _update_depot_to_present(context);
}

bool pipeline::_cache_manager_add(const std::string& key, std::istream& content) { return m_cache->add(key, content); }

bool pipeline::cache_manager_add(const std::string& key, std::istream& content)
{
    vyro::util::writer_lock_guard guard(*this);
    return _cache_manager_add(key, content);
}

bool pipeline::_cache_manager_remove(const std::string& key) { return m_cache->remove(key); }

bool pipeline::cache_manager_remove(const std::string& key)
{
    vyro::util::writer_lock_guard guard(*this);
    return _cache_manager_remove(key);
}

// ---- the download folder -----------------------------------------------------

void pipeline::_forget_depot_files(const Depot_DownloadContext& context)
{
    // A depot of the same mac still on its way is served from that capsule
    // or resumes under those names: they stay until it is present too.
    for (const Depository* build : {&m_current, &m_next})
        for (const auto& depot : build->depots())
            if (depot.mac() == context.mac() && depot.state() >= updates::Depot_State_REQUESTED &&
                depot.state() < updates::Depot_State_PRESENT &&
                depot_key(build->build_id(), depot.name()) != depot_key(context)) {
                VYRO_LOG_DEBUG("pipeline", "The capsule of depot '%s' stays for depot '%s' of build '%s'\n",
                               context.depot_name().c_str(), depot.name().c_str(), build->build_id().c_str());
                // Nothing at all is removed then, since the transfer files carry names made from
                // the same mac.
                return;
            }
    // The verified capsule lies under the bare mac; the names of partial transfers are added
    // below, one for each address of the depot.
    std::vector<std::string> names = {context.mac()};
    // Stays empty for a depot of the current build: the old mac is that of the current build's
    // depot with the same name, which a delta for another build starts from.
    std::string old_mac;
    if (context.build_id() != m_current.build_id())
        if (const Depot* old = _find_depot(m_current.build_id(), context.depot_name()))
            old_mac = old->mac();
    Depot depot;
    depot.set_url(context.url());
    for (const auto& url : depot_urls(depot, old_mac))
        names.push_back(depot_download_job::transfer_file_name(url, context.mac()));
    // The names are copied into the task, which may run after this method has returned, and the
    // files are removed without the pipeline's lock.
    _in_background([names] {
        std::error_code ec;
        const auto folder = paths::open_download_folder(ec);
        if (!folder)
            return;
        // Many of these names never existed, because a depot seldom passes through all its forms;
        // a missing file gives false without an error and is not logged.
        for (const auto& name : names)
            if (!folder.remove(name, ec) && ec)
                VYRO_LOG_ERROR("pipeline", "Failed to remove '%s/%s': %s\n", folder.path().c_str(), name.c_str(),
                               ec.message().c_str());
    });
}

// A failure is logged here, with the folder check's own explanation if it gives one, and the
// returned folder is then empty: callers must test it.
vyro::kit::directory pipeline::_open_download_folder() const
{
    std::error_code ec;
    std::string problem;
    auto folder = paths::open_download_folder(ec, &problem);
    if (!folder)
        VYRO_LOG_ERROR("pipeline", "Cannot open the download folder: %s\n",
                       problem.empty() ? ec.message().c_str() : problem.c_str());
    return folder;
}

void pipeline::_remove_download_leftovers()
{
    // A chain at work owns files whose names no build lists ("<key>.capsule",
    // "<key>.staging"): while one runs, the leftovers wait for a later check.
    m_cache_chains.remove_if([](const std::weak_ptr<depot_chain>& chain) { return chain.expired(); });
    if (!m_depots_in_flight.empty() || !m_download_jobs.empty() || !m_cache_chains.empty()) {
        VYRO_LOG_DEBUG("pipeline", "Depots are being fetched: the download folder is tidied at a later check\n");
        return;
    }
    const auto folder = _open_download_folder();
    if (!folder)
        return;
    std::error_code ec;
    // What a depot of either build that is not present yet may resume from:
    // its partial transfers in every form, and its verified capsule.
    std::set<std::string> keep;
    for (const Depository* build : {&m_current, &m_next}) {
        for (const auto& depot : build->depots()) {
            // A present depot has nothing to resume, and without a valid mac there is no file name
            // to keep.
            if (depot.state() == updates::Depot_State_PRESENT || !simple_cache_manager::is_valid_key(depot.mac()))
                continue;
            std::string old_mac;
            // Only a depot of the next build can have a delta against the current one. If the
            // current "base" has mac A and the next one mac B, B is kept along with the transfer
            // names for B's addresses, those derived from A included.
            if (build == &m_next)
                for (const auto& old : m_current.depots())
                    if (old.name() == depot.name() && simple_cache_manager::is_valid_key(old.mac()))
                        old_mac = old.mac();
            keep.insert(depot.mac());
            // Names are formed as in _forget_depot_files(); if the two differed, a transfer that
            // can still be resumed would be deleted here.
            for (const auto& url : depot_urls(depot, old_mac))
                keep.insert(depot_download_job::transfer_file_name(url, depot.mac()));
        }
    }
    // Whatever is not in `keep` goes, so a new kind of file in this folder has to be added there
    // first or it is lost at the next tidying.
    for (const auto& name : folder.list(ec)) {
        if (keep.count(name) != 0)
            continue;
        VYRO_LOG_INFO("pipeline", "Removing '%s' of an earlier run from the download folder\n", name.c_str());
        // Separate from `ec`, which holds the listing's own result until it is checked after the
        // loop.
        std::error_code remove_ec;
        if (!folder.remove_all(name, remove_ec) && remove_ec)
            VYRO_LOG_ERROR("pipeline", "Failed to remove '%s/%s': %s\n", folder.path().c_str(), name.c_str(),
                           remove_ec.message().c_str());
    }
    if (ec)
        VYRO_LOG_ERROR("pipeline", "Cannot list the download folder: %s\n", ec.message().c_str());
}

}  // namespace vyro::pipeline
