// The depot flow of the pipeline: depot states and readiness, requests and
// their serving from the cache or by transfers, the job list, finished-depot
// processing, progress and signatures.

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cmath>
#include <fstream>
#include <system_error>

#include "vyro/paths/paths.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/downloader/downloader.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/dispatch.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/rw_lockable.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace fs = boost::filesystem;
namespace updates = vyro::protocol::updates;
using S = updates::Status;

namespace {

const char* const download_folder_name = "downloads";
// A depot whose signatures are all rejected this often in a row is reported.
constexpr int max_signature_rejections = 3;
// A plain capsule that fails processing this often in a row is reported.
constexpr int max_processing_failures = 2;

// Ready means every wanted depot is there.
bool complete(const updates::Depository& build)
{
    // ABSENT and LOCKED depots are not wanted and do not count. VERIFIED does hold the build back,
    // since it still waits for its dependencies, and a build without depots is complete.
    for (const auto& depot : build.depots())
        if (depot.state() != updates::Depot_State_ABSENT && depot.state() != updates::Depot_State_LOCKED &&
            depot.state() != updates::Depot_State_PRESENT)
            return false;
    return true;
}

updates::Depot_DownloadContext make_context(const std::string& build_id, const updates::Depot& depot)
{
    // Carries what a transfer and the unpacking need from the build's list. Local folder, files
    // and temp file path stay unset, so a context made for a second attempt brings nothing over
    // from the first.
    updates::Depot_DownloadContext context;
    context.set_build_id(build_id);
    context.set_depot_name(depot.name());
    context.set_cipher_suite(depot.cipher_suite());
    context.set_key(depot.key());
    context.set_iv(depot.iv());
    context.set_mac(depot.mac());
    context.set_url(depot.url());
    context.set_size(depot.size());
    return context;
}

std::string failure_key(const updates::Depot_DownloadContext& context)
{
    // The build id is part of the key, so failures of a depot in the current build do not count
    // against the same name in the next one: "7/core" and "8/core" are separate rows.
    return context.build_id() + "/" + context.depot_name();
}

// Copies `content` into a new file of the download folder; its path, or
// empty when it cannot be written.
fs::path copy_to_download_folder(std::istream& content)
{
    const fs::path folder = pipeline::download_folder();
    if (folder.empty())
        return {};
    std::error_code ec;
    auto dir = vyro::kit::directory::open(folder.string(), ec);
    if (ec)
        return {};
    std::string name;
    vyro::kit::unique_fd fd;
    // The random name may be taken, so up to 16 names are tried and the first descriptor ends the
    // loop. Success is judged by the descriptor, and mode 0600 keeps the copy to its owner.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        name = fs::unique_path("%%%%-%%%%-%%%%-%%%%").string();
        fd = dir.create_file(name, 0600, ec);
    }
    if (!fd)
        return {};
    char buffer[65536];
    // The last short read ends the stream but still reports its bytes through gcount, so they are
    // written before the loop stops. A content of 100000 bytes comes as 65536 and then 34464.
    while (content) {
        content.read(buffer, sizeof buffer);
        const std::streamsize got = content.gcount();
        // A write may take fewer bytes than offered, so it goes on from where it stopped. One
        // interrupted by a signal is repeated, and any other failure removes the partial file.
        for (std::streamsize done = 0; done < got;) {
            const ssize_t wrote = ::write(fd.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                dir.remove(name, ec);
                return {};
            }
            done += wrote;
        }
    }
    // Reaching the end is the normal way out of the loop, so only bad() marks a read error. The
    // sync comes before the path is handed out, so a failure to store the data is noticed here.
    if (content.bad() || ::fsync(fd.get()) != 0) {
        dir.remove(name, ec);
        return {};
    }
    return folder / name;
}

void remove_file(const fs::path& path)
{
    // Removal is best effort: an empty path is skipped and an error, such as a file already gone,
    // is dropped, so callers may ask for the same file twice.
    boost::system::error_code ec;
    if (!path.empty())
        fs::remove(path, ec);
}

}  // namespace

// ---- the private download folder ---------------------------------------------

