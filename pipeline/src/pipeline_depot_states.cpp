// Depot states and readiness: the one state change every depot goes
// through, the lookup of a depot, promotion to PRESENT in dependency order,
// and the readiness of the next build.

#include "build_details.hpp"
#include "depot_context.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/protocol/depository_rules.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;
using S = updates::Status;

namespace {

// A depot on its way: a later run loads it as requested and fetches it
// again, so a save of it need not outlast a crash. VERIFIED is not: its
// files are published.
bool is_in_flight(updates::Depot_State state)
{
    // PRESENT, ABSENT, LOCKED and INVALID give false just as VERIFIED does, so _set_depot_state
    // passes true to the save of the next build for these four states alone.
    return state == updates::Depot_State_REQUESTED || state == updates::Depot_State_DOWNLOADING ||
           state == updates::Depot_State_DOWNLOADED || state == updates::Depot_State_VERIFYING;
}

}  // namespace

// The current build is compared first and so wins when both builds carry the same id. The result
// points at a member and takes no lock, so the caller must already hold one.
pipeline::Depository* pipeline::_find_depository(const std::string& build_id)
{
    if (m_current.build_id() == build_id)
        return &m_current;
    if (m_next.build_id() == build_id)
        return &m_next;
    return nullptr;
}

// Points into the build's own depot list, so a state set through it changes the build itself. The
// pointer must not be kept past the lock, or past an assignment to m_next or m_current.
pipeline::Depot* pipeline::_find_depot(const std::string& build_id, const std::string& name)
{
    Depository* build = _find_depository(build_id);
    return build == nullptr ? nullptr : build_details::find_depot(*build, name);
}

// Hands out a copy, since a pointer into the list could see changes once the reader lock is
// released. An unknown build or name gives nullopt.
std::optional<pipeline::Depot> pipeline::find_depot(const std::string& build_id, const std::string& name) const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    if (const Depot* depot = const_cast<pipeline*>(this)->_find_depot(build_id, name))
        return *depot;
    return std::nullopt;
}

// Expects the writer lock from the caller. The order matters: the state is set, then the mount
// runs, then the info and the save read the depot, and the callback comes last, so a listener
// hears of a change after its save was called.
void pipeline::_set_depot_state(const std::string& build_id, Depot* depot, const Depot_State& state)
{
    if (depot == nullptr)
        return;
    VYRO_LOG_DEV("pipeline", "Setting %s to state %d.\n", depot->name().c_str(), static_cast<int>(state));
    depot->set_state(state);
    if (state == updates::Depot_State_PRESENT) {
        _mount_depot(*depot);
        Depot_DownloadContext present;
        present.set_build_id(build_id);
        present.set_depot_name(depot->name());
        present.set_url(depot->url());
        present.set_mac(depot->mac());
        _forget_depot_files(present);
    }
    // Made after the mount, so it describes the depot as _mount_depot leaves it.
    const Depot_Info info = updates::make_depot_info(*depot, build_id);
    if (build_id == m_current.build_id())
        _save_current_depository();
    else if (build_id == m_next.build_id())
        _save_next_depository(is_in_flight(state));
    _on_depot_change(info);
}

void pipeline::set_depot_state(const std::string& build_id, const std::string& name, const Depot_State& state)
{
    vyro::util::writer_lock_guard guard(*this);
    _set_depot_state(build_id, _find_depot(build_id, name), state);
}

void pipeline::update_depot_state(const Depot_DownloadContext& context, Depot_State state)
{
    vyro::util::writer_lock_guard guard(*this);
    // A job that reports late, during shutdown, changes, saves and announces nothing.
    if (m_shutting_down)
        return;
    _set_depot_state(context.build_id(), _find_depot(context.build_id(), context.depot_name()), state);
}

void pipeline::_on_depot_change(Depot_Info info)
{
    if (m_depot_callback)
        m_depot_callback(info);
}

void pipeline::update_depot_to_present(Depot_DownloadContext context)
{
    vyro::util::writer_lock_guard guard(*this);
    _update_depot_to_present(context);
}

