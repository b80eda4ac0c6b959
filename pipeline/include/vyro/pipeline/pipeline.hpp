#pragma once
// The update pipeline: one object that follows an update channel, keeps the
// installed and the next build with their saved state, checks the channel for
// a new build and reports every change of its status through one callback.
//
// Lock: one non-recursive reader/writer lock (the rw_lockable base) guards
// every member. Each public operation holds it for its whole run (writer for
// changes, reader for queries) and calls a private twin whose name begins
// with an underscore; the twins expect the writer lock held.
//
// Status reports: every change of the status report calls the status
// callback once, synchronously, on the thread that made the change and while
// the writer lock is held: the caller's thread for CHECKING_FOR_UPDATES, a
// downloader worker for the outcome of a check, a timer-pool thread for a
// scheduled check. A callback must therefore never call the pipeline; it
// copies what it needs and posts follow-up work elsewhere.
//
// Saved state (the channel, the periodic-check settings and the current and
// next builds: the state files of the storage folder this process works in,
// vyro/paths/storage_folders.hpp) is read at construction
// and by reset(), and each file is rewritten whole, atomically, whenever its
// part of the state changes. A state file is used only when it is a regular
// file owned by root or the running user and not writable by group or
// others; any other file is ignored with a log line. The channel's password
// is never logged, and a channel file holding one is written with mode 0600.
//
// Depots: each requested depot is served by one chain (depot_chain.hpp): a
// verified capsule left by an earlier run or a cache entry is read through
// it, else a transfer (delta, xz or plain) feeds it as the bytes arrive. The
// lock is taken once to start a chain and once to apply its outcome (state
// changes, publication's bookkeeping, fallbacks, reports); decoding, hashing,
// unpacking, publishing and cache renames run outside it, on the downloader
// worker of the transfer or on the background dispatch queue for a cache
// hit. Depot folders are published by rename from a private staging folder
// only once the capsule's GCM tag, its mac and (when on) its signature
// passed.
//
// The places below the storage folder (the download folder, the cache, the
// depots and each build's folder) are opened, by their names and modes, by
// the storage layout (vyro/paths/storage_folders.hpp) and the kit's trust
// rule every time:
// what another user put at one of those names is renamed aside (root, logged)
// or reported (a user process, UPDATER_ERROR naming the path and owner),
// never used. "downloads" keeps partial transfers (keyed by URL and mac) and
// verified capsules across runs: a restart resumes a transfer with a Range
// request and never fetches a verified capsule again; what no depot of the
// builds names any more is removed once a check has read the next build's
// details (never at construction: a launch that clears the saved builds
// must not lose the partial transfers the new details name again).
//
// Lifetime: the destructor aborts every transfer and cache chain the
// pipeline started (the update documents included) and returns only once
// each has ended and been destroyed, so no completion ever reaches a
// destroyed pipeline; it stops the periodic-check timer and lets a running
// alarm finish, and it calls no callback. A transfer aborted this way is
// never reported as an error, and its partial file stays for the next run.

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vyro/kit/timer.hpp"
#include "vyro/pipeline/compression.hpp"
#include "vyro/pipeline/document_names.hpp"
#include "vyro/pipeline/local_content.hpp"
#include "vyro/pipeline/status_codes.hpp"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/reference_counter.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::util {
class dp_queue;
}
namespace vyro::kit {
class directory;
}

namespace vyro::downloader {
class download_job;
struct download_config;
}  // namespace vyro::downloader

namespace vyro::pipeline {

class cache_manager;
class depot_chain;
class depot_download_job;
class signature_download_job;
class staged_depot;
class download_figures;
struct cached_depository_type;
struct depot_outcome;

// Update documents and signatures: cool-downs 5, 10, 20 s, 3 retries.
extern const vyro::downloader::download_config downloader_config_json;
// Depots: cool-downs 10, 20, 60 s, no limit.
extern const vyro::downloader::download_config downloader_config_depot;

class pipeline : public vyro::util::rw_lockable, public vyro::kit::timer::callback {
public:
    using Status = vyro::protocol::updates::Status;
    using Status_State = vyro::protocol::updates::Status_State;
    using Channel = vyro::protocol::updates::Channel;
    using PeriodicCheck = vyro::protocol::updates::PeriodicCheck;
    using Depository = vyro::protocol::updates::Depository;
    using Depot_Info = vyro::protocol::updates::Depot_Info;
    using Depot = vyro::protocol::updates::Depot;
    using Depot_State = vyro::protocol::updates::Depot_State;
    using Depot_DownloadContext = vyro::protocol::updates::Depot_DownloadContext;
    using Status_ProgressType = vyro::protocol::updates::Status_ProgressType;