fs::path pipeline::download_folder(bool empty_first)
{
    // Examined afresh at each call, so a folder that was removed or replaced in the meantime is
    // made again before a job or a cache copy uses it. An empty path tells the caller that there
    // is none.
    const fs::path storage = vyro::configuration::paths::updater_storage_directory();
    std::error_code ec;
    auto dir = vyro::kit::directory::open(storage.string(), ec);
    if (ec) {
        VYRO_LOG_ERROR("pipeline", "Cannot open storage folder '%s': %s\n", storage.string().c_str(),
                       ec.message().c_str());
        return {};
    }
    // The mask covers the group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is
    // 050 and does not.
    const auto info = dir.info(download_folder_name, ec);
    // Only a folder of our own that no one else can write is used; anything
    // else at the name (another user's folder, a link, a file) is removed.
    const bool usable =
        info.kind == vyro::kit::entry_info::kind_t::folder && info.owner == ::geteuid() && (info.mode & 077) == 0;
    // With empty_first even a usable folder is removed, which clears what earlier transfers left
    // in it. A missing entry needs no removal.
    if (empty_first || (info.kind != vyro::kit::entry_info::kind_t::missing && !usable))
        dir.remove_all(download_folder_name, ec);
    dir.create_folder(download_folder_name, 0700, ec);
    if (ec) {
        VYRO_LOG_ERROR("pipeline", "Cannot create download folder in '%s': %s\n", storage.string().c_str(),
                       ec.message().c_str());
        return {};
    }
    return storage / download_folder_name;
}

// ---- states ------------------------------------------------------------------

pipeline::Depository* pipeline::_find_depository(const std::string& build_id)
{
    // Comparing the current build first decides the case of equal ids. _set_depot_state tests in
    // the same order, so the build that is changed is also the one that is saved.
    if (m_current.build_id() == build_id)
        return &m_current;
    if (m_next.build_id() == build_id)
        return &m_next;
    return nullptr;
}

// The build is searched in list order and the first match is returned, so of two depots with the
// same name only the earlier is reachable here. The pointer leads into the live list and needs the
// caller's lock.
pipeline::Depot* pipeline::_find_depot(const std::string& build_id, const std::string& name)
{
    Depository* build = _find_depository(build_id);
    if (build == nullptr)
        return nullptr;
    for (auto& depot : *build->mutable_depots())
        if (depot.name() == name)
            return &depot;
    return nullptr;
}

std::optional<pipeline::Depot> pipeline::find_depot(const std::string& build_id, const std::string& name) const
{
    // The guard takes a non-const object, hence the cast. Nothing is modified under it: the depot
    // found is copied out while the lock is still held.
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    if (const Depot* depot = const_cast<pipeline*>(this)->_find_depot(build_id, name))
        return *depot;
    return std::nullopt;
}

// The only way a depot's state changes in this code, so that each change is also saved and
// announced. It takes no lock, and the callback runs while the caller's lock is held.
void pipeline::_set_depot_state(const std::string& build_id, Depot* depot, const Depot_State& state)
{
    if (depot == nullptr)
        return;
    VYRO_LOG_DEV("pipeline", "Setting %s to state %d.\n", depot->name().c_str(), static_cast<int>(state));
    depot->set_state(state);
    // The mount precedes the info, which reads the local folder and files from the depot
    // afterwards.
    if (state == updates::Depot_State_PRESENT)
        _mount_depot(*depot);
    Depot_Info info;
    info.set_name(depot->name());
    info.set_state(state);
    info.set_local_folder(depot->local_folder());
    info.set_build_id(build_id);
    *info.mutable_files() = depot->files();
    // A build that is neither current nor next is not saved, though the callback still runs.
    if (build_id == m_current.build_id())
        _save_current_depository();
    else if (build_id == m_next.build_id())
        _save_next_depository();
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
    // Checked under the lock, so a transfer that reports during shutdown no longer changes or
    // saves the builds.
    if (m_shutting_down)
        return;
    _set_depot_state(context.build_id(), _find_depot(context.build_id(), context.depot_name()), state);
}