void pipeline::_update_depot_to_present(const Depot_DownloadContext& context)
{
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    if (depot == nullptr) {
        VYRO_LOG_WARNING("pipeline",
                         "Unpacked depot '%s' for build id '%s', but it has disappeared from the list of known "
                         "depots!\n",
                         context.depot_name().c_str(), context.build_id().c_str());
        return;
    }
    // A success ends both rows of failures, so later trouble with this depot is counted from one
    // again.
    m_processing_failures.erase(depot_key(context));
    m_signature_rejections.erase(context.depot_name());
    // The result of the unpacking goes into the depot before the state change, because
    // _set_depot_state saves and announces the depot as it stands.
    updates::apply_unpacked(context, *depot);
    VYRO_LOG_DEV("pipeline", "Setting %s to state VERIFIED.\n", depot->name().c_str());
    _set_depot_state(context.build_id(), depot, updates::Depot_State_VERIFIED);

    Depository* build = _find_depository(context.build_id());
    if (build == nullptr)
        return;
    // Each promotion starts the scan over, since it may free a depot earlier in the list. With A
    // depending on B, listed A, B and both VERIFIED, the first pass skips A and promotes B, the
    // second promotes A, and the third finds nothing and ends the loop.
    bool promoted = true;
    while (promoted) {
        promoted = false;
        for (auto& candidate : *build->mutable_depots()) {
            if (candidate.state() != updates::Depot_State_VERIFIED)
                continue;
            VYRO_LOG_DEV("pipeline", " Are all dependencies for %s satisfied?\n", candidate.name().c_str());
            bool ready = true;
            for (const auto& name : candidate.depends_on()) {
                const Depot* dependency = _find_depot(context.build_id(), name);
                // A dependency the build does not list can never arrive: it
                // does not hold the depot back.
                if (dependency != nullptr && dependency->state() != updates::Depot_State_PRESENT) {
                    VYRO_LOG_DEV("pipeline", "  Depot %s is not present yet...\n", name.c_str());
                    ready = false;
                }
            }
            if (!ready) {
                VYRO_LOG_DEV("pipeline", " NO. waiting for other depots to arrive...\n");
                continue;
            }
            VYRO_LOG_DEV("pipeline", " YES. -> Announcing arrival of depot %s\n", candidate.name().c_str());
            _set_depot_state(context.build_id(), &candidate, updates::Depot_State_PRESENT);
            if (context.build_id() == m_next.build_id())
                _check_for_updates_ready();
            promoted = true;
            break;
        }
    }
    // Depots that wait for each other (or for themselves) never arrive: once
    // nothing else of the next build is on its way, that is reported.
    if (context.build_id() == m_next.build_id()) {
        // A promotion above may already have moved the status to UPDATE_READY, and then there is
        // no wait to report.
        const auto state = m_status.state();
        if (state != S::UPDATE_AVAILABLE && state != S::UPDATE_DOWNLOADING && state != S::UPDATE_UNPACKING)
            return;
        std::string waiting;
        for (const auto& candidate : build->depots()) {
            const auto s = candidate.state();
            if (s == updates::Depot_State_REQUESTED || s == updates::Depot_State_DOWNLOADING ||
                s == updates::Depot_State_DOWNLOADED || s == updates::Depot_State_VERIFYING)
                return;
            // Joined for the message: waiting depots a and b give "a, b".
            if (s == updates::Depot_State_VERIFIED)
                waiting += (waiting.empty() ? "" : ", ") + candidate.name();
        }
        if (!waiting.empty())
            _set_error(error_depot_dependencies, "Depots wait for each other: " + waiting);
    }
}

void pipeline::check_for_updates_ready()
{
    vyro::util::writer_lock_guard guard(*this);
    _check_for_updates_ready();
}

void pipeline::_check_for_updates_ready()
{
    // Only an update that is under way can become ready, so a repeated call after UPDATE_READY
    // does nothing and one made in an error state does not hide the error.
    const auto state = m_status.state();
    if (state != S::UPDATE_AVAILABLE && state != S::UPDATE_DOWNLOADING && state != S::UPDATE_UNPACKING)
        return;
    if (m_next.build_id().empty() || m_next.build_id() == m_current.build_id() || !is_complete(m_next))
        return;
    // The save is called ahead of the status change, so the list is handed over for writing before
    // READY is announced.
    _save_next_depository();
    // Pruning walks the cache folder: not under the lock.
    if (m_cache)
        _in_background([cache = m_cache.get()] { cache->prune(); });
    _set_status(S::UPDATE_READY, "");
}

void pipeline::_initial_check_for_updates_ready()
{
    // Read into a local first: m_next is replaced only after the checks below pass, so a stored
    // build that is empty, already current or unfinished leaves it untouched.
    Depository next = load_depository(paths::storage_file(paths::next_file_name));
    if (next.build_id().empty()) {
        VYRO_LOG_INFO("pipeline", "UpdateReady?: no, NEXT does not contain a build id.\n");
        return;
    }
    if (next.build_id() == m_current.build_id()) {
        VYRO_LOG_INFO("pipeline", "UpdateReady?: no, NEXT and CURRENT are the same build id.\n");
        return;
    }
    // VERIFIED counts as unfinished here, because such a depot still waits for its promotion to
    // PRESENT.
    for (const auto& depot : next.depots())
        if (depot.state() != updates::Depot_State_ABSENT && depot.state() != updates::Depot_State_LOCKED &&
            depot.state() != updates::Depot_State_PRESENT) {
            VYRO_LOG_INFO("pipeline", "UpdateReady?: no, depot '%s' has not finished downloading...\n",
                          depot.name().c_str());
            return;
        }
    m_next = next;
    _set_status(S::UPDATE_READY, "");
}

}  // namespace vyro::pipeline