    using status_callback_t = std::function<void(Status&)>;
    using depot_callback_t = std::function<void(Depot_Info&)>;
    // The wall clock of periodic checks; tests replace it.
    using clock_t = std::function<std::chrono::system_clock::time_point()>;

    // Reads the saved state over the configuration's defaults; starts
    // nothing. Never fails: a missing or unusable file leaves the default.
    pipeline();
    ~pipeline() override;

    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    // start: saves "current.json" and queues the periodic check (a check
    // that is due runs at once); a second start does nothing. stop: reports
    // NO_UPDATES, aborts the depot transfers and stops the periodic-check
    // timer. reset: stop, reload the saved state, start. purge: the next
    // build emptied, the channel and the periodic-check settings (interval
    // 600) back to their defaults and saved, then reset.
    void start();
    void stop();
    void reset();
    void purge();

    // Reports UPDATER_ERROR with the code and text (warning log line).
    void set_error(int code, const std::string& message);
    // When the state is `from`: state `to` reported, true. Else false.
    bool modify_state(Status_State from, Status_State to);

    // Replace the stored callback (an empty function removes it); nothing is
    // published by setting one.
    void set_status_callback(status_callback_t callback);
    void set_depot_callback(depot_callback_t callback);

    // Copies, under the reader lock.
    Status status() const;
    Channel channel() const;
    PeriodicCheck periodic_check() const;
    Depository current_depository() const;
    Depository next_depository() const;
    // A copy of the current build when its id is `build_id`, else of the
    // next build when its id is, else nothing (the current build wins).
    std::optional<Depository> find_depository(const std::string& build_id) const;

    // Replaces the channel (an empty host keeps the current host) and saves
    // "pipeline.json" (an unusable channel file found before is replaced and
    // no longer reported). Starts nothing.
    void set_channel(Channel channel);
    // Replaces the periodic-check settings and saves "periodic_check.json";
    // the timer is not touched.
    void set_check_interval(PeriodicCheck settings);

    // Starts an update check when the state is NO_UPDATES, UPDATE_AVAILABLE
    // or UPDATE_READY: reports CHECKING_FOR_UPDATES on the caller's thread and
    // fetches "update.json"; the outcome is reported on a downloader worker.
    // False, changing nothing, in any other state. A storage folder or a
    // channel file that cannot be used ends the check at once, on the
    // caller's thread (error_storage_folder, error_channel_file).
    bool check_for_updates();
    // Starts the download of the next build when the state is
    // UPDATE_AVAILABLE (true); false otherwise.
    bool download_updates();

    // The periodic-check timer's alarm: one periodic step under the writer
    // lock, on a timer-pool thread. Lets nothing escape.
    void alarm(vyro::kit::timer& timer) override;

    // Sets the clock used for due dates (the system clock by default).
    void set_clock(clock_t clock);

    // Saved builds, without the pipeline: an empty build unless the file is
    // a trusted, readable depository; and the key-sorted two-space form,
    // written atomically (false, logged, when it cannot be).
    static Depository load_depository(const boost::filesystem::path& path);
    // `durable`: flushed to the disk before this returns (else atomic only).
    static bool save_depository(const Depository& build, const boost::filesystem::path& path, bool durable = true);

    // ---- depots -------------------------------------------------------------
    // The pipeline's depot interface for other components, each operation
    // taking the lock itself (writer; find_depot a reader) on the caller's
    // thread. The pipeline's own depot chains call none of them: a chain's
    // job hands the pipeline one outcome, applied under the lock in one go
    // (see depot_outcome.hpp), so that a depot never changes state halfway.