void pipeline::_on_depot_change(Depot_Info info)
{
    // The callback is optional; without one, changes are only saved.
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
    // The build may have been replaced while the depot was transferred or unpacked, so the lookup
    // can fail. Nothing is changed then.
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    if (depot == nullptr) {
        VYRO_LOG_WARNING("pipeline",
                         "Unpacked depot '%s' for build id '%s', but it has disappeared from the list of known "
                         "depots!\n",
                         context.depot_name().c_str(), context.build_id().c_str());
        return;
    }
    // Both counters mean "in a row", so a success clears them.
    m_processing_failures.erase(failure_key(context));
    m_signature_rejections.erase(context.depot_name());
    // Folder and files are stored before the VERIFIED state is set, as that call saves the depot
    // and copies both into the announcement.
    depot->set_local_folder(context.local_folder());
    *depot->mutable_files() = context.files();
    VYRO_LOG_DEV("pipeline", "Setting %s to state VERIFIED.\n", depot->name().c_str());
    _set_depot_state(context.build_id(), depot, updates::Depot_State_VERIFIED);

    Depository* build = _find_depository(context.build_id());
    if (build == nullptr)
        return;
    // Repeats until a full scan promotes nothing. If C needs B, B needs A, and all are VERIFIED in
    // the order C, B, A, four scans run: they promote A, then B, then C, and the last one ends the
    // loop. Each promotion takes one depot out of VERIFIED, so the loop is bounded.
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
            // PRESENT is set before the readiness check, which counts this depot among the
            // finished ones.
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
        // If the last promotion made the build ready, or an error is already shown, the status is
        // none of these three and the search for circular waits is skipped.
        const auto state = m_status.state();
        if (state != S::UPDATE_AVAILABLE && state != S::UPDATE_DOWNLOADING && state != S::UPDATE_UNPACKING)
            return;
        std::string waiting;
        for (const auto& candidate : build->depots()) {
            // One depot still on its way may yet free the others, so nothing is reported until
            // none is left in these states. The next arrival runs this check again.
            const auto s = candidate.state();
            if (s == updates::Depot_State_REQUESTED || s == updates::Depot_State_DOWNLOADING ||
                s == updates::Depot_State_DOWNLOADED || s == updates::Depot_State_VERIFYING)
                return;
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
    // Limits the step to an update under way: a finished one is not announced twice and an error
    // state is not overwritten.
    const auto state = m_status.state();
    if (state != S::UPDATE_AVAILABLE && state != S::UPDATE_DOWNLOADING && state != S::UPDATE_UNPACKING)
        return;
    // An empty id means there is no next build, and an id equal to the current one means there is
    // nothing to update to.
    if (m_next.build_id().empty() || m_next.build_id() == m_current.build_id() || !complete(m_next))
        return;
    // Saving comes first and the status last, so READY is announced only after the save and the
    // pruning have been called.
    _save_next_depository();
    if (m_cache)
        m_cache->prune();
    _set_status(S::UPDATE_READY, "");
}

void pipeline::_initial_check_for_updates_ready()
{
    // Works on the stored list and not on m_next, which is assigned only when all checks pass. It
    // takes no lock of its own.
    Depository next = load_depository(vyro::configuration::paths::pipeline_update_next_file());
    if (next.build_id().empty()) {
        VYRO_LOG_INFO("pipeline", "UpdateReady?: no, NEXT does not contain a build id.\n");
        return;
    }
    if (next.build_id() == m_current.build_id()) {
        VYRO_LOG_INFO("pipeline", "UpdateReady?: no, NEXT and CURRENT are the same build id.\n");
        return;
    }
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

// ---- requests ----------------------------------------------------------------

void pipeline::_download_next_async()
{
    // Carries the selection of the current build over to the next one: what is PRESENT or
    // REQUESTED there is wanted again. An optional depot that is ABSENT in the current build is
    // not requested by this step.
    VYRO_LOG_INFO("pipeline", "Propagating depot state to next...\n");
    for (const auto& depot : m_current.depots()) {
        if (depot.state() != updates::Depot_State_REQUESTED && depot.state() != updates::Depot_State_PRESENT)
            continue;
        VYRO_LOG_INFO("pipeline", "  Setting %s to REQUESTED.\n", depot.name().c_str());
        Depot* next = _find_depot(m_next.build_id(), depot.name());
        // Only an ABSENT depot is requested. One that is LOCKED stays locked, and one that is
        // already further along is not started a second time.
        if (next != nullptr && next->state() == updates::Depot_State_ABSENT)
            _set_depot_state(m_next.build_id(), next, updates::Depot_State_REQUESTED);
        else
            VYRO_LOG_INFO("pipeline", "    next depot not set to requested: %s\n",
                          next != nullptr ? "not absent" : "not found");
    }
    // Runs after the whole selection is marked, so dependencies are worked out once for all of it.
    _process_depository_requests(&m_next);
    _save_next_depository();
}

void pipeline::_process_depository_requests(Depository* build)
{
    if (build == nullptr) {
        VYRO_LOG_ERROR("pipeline", "No depository given!\n");
        return;
    }
    if (m_shutting_down)
        return;
    const std::string build_id = build->build_id();
    // Required depots join the requested ones before the dependency pass, so that their own
    // dependencies are found too.
    for (auto& depot : *build->mutable_depots())
        if (depot.required() && depot.state() == updates::Depot_State_ABSENT) {
            VYRO_LOG_INFO("pipeline", "Setting depot %s to requested, since it is required.\n", depot.name().c_str());
            _set_depot_state(build_id, &depot, updates::Depot_State_REQUESTED);
        }
    // Spreads requests along the dependencies until a pass adds none. Listed C, B, A with A
    // needing B and B needing C, and only A requested, pass one requests B, pass two requests C,
    // and pass three ends it. Only ABSENT depots are changed, so circular dependencies end as
    // well.
    bool requested = true;
    while (requested) {
        requested = false;
        VYRO_LOG_INFO("pipeline", "Checking all dependencies...\n");
        for (int i = 0; i < build->depots_size(); ++i) {
            Depot& depot = *build->mutable_depots(i);
            if (depot.state() != updates::Depot_State_REQUESTED)
                continue;
            VYRO_LOG_INFO("pipeline", " checking depot %s...\n", depot.name().c_str());
            for (const auto& name : depot.depends_on()) {
                VYRO_LOG_INFO("pipeline", "   depends on %s\n", name.c_str());
                Depot* dependency = _find_depot(build_id, name);
                if (dependency == nullptr) {
                    // An unlisted dependency is logged and passed over; the depot that names it is
                    // still fetched.
                    VYRO_LOG_ERROR("pipeline", "  CANNOT FIND depot %s!\n", name.c_str());
                } else if (dependency->state() == updates::Depot_State_ABSENT) {
                    VYRO_LOG_INFO("pipeline", "  -> requesting %s\n", name.c_str());
                    _set_depot_state(build_id, dependency, updates::Depot_State_REQUESTED);
                    requested = true;
                }
            }
        }
    }
    VYRO_LOG_INFO("pipeline", "Done checking dependencies...\n");

    // Gates the update status below: fetching a depot for the running build must not make it look
    // as if an update were being downloaded.
    const bool is_next = build_id != m_current.build_id();
    bool download_started = false;
    for (int i = 0; i < build->depots_size(); ++i) {
        Depot& depot = *build->mutable_depots(i);
        if (depot.state() != updates::Depot_State_REQUESTED)
            continue;
        Depot_DownloadContext context = make_context(build_id, depot);
        // True means the depot needs no transfer, either because it was unpacked from the cache or
        // because its copy now waits for a signature. While it is false, each failure below falls
        // through to a download.
        bool served = false;
        if (auto stream = m_cache->find(depot.mac())) {
            VYRO_LOG_INFO("pipeline", "We have a valid cache entry for %s\n", depot.name().c_str());
            const fs::path copy = copy_to_download_folder(*stream);
            // The entry is closed before anything further, as the handler below may remove it from
            // the cache.
            stream.reset();
            try {
                if (copy.empty())
                    throw std::runtime_error("cannot copy the cache entry");
                // The copy is what gets unpacked: check it, not the entry.
                if (vyro::util::depot_verifier_rsa::calc_digest(copy) !=
                    vyro::util::string_helper::decode_hex(depot.mac()))
                    throw capsule_exception("cache copy does not match its mac");
                if (_is_depot_signature_check_enabled()) {
                    // Set before the signature is requested: from here the copy belongs to that
                    // request, and the general handler below must not delete it. The null job
                    // tells handle_signature that it has to remove the file itself.
                    served = true;
                    context.set_downloaded_temp_file_path(copy.string());
                    _set_depot_state(build_id, &depot, updates::Depot_State_VERIFYING);
                    _download_signature(context, nullptr);
                } else {
                    // The unpacking fills in folder and files, so it gets its own context. If it
                    // throws, the original is still clean for the download that follows.
                    Depot_DownloadContext unpacked = context;
                    depot_download_job::process_depot_capsule(unpacked, copy);
                    served = true;
                    remove_file(copy);
                    _update_depot_to_present(unpacked);
                }
            } catch (const capsule_exception&) {
                // A capsule problem speaks against the cached content, so the entry goes. Other
                // errors, such as a copy that could not be written, leave the entry in place for a
                // later attempt.
                VYRO_LOG_INFO("pipeline", "Removing cache entry for %s since we had an issue.\n", depot.name().c_str());
                m_cache->remove(depot.mac());
                remove_file(copy);
                served = false;
            } catch (const std::exception& e) {
                VYRO_LOG_ERROR("pipeline", "Failed to use cache entry for %s (temp file was %s): %s\n",
                               depot.name().c_str(), copy.string().c_str(), e.what());
                if (!served)
                    remove_file(copy);
            }
            // Shown only while no transfer has started, so DOWNLOADING is not replaced by
            // UNPACKING. READY is excluded because unpacking this depot may have completed the
            // build.
            if (served && !download_started && is_next && m_status.state() != S::UPDATE_READY)
                _set_status(S::UPDATE_UNPACKING, "");
        }
        if (served)
            continue;
        VYRO_LOG_INFO("pipeline", "Starting download of %s...\n", depot.name().c_str());
        download_started = true;
        if (is_next)
            _set_status(S::UPDATE_DOWNLOADING, "");
        _set_depot_state(build_id, &depot, updates::Depot_State_DOWNLOADING);
        std::unique_ptr<cached_depository_type> source;
        // A difference can be applied only if the capsule of the current build's depot of the same
        // name is still cached. Without it, or when reading the cache fails, source stays null and
        // the whole depot is fetched.
        if (is_next && vyro::util::feature_decisions::is_xdelta_enabled()) {
            try {
                if (const Depot* old = _find_depot(m_current.build_id(), depot.name())) {
                    if (auto old_stream = m_cache->find(old->mac())) {
                        source = std::make_unique<cached_depository_type>();
                        source->stream = std::move(old_stream);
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
    // Reached with UPDATE_AVAILABLE when the loop neither served nor fetched a depot, for example
    // when an earlier run had finished them all. No job will report later in that case, so
    // readiness is checked here.
    if (m_status.state() == S::UPDATE_AVAILABLE && is_next && complete(*build)) {
        VYRO_LOG_INFO("pipeline", "The update has already been downloaded... the update is ready!\n");
        _check_for_updates_ready();
    }
}

pipeline::Depot_Info pipeline::download_depot(const std::string& name)
{
    vyro::util::writer_lock_guard guard(*this);
    return _download_depot(name);
}

pipeline::Depot_Info pipeline::_download_depot(const std::string& name)
{
    // Returned with no name or state filled in when the depot is unknown, invalid, locked or still
    // being verified, so the caller has to expect an empty answer.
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
        // The depot is requested and served at once; the repeated query only looks after depots
        // that remain or become REQUESTED. The flag keeps a second timer from being started beside
        // a pending one.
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
    // Looked up again to report the state after the requests were served: a depot found in the
    // cache can already be PRESENT, while a started transfer shows as DOWNLOADING.
    depot = _find_depot(m_current.build_id(), name);
    info.set_name(depot->name());
    info.set_state(depot->state());
    info.set_build_id(m_current.build_id());
    // Folder and files are given out for a PRESENT depot only; in other states they may be unset
    // or belong to an unfinished promotion.
    if (depot->state() == updates::Depot_State_PRESENT) {
        info.set_local_folder(depot->local_folder());
        *info.mutable_files() = depot->files();
    }
    return info;
}

void pipeline::_schedule_depot_query()
{
    if (m_shutting_down)
        return;
    // Flag and work count are set before the timer exists, so a callback that fires at once finds
    // both in place.
    m_depot_query_scheduled = true;
    m_async_work.increment();
    vyro::util::dp_async_after(boost::posix_time::seconds(m_depot_query_interval_seconds), [this] {
        {
            vyro::util::writer_lock_guard guard(*this);
            // The inner block ends before the work count drops, so the lock on this object is
            // released while the callback still counts as running. On shutdown the flag is cleared
            // and no new timer is set.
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
    // The query keeps itself going only while a depot of the current build is REQUESTED. When none
    // is, it clears the flag, and the next call of download_depot can start it again.
    bool any = false;
    for (const auto& depot : m_current.depots())
        any = any || depot.state() == updates::Depot_State_REQUESTED;
    if (!any) {
        m_depot_query_scheduled = false;
        return;
    }
    // Also retries depots that fail_depot or a rejected signature put back to REQUESTED.
    _process_depository_requests(&m_current);
    _save_current_depository();
    _schedule_depot_query();
}

// ---- transfers and the job list ----------------------------------------------

void pipeline::_start_depot_job(const std::shared_ptr<depot_download_job>& job)
{
    // Without a folder the job keeps whatever temp folder it has and is started all the same.
    const fs::path folder = download_folder();
    if (!folder.empty())
        job->set_temp_folder(folder);
    // Listed before the transfer starts, so that progress reports and the job's own removal find
    // it even if it finishes at once.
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
    // Only the xz form has an extension on its address. With the extension "x", the url "a/b"
    // becomes "a/b.x"; the other form uses the url as it is.
    if (form == compression::xz) {
        VYRO_LOG_DEBUG("pipeline", "Downloading LZMA-compressed depot '%s' of build_id '%s'...\n",
                       context.depot_name().c_str(), context.build_id().c_str());
        suffix = "." + m_compression_extension;
    } else {
        VYRO_LOG_DEBUG("pipeline", "Downloading depot '%s' of build_id '%s'...\n", context.depot_name().c_str(),
                       context.build_id().c_str());
    }
    job->set_url(context.url() + suffix);
    _start_depot_job(job);
}

void pipeline::download_compressed_depot_async(Depot_DownloadContext context, compression form)
{
    vyro::util::writer_lock_guard guard(*this);
    _download_compressed_depot_async(context, form);
}

void pipeline::_download_depot_async(const Depot_DownloadContext& context)
{
    // The plain form is what retries use: after a failed or rejected capsule, the second attempt
    // involves neither decompression nor a cached source.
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
    // The address must be built before source is moved into the job on the next line. The mac
    // names the old capsule the difference starts from: url "a/b" and old mac "12ef" give
    // "a/b.delta-12ef".
    const std::string url = source ? context.url() + ".delta-" + source->depot.mac() : context.url();
    job->set_cached_depository(std::move(source));
    job->set_context(context);
    job->set_url(url);
    job->set_expected_total(static_cast<std::int64_t>(context.size()));
    _start_depot_job(job);
}

void pipeline::_download_jobs_remove(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    // Matches the pointer itself, so a job that is no longer listed is simply not found.
    m_download_jobs.remove(job);
}

void pipeline::download_jobs_remove(const std::shared_ptr<vyro::downloader::download_job>& job)
{
    vyro::util::writer_lock_guard guard(*this);
    _download_jobs_remove(job);
}

void pipeline::fail_depot(const Depot_DownloadContext& context, int code, const std::string& message)
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    if (depot == nullptr)
        return;
    // REQUESTED is the resting state of a failed depot: if no retry follows below, a later pass
    // over the requests can still take it up.
    _set_depot_state(context.build_id(), depot, updates::Depot_State_REQUESTED);
    // With a limit of 2, the first failure gives 1 and starts one more transfer. The second gives
    // 2, clears the counter and sets the error.
    const int failures = ++m_processing_failures[failure_key(context)];
    if (failures < max_processing_failures) {
        // A fresh context, so the temp file and the unpacked parts of the failed attempt are not
        // carried into the next one.
        Depot_DownloadContext again = make_context(context.build_id(), *depot);
        _set_depot_state(context.build_id(), depot, updates::Depot_State_DOWNLOADING);
        _download_depot_async(again);
        return;
    }
    m_processing_failures.erase(failure_key(context));
    _set_error(code, message);
}

// ---- finished depots ---------------------------------------------------------

void pipeline::process_depot(fs::path path, Depot_DownloadContext& context)
{
    vyro::util::writer_lock_guard guard(*this);
    _process_depot(path, context);
}

void pipeline::_process_depot(const fs::path& path, Depot_DownloadContext& context)
{
    // The capsule is stored before it is unpacked, and the result of the add is ignored: a full or
    // failing cache only costs a later download. Depots named in m_no_cache_depots are left out.
    if (m_no_cache_depots.count(context.depot_name()) == 0) {
        std::ifstream in(path.string(), std::ios::binary);
        if (in)
            _cache_manager_add(context.mac(), in);
    }
    // Fills the local folder and files into context, which the next call copies to the depot. If
    // it throws, the depot keeps its state and the caller handles the failure.
    depot_download_job::process_depot_capsule(context, path);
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

// ---- progress ----------------------------------------------------------------

void pipeline::_set_progress(Status_ProgressType type, float percent, float rate, std::int64_t done, std::int64_t total)
{
    // Replaces the whole progress record and then publishes it. Both sizes are stored unsigned, so
    // done and total must not be negative.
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
    // Error code and countdown are set together and published once, so a listener does not see the
    // one without the other.
    m_status.set_error_code(error_code);
    m_status.set_retry_countdown(countdown);
    _on_status_change();
}

void pipeline::set_retry_countdown(int error_code, std::uint32_t countdown)
{
    vyro::util::writer_lock_guard guard(*this);
    _set_retry_countdown(error_code, countdown);
}

void pipeline::download_progress()
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    const auto now = std::chrono::system_clock::now();
    // Time since the previous call in seconds, taken from whole milliseconds: 250 ms gives 0.25.
    // It can be 0 for two calls close together, hence the tests for elapsed > 0 below.
    const float elapsed =
        static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last_progress_time).count()) /
        1000.0f;
    std::int64_t downloaded = 0, download_total = 0, unpacked = 0, unpack_total = 0;
    bool unfinished_flag = false, unpacking = false, retrying = false;
    std::uint32_t largest_countdown = 0;
    int retry_error = 0;
    for (const auto& entry : m_download_jobs) {
        // The list can hold other kinds of jobs; those have no depot progress and are skipped.
        auto* job = dynamic_cast<depot_download_job*>(entry.get());
        if (job == nullptr)
            continue;
        const auto type = job->get_progress_type();
        if (!job->is_download_complete())
            unfinished_flag = true;
        if (type == updates::Status_ProgressType_DOWNLOAD && !retrying) {
            std::int64_t n = 0, t = 0;
            job->get_download_now_and_total(n, t);
            downloaded += n;
            download_total += t;
        } else if (type == updates::Status_ProgressType_UNCOMPRESS && !retrying) {
            // The first unpacking job starts the sums afresh and zeroes the download base, so the
            // next download rate is not measured against an older total.
            if (!unpacking) {
                unpacking = true;
                unpack_total = 0;
                unpacked = 0;
                m_last_downloaded_total = 0;
            }
            std::int64_t n = 0, t = 0;
            job->get_compression_now_and_total(n, t);
            unpacked += n;
            unpack_total += t;
        }
        // One retrying job decides the whole report: unpacking sums are dropped and jobs after it
        // add no amounts. The longest wait is shown with its own error, so waits of 5 and 20
        // seconds report 20 and the error of the second job.
        const int error = job->get_retry_error_message();
        if (error != 0) {
            retrying = true;
            unpacking = false;
            unpacked = unpack_total = 0;
            m_last_downloaded_total = 0;
            const std::uint32_t countdown = job->get_retry_countdown();
            if (countdown > largest_countdown) {
                largest_countdown = countdown;
                retry_error = error;
            }
        }
    }
    // No job in the list is still transferring, which is also the case for an empty list.
    if (!unfinished_flag && m_status.state() == S::UPDATE_DOWNLOADING) {
        _set_status(S::UPDATE_UNPACKING, "");
        unpacking = true;
    }
    // Without a retry the old error code is cleared quietly; it goes out with the next status that
    // is published.
    if (retrying)
        _set_retry_countdown(retry_error, largest_countdown);
    else
        m_status.set_error_code(0);
    // Speed is the growth since the last call over the elapsed time, then averaged with the
    // previous value. From 2000000 to 3000000 bytes in 0.5 s is 2000000 per second, and with an
    // earlier 1000000 it gives 1500000. The sum can shrink when a job leaves the list, hence the
    // absolute value.
    if (unfinished_flag && download_total != 0 && elapsed > 0 && !retrying) {
        const float percent = 100.0f * static_cast<float>(downloaded) / static_cast<float>(download_total);
        const float rate =
            std::fabs(static_cast<float>(downloaded - static_cast<std::int64_t>(m_last_downloaded_total))) / elapsed;
        m_smoothed_rate = (rate + m_smoothed_rate) / 2.0f;
        m_seconds_since_publication += elapsed;
        // Limits how often listeners are called: with a call each 0.25 s the sum reaches exactly
        // 1.0 at the fourth, which is not enough, and the fifth publishes.
        if (m_seconds_since_publication > 1.0f) {
            m_seconds_since_publication = 0.0f;
            _set_progress(updates::Status_ProgressType_DOWNLOAD, percent, m_smoothed_rate, downloaded, download_total);
        }
    } else if (!unfinished_flag && unpack_total != 0 && elapsed > 0 && !retrying) {
        // Unpacking has no rate, so 0 is passed, and unlike downloads it is published on each
        // call.
        _set_progress(updates::Status_ProgressType_UNCOMPRESS,
                      100.0f * static_cast<float>(unpacked) / static_cast<float>(unpack_total), 0.0f, unpacked,
                      unpack_total);
    }
    // While unpacking or retrying, the base stays at the 0 set in the loop, so only plain download
    // rounds move it.
    if (!unpacking && !retrying)
        m_last_downloaded_total = static_cast<std::uint64_t>(downloaded);
    m_last_progress_time = now;
}

// ---- signatures --------------------------------------------------------------

bool pipeline::_is_depot_signature_check_enabled()
{
    // The file is looked up once and the answer kept, so adding or removing it later has no effect
    // while the value is set.
    if (!m_signature_check_enabled) {
        boost::system::error_code ec;
        m_signature_check_enabled = fs::exists(vyro::kit::system_path(s_signature_check_file), ec);
    }
    return *m_signature_check_enabled;
}

bool pipeline::is_depot_signature_check_enabled()
{
    vyro::util::writer_lock_guard guard(*this);
    return _is_depot_signature_check_enabled();
}

void pipeline::_download_signature(const Depot_DownloadContext& context,
                                   std::shared_ptr<vyro::downloader::download_job> depot_job)
{
    if (m_shutting_down)
        return;
    auto job = pipeline_download_job::make_job<signature_download_job>(*this, context, std::move(depot_job));
    // The signature belongs to the plain capsule, so its address comes from the base url even if
    // the depot arrived compressed or as a difference.
    job->set_url(context.url() + ".sig");
    // Kept apart from the depot jobs, so download_progress does not see it as an unfinished
    // transfer.
    m_document_jobs.push_back(job);
    vyro::downloader::downloader::instance().download_to_memory(job);
}

void pipeline::download_signature(const Depot_DownloadContext& context,
                                  std::shared_ptr<vyro::downloader::download_job> depot_job)
{
    vyro::util::writer_lock_guard guard(*this);
    _download_signature(context, std::move(depot_job));
}

void pipeline::set_signature_keys_for_testing(const std::string& current_pem, const std::string& next_pem)
{
    vyro::util::writer_lock_guard guard(*this);
    // The first key replaces the configured one for the current build, the second the one for the
    // next build.
    m_signature_keys_for_testing = std::make_pair(current_pem, next_pem);
}

bool pipeline::handle_signature(int result, const std::string& body, const Depot_DownloadContext& context,
                                const std::shared_ptr<vyro::downloader::download_job>& depot_job)
{
    // Held until return, so checking and unpacking the capsule and promoting the depot happen as
    // one step for other threads. Only the unlocked variants may be called from here.
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return false;
    // A copy taken from the cache belongs to no job: removed here once judged.
    const fs::path capsule = context.downloaded_temp_file_path();
    // With a depot job the file is that job's to clean up, and nothing is removed here.
    auto drop_copy = [&] {
        if (!depot_job)
            remove_file(capsule);
    };
    Depot* depot = _find_depot(context.build_id(), context.depot_name());
    // Failures one to four ask for the signature again with the same context and job, so the
    // capsule on disk is kept. The fifth clears the counter, puts the depot back to REQUESTED and
    // sets the error.
    if (result != vyro::downloader::result::ok) {
        const int failures = ++m_signature_retries[context.depot_name()];
        if (failures >= 5) {
            VYRO_LOG_WARNING("pipeline", "Failed to download the signature file - '%s', maximum retry reached\n",
                             context.depot_name().c_str());
            m_signature_retries.erase(context.depot_name());
            drop_copy();
            if (depot != nullptr)
                _set_depot_state(context.build_id(), depot, updates::Depot_State_REQUESTED);
            _set_error(error_depot_signature_unavailable,
                       "Failed to download the signature of depot '" + context.depot_name() + "'");
            return false;
        }
        _download_signature(context, depot_job);
        return false;
    }
    m_signature_retries.erase(context.depot_name());
    // Each build has its own key. If the build was replaced in the meantime, neither branch
    // applies and the key stays empty, which is refused below.
    std::string key;
    if (context.build_id() == m_current.build_id())
        key = m_signature_keys_for_testing ? m_signature_keys_for_testing->first
                                           : vyro::configuration::servers::current_public_key();
    else if (context.build_id() == m_next.build_id())
        key = m_signature_keys_for_testing ? m_signature_keys_for_testing->second
                                           : vyro::configuration::servers::next_public_key();
    // The common end for a capsule that will not be accepted. It returns false so that callers can
    // return its result directly, and it tolerates a depot that is no longer listed.
    auto give_up = [&](const std::string& why) {
        drop_copy();
        if (depot != nullptr)
            _set_depot_state(context.build_id(), depot, updates::Depot_State_REQUESTED);
        _set_error(error_depot_signature_rejected,
                   "Cannot verify the signature of depot '" + context.depot_name() + "': " + why);
        return false;
    };
    if (key.empty())
        return give_up("no key for its build");
    vyro::util::depot_verifier_rsa verifier;
    if (!verifier.set_public_key(key))
        return give_up("the key cannot be read");
    try {
        const auto document = nlohmann::json::parse(body);
        // Presence and type are tested before each use, so a document of the wrong shape is
        // refused with a clear reason. A version of 1 is accepted, a version of 2 is not.
        if (!document.is_object() || !document.contains(s_json_signature_version) ||
            !document.at(s_json_signature_version).is_number() ||
            document.at(s_json_signature_version).get<double>() > 1 || !document.contains(s_json_signatures) ||
            !document.at(s_json_signatures).is_array())
            return give_up("unusable signature document");
        // One matching signature is enough. Entries without the field are skipped, and one that
        // does not match leads on to the next.
        for (const auto& element : document.at(s_json_signatures)) {
            if (!element.is_object() || !element.contains(s_json_signature))
                continue;
            const std::string signature =
                vyro::util::string_helper::decode_hex(element.at(s_json_signature).get<std::string>());
            if (verifier.verify_depot(capsule, signature)) {
                // The context is const here and the processing writes folder and files into it, so
                // it works on a copy. The capsule may be dropped only afterwards, as it is read
                // for both caching and unpacking.
                Depot_DownloadContext processed = context;
                _process_depot(capsule, processed);
                drop_copy();
                return true;
            }
        }
    } catch (const std::exception& e) {
        // Besides a body that is not JSON, a std::exception thrown while the capsule is processed
        // ends here too, and the depot goes back to REQUESTED.
        VYRO_LOG_WARNING("pipeline", "Failed to parse the signature file - '%s': %s\n", body.c_str(), e.what());
        return give_up(e.what());
    }
    // No signature verified: the capsule is not trusted, in the cache or here.
    _cache_manager_remove(context.mac());
    drop_copy();
    // The first and second rejection fetch the plain capsule again; the third, or a depot that is
    // gone from its build, ends in an error. The counter is cleared then, so a later request has
    // all its attempts again.
    const int rejections = ++m_signature_rejections[context.depot_name()];
    if (rejections >= max_signature_rejections || depot == nullptr) {
        m_signature_rejections.erase(context.depot_name());
        return give_up("no signature verified");
    }
    // The new context leaves out the path of the rejected file, so the next signature check looks
    // at the newly fetched capsule.
    _download_depot_async(make_context(context.build_id(), *depot));
    return false;
}

}  // namespace vyro::pipeline
