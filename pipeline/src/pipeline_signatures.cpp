// Depot signatures: whether they are checked, the key of a build, the
// fetch of a staged depot's signature document, and what its verdict does.

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <vector>

#include "depot_context.hpp"
#include "vyro/protocol/depository_rules.hpp"
#include "staged_depot.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/downloader/downloader.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/kit/url_form.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;

namespace {

// A depot whose signatures are all rejected this often in a row is reported.
constexpr int max_signature_rejections = 3;
// A signature document that cannot be fetched this often in a row is given up.
constexpr int max_signature_fetches = 5;

}  // namespace

// Takes no lock of its own although the first call writes m_signature_check_enabled, so the caller
// must hold the pipeline's writer lock. The disk is looked at only while that member holds no
// answer; a marker file created or deleted afterwards does not change an answer already kept.
bool pipeline::_is_depot_signature_check_enabled()
{
    if (!m_signature_check_enabled) {
        boost::system::error_code ec;
        m_signature_check_enabled = boost::filesystem::exists(vyro::kit::system_path(s_signature_check_file), ec);
    }
    return *m_signature_check_enabled;
}

bool pipeline::is_depot_signature_check_enabled()
{
    // A writer lock even for a query, because the call below may store the answer it finds.
    vyro::util::writer_lock_guard guard(*this);
    return _is_depot_signature_check_enabled();
}

void pipeline::set_signature_keys_for_testing(const std::string& current_pem, const std::string& next_pem)
{
    vyro::util::writer_lock_guard guard(*this);
    // The first key stands in for the current build's and the second for the next build's;
    // _signature_key reads them each time it is called, so jobs already made keep the key they
    // were given.
    m_signature_keys_for_testing = std::make_pair(current_pem, next_pem);
}

// The key follows the role a build has at the moment of the call: a build asked about as the next
// one gets the current key once promote_build has moved it. The current build is compared first,
// so it wins if both ids are equal. An id that is neither gives an empty key.
std::string pipeline::_signature_key(const std::string& build_id) const
{
    if (build_id == m_current.build_id())
        return m_signature_keys_for_testing ? m_signature_keys_for_testing->first
                                            : vyro::configuration::servers::current_public_key();
    if (build_id == m_next.build_id())
        return m_signature_keys_for_testing ? m_signature_keys_for_testing->second
                                            : vyro::configuration::servers::next_public_key();
    return {};
}

// Makes the job, lists it and starts it; its result comes back through apply_signature_outcome,
// which may call this again with the same staged depot. `address` is an index into the forms of
// the signature's URL. The caller holds the writer lock.
void pipeline::_download_signature(const Depot_DownloadContext& context, std::shared_ptr<staged_depot> staged,
                                   std::shared_ptr<vyro::downloader::download_job> depot_job, std::size_t address)
{
    if (m_shutting_down)
        return;
    // The key is chosen here, for each request anew. A depot listed in m_no_cache_depots gets a
    // null cache.
    auto job = pipeline_download_job::make_job<signature_download_job>(
        *this, context, std::move(staged), std::move(depot_job), _signature_key(context.build_id()),
        m_no_cache_depots.count(context.depot_name()) == 0 ? m_cache.get() : nullptr);
    const std::vector<std::string> addresses = vyro::kit::url_form_addresses(context.url(), ".sig");
    // An index past the end falls back to the last form: with two addresses, 5 becomes 1. This
    // relies on the list having at least one entry.
    address = std::min(address, addresses.size() - 1);
    job->set_url(addresses[address]);
    // The second argument tells whether another form is left to try: with two addresses it is true
    // for index 0 and false for index 1.
    job->set_form_address(address, address + 1 < addresses.size());
    job->set_subject("signature of depot '" + context.depot_name() + "'");
    VYRO_LOG_INFO("pipeline", "Asking for the signature of depot '%s' at %s%s\n", context.depot_name().c_str(),
                  vyro::kit::printable_url(addresses[address]).c_str(),
                  address > 0                      ? " (its suffix ending the query)"
                  : address + 1 < addresses.size() ? " (its suffix on the path)"
                                                   : "");
    // Listed before the transfer starts, so the job is already among the pipeline's own when its
    // outcome arrives.
    m_document_jobs.push_back(job);
    // Into memory, through the job's own sink, which judges the first bytes.
    vyro::downloader::downloader::instance().download_to_file(job);
}