    // On-demand request of one depot of the current build: its record after
    // the request (empty for an unknown, locked, invalid or verifying depot;
    // with its folder and files when present). An absent depot is requested
    // and served (a cache hit unpacks in the background: REQUESTED until that
    // ends), and a poll every depot query interval (15 s) serves the current
    // build's REQUESTED depots again, for as long as there are any.
    Depot_Info download_depot(const std::string& name);
    // The state change every depot goes through: stores the state, saves the
    // owning build's file, calls the depot callback (and mounts a depot that
    // became PRESENT). Nothing for a depot or build the pipeline does not hold.
    void set_depot_state(const std::string& build_id, const std::string& name, const Depot_State& state);
    // The same for the depot the context names; nothing when it is unknown.
    void update_depot_state(const Depot_DownloadContext& context, Depot_State state);
    // A copy of the depot, or nothing.
    std::optional<Depot> find_depot(const std::string& build_id, const std::string& name) const;
    // Records an unpacked depot (the context's folder and files), VERIFIED,
    // and promotes to PRESENT every depot whose dependencies are all present.
    void update_depot_to_present(Depot_DownloadContext context);
    // Reports UPDATE_READY when a check is under way (UPDATE_AVAILABLE,
    // UPDATE_DOWNLOADING or UPDATE_UNPACKING) and every required depot of the
    // next build is present.
    void check_for_updates_ready();
    // Starts the xz or plain transfer of a depot, through its chain; the
    // outcome is applied on the downloader worker (a failed xz form falls
    // back to the plain one).
    void download_compressed_depot_async(Depot_DownloadContext context, compression form);
    void download_depot_async(Depot_DownloadContext context);
    // Takes the job off the list of running depot jobs (a job not on it
    // changes nothing); its transfer is not stopped.
    void download_jobs_remove(const std::shared_ptr<vyro::downloader::download_job>& job);
    // Unpacks the capsule at `path` (opened once, checked against the
    // context's mac while it is read), publishes its folder and caches a
    // copy (unless the depot is never cached) through the one publishing
    // step (depot_publication.hpp), fills the context and promotes the
    // depot. The file at `path` stays. Raises when that fails
    // (capsule_exception for a capsule that is not the depot's), leaving no
    // depot folder. The lock is held only to read the cache and to promote.
    void process_depot(boost::filesystem::path path, Depot_DownloadContext& context);
    // The content cache's add and remove (cache_manager.hpp): an entry is
    // named by its bytes' SHA-256 and never overwritten; a missing entry
    // counts as removed.
    bool cache_manager_add(const std::string& key, std::istream& content);
    bool cache_manager_remove(const std::string& key);
    // One progress sample over every depot job.
    void download_progress();
    // The transfers under way, for a host that gives up waiting on them:
    // "update summary", "update details", "signature document" or "depot
    // '<name>'", each followed by "(<url>: <last failure>)", the URL with
    // any password masked and the failure as the downloader words it
    // ("... (Connection refused)", "HTTP status 503"), or by "(<url>: no
    // failed attempt)"; joined by "; ". Empty when none runs. Takes the
    // writer lock (never call it from a status callback); any thread.
    std::string describe_transfers();
    // Sets the status report's progress, or its error code and retry
    // countdown, and reports the status.
    void set_progress(Status_ProgressType type, float percent, float rate, std::int64_t done, std::int64_t total);
    void set_retry_countdown(int error_code, std::uint32_t countdown);
    // Whether "/etc/vyro_depot_signature_check" (below the file-system root)
    // existed when this pipeline first asked.
    bool is_depot_signature_check_enabled();
    // Test seam: the PEM public keys that signatures of the installed and of
    // the next build are checked against, in place of the built-in keys of
    // configuration::servers. Programs never call it (the built-in keys are
    // fixed on purpose); tests call it before the first check so that a
    // build signed by a key they generated can verify.
    void set_signature_keys_for_testing(const std::string& current_pem, const std::string& next_pem);
    // Test seam: the interval of the on-demand requests' poll in place of
    // its 15 s, so that a test sees a poll within its deadline. Programs
    // never call it.
    void set_depot_query_interval_for_testing(std::chrono::milliseconds interval);

    // The next build becomes the installed one: "current.json" and
    // "next.json" rewritten, then every older build's unpacked depots
    // removed (remove_older_builds). Changes no status and no depot state.
    void promote_build();
    // Once a build is installed: every entry below "depots" but the current
    // and the next build's folders goes (moved into the private download
    // folder under the lock, a link as a link, and removed in the
    // background), and so does every cache entry no depot of those two
    // builds names. Nothing when neither build is known. promote_build does
    // it after the promotion; the installer application, which runs the
    // next build's installer program without promoting it, once that
    // program succeeded.
    void remove_older_builds();
    // The registry present depots are mounted in (none: nothing is mounted).
    // Set it before start(); it must outlive the pipeline.
    void set_local_content(local_content* registry);
    // The local URL of a mounted depot file ("pipeline://<depot>/<path>"), or
    // "" when none is mounted under the URI.
    std::string pipeline_uri_to_local_url(const std::string& uri) const;

    // Completions of the document transfers, on a downloader worker, without
    // the lock. `why`, for a failed transfer, is the downloader's reason (the
    // URL and what the transport said); the error report carries it after
    // the fixed text: "Failed to download update summary! (<why>)".
    void handle_short_json(int result, const std::string& text, const std::string& why = {});
    void process_short_json(const std::string& text);
    void handle_long_json(int result, const std::string& text, const std::string& why = {});
    void process_long_json(const std::string& text);
    // Whether the document is an object with "buildId" and "version".
    static bool validate_short_json(const nlohmann::json& document);
    static bool validate_long_json(const nlohmann::json& document);

    // The update URLs of the channel: the base
    // "<host>/pipeline/v1/update/<application>/<platform>/<channel>", and
    // with "/update.json" or "/details.json".
    std::string update_url_short() const;
    std::string update_url_long() const;

private:
    friend class pipeline_download_job;
    friend class depot_download_job;
    friend class signature_download_job;

    // Status.
    void _set_status(Status_State state, const std::string& message);
    void _set_error(int code, const std::string& message);
    void _on_status_change();

    // Lifecycle.
    void _start();
    void _stop();
    void _reset();
    void _set_defaults_channel();

    // Saved state.
    void _load_configuration();
    // Reads the channel file into the channel: "" when it was read or is
    // missing (the channel stays), else why it cannot be used.
    std::string _load_channel(const boost::filesystem::path& file);
    // Saves a build unless the file holds it already, as this pipeline last
    // saved it (`saved_as`; `saved_durably` when that save was flushed).
    // Always atomic; flushed to the disk unless `in_flight`: a save that only
    // records depots on their way (which a later run loads as requested and
    // the next check fetches again) may be lost to a crash. "current.json"
    // is always flushed.
    void _save_current_depository();
    void _save_next_depository(bool in_flight = false);
    void _save_build(const Depository& build, const char* file_name, bool durable, std::string& saved_as,
                     bool& saved_durably);
    void _save_channel_configuration();
    void _save_periodic_configuration();
    void _fixup_depot_states(Depository& build);
    void _remove_older_builds();
    // A removal of older builds: the folders of "depots" that are neither
    // `kept` nor `next`, listed and recorded ("older-builds.removing") by
    // _record_older_builds, then moved aside, removed and the cache pruned
    // by _remove_recorded_builds, whose background work removes the record
    // last. Nothing when neither build is known.
    struct older_builds_removal;
    older_builds_removal _record_older_builds(const std::string& kept, const std::string& next);
    void _remove_recorded_builds(older_builds_removal removal);

    // Update check.
    bool _check_for_updates();
    bool _download_updates();
    std::string _update_url_base() const;
    std::string _update_url_short() const;
    std::string _update_url_long() const;
    // Hands a document job to the downloader unless the pipeline is going
    // away; the job is remembered so that the destructor can abort it.
    void _start_document_job(bool details);

    // Periodic checks.
    void _queue_update_check();
    bool _next_update_check_due();
    void _scheduled_update_check();
    void _save_next_update_check_date();
    std::chrono::system_clock::time_point _now() const;