// Turns one verdict into the depot's next step: published, asked for again, fetched again or given
// up. Two counters keyed by depot name bound the repeats, m_signature_retries for failed fetches
// and m_signature_rejections for rejected signatures. The lock is held throughout, so the helpers
// called here must not take it themselves.
void pipeline::apply_signature_outcome(signature_verdict verdict, const std::string& why,
                                       const Depot_DownloadContext& context, std::shared_ptr<staged_depot> staged,
                                       const std::shared_ptr<vyro::downloader::download_job>& depot_job,
                                       std::size_t next_address)
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    // Null when the build no longer lists the depot; the steps below that use it check for that.
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    // Ends the depot's download. The paths that ask for the signature again skip it, since the
    // depot is still under way there.
    auto finished = [&] {
        _depot_landed(context);
        if (depot_job)
            _download_jobs_remove(depot_job);
    };
    // Puts the depot back to REQUESTED, if it still exists, and then sets the error.
    auto give_up = [&](int code, const std::string& text) {
        finished();
        if (depot != nullptr)
            _set_depot_state(context.build_id(), depot, updates::Depot_State_REQUESTED);
        _set_error(code, text);
    };
    switch (verdict) {
    case signature_verdict::published:
        m_signature_retries.erase(context.depot_name());
        _keep_finished_transfer(depot_job);
        finished();
        _update_depot_to_present(context);
        return;
    case signature_verdict::address_refused:
        // Not a failed fetch: the document is asked for where such a
        // service keeps it. An answer that was no document was named by the
        // job's own line (`why` empty).
        if (!why.empty())
            VYRO_LOG_WARNING("pipeline",
                             "The signature of depot '%s' was refused at %s: asking for it with its suffix "
                             "ending the query\n",
                             context.depot_name().c_str(), why.c_str());
        // m_signature_retries is left as it is, so moving on to the next address does not use up
        // one of the fetch attempts.
        _download_signature(context, std::move(staged), depot_job, next_address);
        return;
    case signature_verdict::not_fetched: {
        // A depot without an entry starts from 0: failures 1 to 4 ask again and the fifth gives
        // up.
        const int failures = ++m_signature_retries[context.depot_name()];
        if (failures >= max_signature_fetches) {
            VYRO_LOG_WARNING("pipeline", "Failed to download the signature file - '%s', maximum retry reached\n",
                             context.depot_name().c_str());
            // Cleared so that a later download of this depot starts with its full number of
            // attempts.
            m_signature_retries.erase(context.depot_name());
            give_up(error_depot_signature_unavailable,
                    "Failed to download the signature of depot '" + context.depot_name() + "'");
            return;
        }
        _download_signature(context, std::move(staged), depot_job);
        return;
    }
    // Given up at the first such verdict, with neither the document nor the depot fetched again.
    case signature_verdict::unusable:
        m_signature_retries.erase(context.depot_name());
        give_up(error_depot_signature_rejected,
                "Cannot verify the signature of depot '" + context.depot_name() + "': " + why);
        return;
    case signature_verdict::publish_failed:
        m_signature_retries.erase(context.depot_name());
        finished();
        _fail_depot(context, error_depot_processing, "Failed to process depot '" + context.depot_name() + "': " + why);
        return;
    case signature_verdict::rejected:
        break;
    }
    // No signature verified: the capsule is trusted neither here nor in the
    // cache; it is fetched again uncompressed, a few times at most.
    m_signature_retries.erase(context.depot_name());
    // Removed before the new download is started, so that the rejected capsule is no longer in the
    // cache by then.
    _cache_manager_remove(context.mac());
    const int rejections = ++m_signature_rejections[context.depot_name()];
    // Rejections 1 and 2 fetch the depot again and the third gives up. Without a depot there is
    // nothing to build a new download from, so that ends at once too.
    if (rejections >= max_signature_rejections || depot == nullptr) {
        m_signature_rejections.erase(context.depot_name());
        give_up(error_depot_signature_rejected,
                "Cannot verify the signature of depot '" + context.depot_name() + "': no signature verified");
        return;
    }
    // The old transfer leaves the list before its replacement is started.
    if (depot_job)
        _download_jobs_remove(depot_job);
    _download_depot_async(updates::make_download_context(context.build_id(), *depot));
}

}  // namespace vyro::pipeline