    // Depot flow: the next build's requests, local serving.
    // Requests the next build's depots the installed build also has, serves
    // the next build's requests and saves "next.json"; changes nothing and
    // reports the details' error when a depot it would fetch cannot be.
    void _download_next_async();
    // The details' error (703's text) for the first depot a download of
    // `next` would fetch that its details do not describe well enough (no
    // well-formed mac); empty when there is none.
    std::string _next_download_problem(const Depository& next) const;
    // Serves the requested depots of a build: the dependency closure, then
    // each requested depot from a verified capsule or the cache, else by a
    // transfer.
    void _process_depository_requests(Depository* build);
    // Requests, to a fixed point, the absent depots that requested ones
    // depend on (and the required ones).
    void _request_dependencies(Depository& build);
    // Starts a chain over a verified capsule or cache entry of the depot, in
    // the background; false when there is none.
    bool _serve_from_cache(const std::string& build_id, Depot& depot, bool is_next);
    // Starts the transfer of a requested depot (delta when its predecessor
    // is cached and deltas are on, else the default form).
    void _start_depot_transfer(const std::string& build_id, Depot& depot, bool is_next);
    // Depots of one mac share one fetch: a requested depot whose mac another
    // depot in flight has waits for it (true, logged), and is then served
    // from the capsule that one kept (_start_waiting_twins).
    bool _wait_for_twin(const std::string& build_id, const Depot& depot);
    // A depot is in flight (with its mac), or no longer: the twins waiting
    // for its mac are served once the lock is free again, so that whatever
    // the outcome does next (a fallback, a retry) is in flight first.
    void _depot_in_flight(const Depot_DownloadContext& context);
    void _depot_landed(const Depot_DownloadContext& context);
    // Serves (cache) or fetches each waiting twin whose mac is no longer in
    // flight and that is still requested.
    void _start_waiting_twins();
    // Reports UPDATE_READY for a complete next build left on disk.
    void _initial_check_for_updates_ready();
    // Offers present depots for local serving.
    void _mount_depots();
    void _mount_depot(const Depot& depot);
    const Depository* _find_depository(const std::string& build_id) const;
    Depository* _find_depository(const std::string& build_id);

    // Depot states and readiness.
    void _set_depot_state(const std::string& build_id, Depot* depot, const Depot_State& state);
    Depot* _find_depot(const std::string& build_id, const std::string& name);
    void _update_depot_to_present(const Depot_DownloadContext& context);
    void _check_for_updates_ready();
    void _on_depot_change(Depot_Info info);
    Depot_Info _download_depot(const std::string& name);
    void _query_depot_requests();
    void _schedule_depot_query();

    // Transfers and the job list.
    // `address`: which of the form's addresses (kit::url_form_addresses) to
    // ask at; a later one after the earlier ones were refused.
    void _download_compressed_depot_async(const Depot_DownloadContext& context, compression form,
                                          std::size_t address = 0);
    void _download_depot_async(const Depot_DownloadContext& context);
    void _download_differential_depot_async(const Depot_DownloadContext& context,
                                            std::unique_ptr<cached_depository_type> source, std::size_t address = 0);
    void _start_depot_job(const std::shared_ptr<depot_download_job>& job);
    void _download_jobs_remove(const std::shared_ptr<vyro::downloader::download_job>& job);
    // A depot whose capsule was published leaves the job list; its size stays
    // in the download's figures, done, until the next download begins.
    void _keep_finished_transfer(const std::shared_ptr<vyro::downloader::download_job>& job);
    // A transfer given up for another (another form of the depot, or the
    // same fetched again): the bytes it showed stay in the download's
    // figures, done and total, so the count shown never goes back; the
    // depot's next transfer counts from 0 within its size.
    void _keep_abandoned_transfer(const std::shared_ptr<vyro::downloader::download_job>& job);

    // Outcomes of depot chains, each applied under the lock in one go.
    // A depot job's (transfer and chain): states, fallbacks, reports, the
    // job's removal from the list.
    void apply_depot_outcome(const std::shared_ptr<depot_download_job>& job, depot_outcome outcome);
    void _apply_depot_outcome(const std::shared_ptr<depot_download_job>& job, depot_outcome outcome);
    // A job whose depot needs no further transfer: off the job list, its
    // depot no longer in flight, its deadline gone.
    void _depot_job_finished(const std::shared_ptr<depot_download_job>& job, const Depot_DownloadContext& context);
    // A form whose address was refused (`address_refused`: 400, 404, 410, or
    // a 200 whose first bytes are not the form) is asked for at its next
    // address when it has one; else a failed delta
    // is fetched as xz, a failed xz form as the plain capsule; false for a
    // plain job, which has no other form.
    bool _fall_back(const std::shared_ptr<depot_download_job>& job, const Depot_DownloadContext& context,
                    bool address_refused = false);
    // A cache hit's chain.
    void apply_cache_outcome(depot_outcome outcome);
    void _apply_cache_outcome(depot_outcome outcome);
    // A depot whose capsule passed: VERIFYING and its signature fetched, or
    // (published already) VERIFIED and promoted.
    void _depot_staged(const Depot_DownloadContext& context, std::shared_ptr<staged_depot> staged,
                       std::shared_ptr<vyro::downloader::download_job> depot_job);
    void _depot_published(const Depot_DownloadContext& context);
    // A processing failure: the cache entry dropped, the depot back to
    // REQUESTED; the fallback or the report follows.
    void _delete_cache(const Depot_DownloadContext& context);
    // A terminal failure of one depot of the next build or of an on-demand
    // depot: the depot back to REQUESTED and UPDATER_ERROR with the code.
    void _fail_depot(const Depot_DownloadContext& context, int code, const std::string& message);
    // Transfer files and verified capsules of a present depot are not
    // needed any more: removed in the background.
    void _forget_depot_files(const Depot_DownloadContext& context);
    // The download folder, opened (made when missing) by the trust rule;
    // an empty directory, logged, when it cannot be.
    vyro::kit::directory _open_download_folder() const;
    // What an earlier run left in "downloads" that no depot of the two
    // builds names; once a check has read the next build's details, and only
    // while no depot is being fetched (under the lock, before the check's
    // transfers start).
    void _remove_download_leftovers();
    // The older builds' folders that _remove_older_builds moved into
    // "downloads" and a kill or power cut kept it from removing: never
    // needed again, they go at the start of every check (listed under the
    // lock, removed in the background); then a cut removal's record is
    // finished (_finish_cut_removal). Partial transfers stay for the
    // details to judge: a launch that cleared the saved builds does not know
    // yet which it resumes.
    void _remove_moved_builds();
    // A removal of older builds that a kill or power cut stopped left its
    // record, and maybe the rest of its folders below "depots" and capsules
    // in the cache: the folders are moved aside as it would have moved them
    // (only those its record names, never the current or the next build,
    // and only while the build it kept installed is the current one and
    // its next build, if any, the next one), then removed, the cache pruned
    // and the record removed, in the background. While neither build is
    // known (a launch that cleared the saved builds) the record waits for
    // the build details; a record of other builds is dropped. True when a
    // removal was finished.
    bool _finish_cut_removal();
    // Keeps in the cache only the capsules the current and the next build
    // name; run once older builds' folders are gone.
    std::function<void()> _capsule_pruning() const;
    // Removes the entries `names` of "downloads" in the background, then
    // runs `then` there, then removes the removal record when `record` is
    // the generation of the last one written; a name whose removal is posted
    // already is left to it.
    void _remove_moved(std::vector<std::string> names, std::function<void()> then, std::uint64_t record = 0);
    // Disk work posted to the background dispatch queue, counted for the
    // destructor.
    void _in_background(std::function<void()> work);

    // Finished depots and progress.
    bool _cache_manager_add(const std::string& key, std::istream& content);
    bool _cache_manager_remove(const std::string& key);
    void _set_progress(Status_ProgressType type, float percent, float rate, std::int64_t done, std::int64_t total);
    void _set_retry_countdown(int error_code, std::uint32_t countdown);

    // Signatures.
    bool _is_depot_signature_check_enabled();
    // The PEM key signatures of the build `build_id` are checked against; ""
    // when the build is neither the installed nor the next one.
    std::string _signature_key(const std::string& build_id) const;
    void _download_signature(const Depot_DownloadContext& context, std::shared_ptr<staged_depot> staged,
                             std::shared_ptr<vyro::downloader::download_job> depot_job, std::size_t address = 0);
    // The judgement of a fetched signature document and what follows, in one
    // go under the lock (publishing happened before, outside it).
    // address_refused: the address `next_address` comes before comes next.
    enum class signature_verdict { published, rejected, unusable, not_fetched, publish_failed, address_refused };
    void apply_signature_outcome(signature_verdict verdict, const std::string& why,
                                 const Depot_DownloadContext& context, std::shared_ptr<staged_depot> staged,
                                 const std::shared_ptr<vyro::downloader::download_job>& depot_job,
                                 std::size_t next_address = 0);

    // Members, in the order their meaning is documented.
    std::list<std::shared_ptr<vyro::downloader::download_job>> m_download_jobs;
    std::chrono::milliseconds m_depot_query_interval{std::chrono::seconds(15)};
    int m_default_check_interval_seconds = 86400;
    std::string m_compression_extension = "xz";
    compression m_default_compression = compression::xz;
    // This download's figures and rate (pipeline_progress.hpp), made by its
    // first progress sample or transfer end; dropped when a download begins.
    std::shared_ptr<download_figures> m_download_figures;
    float m_seconds_since_publication = 0.0f;
    std::chrono::system_clock::time_point m_last_progress_time;
    bool m_started = false;
    Status m_status;
    Channel m_channel;
    // Why the channel file found at the last load cannot be used ("" when it
    // was used or is missing); a check reports it (error_channel_file).
    std::string m_channel_file_problem;
    Depository m_current;
    Depository m_next;
    // "current.json" and "next.json" as this pipeline last wrote them
    // (serialised; empty: not written, or the write failed).
    std::string m_current_saved_as;
    std::string m_next_saved_as;
    bool m_current_saved_durably = false;
    bool m_next_saved_durably = false;
    std::set<std::string> m_no_cache_depots{"core"};
    std::unique_ptr<cache_manager> m_cache;
    bool m_mounting_enabled = false;
    std::map<std::string, std::string> m_local_urls;
    local_content* m_local_content = nullptr;
    bool m_depot_query_scheduled = false;
    status_callback_t m_status_callback;
    depot_callback_t m_depot_callback;
    PeriodicCheck m_periodic;
    vyro::util::reference_counter m_async_work;
    // Names in "downloads" whose removal is posted and not done yet (see
    // _remove_moved), so that no two background removals walk one tree.
    std::mutex m_removing_mutex;
    std::set<std::string> m_removing;
    // Under m_removing_mutex: the generation of the removal record this
    // pipeline last wrote, and whether a background removal still owns it.
    std::uint64_t m_record_generation = 0;
    bool m_record_owned = false;
    std::optional<bool> m_signature_check_enabled;
    // Set only by set_signature_keys_for_testing: current and next key.
    std::optional<std::pair<std::string, std::string>> m_signature_keys_for_testing;
    std::map<std::string, int> m_signature_retries;
    // Per depot name, how often its signatures were all rejected in a row.
    std::map<std::string, int> m_signature_rejections;
    // Per depot (build id and name), how often its capsule failed processing
    // in a row; a plain form that keeps failing ends in a report.
    std::map<std::string, int> m_processing_failures;
    // Depots ("<build>/<name>") a chain or transfer works on, each with its
    // mac: never served twice at once, and never two of one mac at once
    // (their files in "downloads" are named by the mac).
    std::map<std::string, std::string> m_depots_in_flight;
    // Requested depots ("<build>/<name>") that wait for another depot of
    // their mac in flight, with that mac; served once it has landed.
    struct twin_wait {
        std::string build_id;
        std::string name;
        std::string mac;
    };
    std::map<std::string, twin_wait> m_waiting_twins;
    // Per depot being fetched, the one deadline its transfers share (every
    // form, every retry), until the depot arrives or fails for good.
    struct depot_deadline {
        std::chrono::steady_clock::time_point at;
        std::int64_t seconds = 0;
    };
    std::map<std::string, depot_deadline> m_depot_deadlines;
    // Cache hits' chains running in the background, for the destructor to
    // cancel.
    std::list<std::weak_ptr<depot_chain>> m_cache_chains;
    // Where cache hits' chains and the download folder's removals run: a
    // queue of the pipeline's own (the process-wide one may not exist).
    std::shared_ptr<vyro::util::dp_queue> m_depot_queue;

    clock_t m_clock;
    // The update-document transfers in flight, for the destructor to abort.
    std::vector<std::weak_ptr<vyro::downloader::download_job>> m_document_jobs;
    // Every job made by the pipeline that has not yet been destroyed.
    vyro::util::reference_counter m_jobs_alive;
    // Set under the writer lock by the destructor: no new transfer, no timer,
    // no report from then on.
    std::atomic<bool> m_shutting_down{false};
    // Last: destroyed first, once its alarms are over.
    vyro::kit::timer m_update_timer;
};

}  // namespace vyro::pipeline
