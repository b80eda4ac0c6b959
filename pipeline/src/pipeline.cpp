#include "vyro/pipeline/pipeline.hpp"

#include <unistd.h>

#include <algorithm>

#include "vyro/configuration/servers.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/downloader/download_job.hpp"
#include "vyro/downloader/downloader.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "depot_chain.hpp"
#include "vyro/pipeline/pipeline_download_job.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::pipeline {

using vyro::protocol::updates::Status_State;

const vyro::downloader::download_config downloader_config_json{{5, 10, 20}, 3};
const vyro::downloader::download_config downloader_config_depot{{10, 20, 60}, -1};

namespace {

// A state file is replaced through a hidden temporary sibling
// (".<name>.tmp<12 characters>"); a process killed while writing one leaves
// it behind in the shared folder. Those of a previous run that are ours
// (regular files of the effective user) go; anything else there is left.
void remove_state_temporaries()
{
    std::error_code ec;
    const auto dir = paths::open_storage_folder(ec);
    if (!dir)
        return;
    std::vector<std::string> prefixes;
    for (const char* file :
         {paths::channel_file_name, paths::periodic_file_name, paths::current_file_name, paths::next_file_name})
        prefixes.push_back("." + std::string(file) + ".tmp");
    for (const auto& name : dir.list(ec)) {
        const bool temporary = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
            return name.size() == prefix.size() + 12 && name.compare(0, prefix.size(), prefix) == 0;
        });
        if (!temporary)
            continue;
        std::error_code info_ec;
        const auto info = dir.info(name, info_ec);
        if (info_ec || info.kind != vyro::kit::entry_info::kind_t::file || info.owner != ::geteuid())
            continue;
        if (dir.remove(name, info_ec))
            VYRO_LOG_INFO("pipeline", "Removed the temporary state file '%s' of an interrupted run\n", name.c_str());
    }
}

}  // namespace

pipeline::pipeline() : m_update_timer(*this)
{
    m_depot_queue = std::make_shared<vyro::util::dp_queue>("pipeline-depots", 4);
    // The process's downloader (its workers, libcurl's and OpenSSL's set-up)
    // is made while the saved state loads; a check asks for it next.
    m_depot_queue->async([] { vyro::downloader::downloader::instance(); });
    vyro::util::writer_lock_guard guard(*this);
    remove_state_temporaries();
    m_status_callback = nullptr;
    m_depot_callback = nullptr;
    m_cache = std::make_unique<simple_cache_manager>();
    _set_defaults_channel();
    m_periodic.Clear();
    m_periodic.set_check_periodically(true);
    m_periodic.set_interval_in_seconds(static_cast<std::uint32_t>(m_default_check_interval_seconds));
    m_periodic.set_download_automatically(true);
    _load_configuration();
    _set_status(vyro::protocol::updates::Status_State_NO_UPDATES, "");
    m_seconds_since_publication = 0.0f;
    m_last_progress_time = std::chrono::system_clock::now();
    // The download folder is judged by the trust rule now, as every later
    // use judges it (what another user put at its name is dealt with at
    // once). What an earlier run left in it stays until a check has read the
    // next build's details: only then is it known which partial transfers
    // and verified capsules a depot still needs.
    _open_download_folder();
}

pipeline::~pipeline()
{
    std::vector<std::shared_ptr<vyro::downloader::download_job>> to_abort;
    {
        vyro::util::writer_lock_guard guard(*this);
        // From here on no report reaches a callback, no transfer starts and
        // the timer is not armed again.
        m_shutting_down = true;
        m_status_callback = nullptr;
        m_depot_callback = nullptr;
        for (const auto& job : m_download_jobs)
            to_abort.push_back(job);
        for (const auto& weak : m_document_jobs)
            if (auto job = weak.lock())
                to_abort.push_back(job);
        m_document_jobs.clear();
        for (const auto& weak : m_cache_chains)
            if (auto chain = weak.lock())
                chain->cancel("the pipeline is going away");
        m_cache_chains.clear();
    }
    for (const auto& job : to_abort)
        job->abort_transfer();
    to_abort.clear();
    m_update_timer.stop();
    m_update_timer.wait_for_alarms();
    {
        vyro::util::writer_lock_guard guard(*this);
        m_download_jobs.clear();
    }
    m_async_work.wait_for_zero();
    m_depot_queue.reset();
    // Each job's completion takes the lock to learn that it is not wanted;
    // the lock is free here.
    m_jobs_alive.wait_for_zero();
}

// ---- status ------------------------------------------------------------------

void pipeline::_set_status(Status_State state, const std::string& message)
{
    VYRO_LOG_DEBUG("pipeline", "Changing pipeline client status to %d\n", static_cast<int>(state));
    m_status.Clear();
    m_status.set_state(state);
    m_status.set_error_message(message);
    _on_status_change();
}

void pipeline::_set_error(int code, const std::string& message)
{
    VYRO_LOG_WARNING("pipeline", "encountered error: '%s'\n", message.c_str());
    m_status.Clear();
    m_status.set_state(vyro::protocol::updates::Status_State_UPDATER_ERROR);
    m_status.set_error_code(code);
    m_status.set_error_message(message);
    _on_status_change();
}

void pipeline::_on_status_change()
{
    if (m_status_callback)
        m_status_callback(m_status);
}

void pipeline::set_error(int code, const std::string& message)
{
    vyro::util::writer_lock_guard guard(*this);
    _set_error(code, message);
}

bool pipeline::modify_state(Status_State from, Status_State to)
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_status.state() != from)
        return false;
    _set_status(to, "");
    return true;
}

void pipeline::set_status_callback(status_callback_t callback)
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    m_status_callback = std::move(callback);
}

void pipeline::set_depot_callback(depot_callback_t callback)
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_shutting_down)
        return;
    m_depot_callback = std::move(callback);
}

// ---- queries -----------------------------------------------------------------

pipeline::Status pipeline::status() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return m_status;
}

pipeline::Channel pipeline::channel() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return m_channel;
}

pipeline::PeriodicCheck pipeline::periodic_check() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return m_periodic;
}

pipeline::Depository pipeline::current_depository() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return m_current;
}

pipeline::Depository pipeline::next_depository() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return m_next;
}

std::optional<pipeline::Depository> pipeline::find_depository(const std::string& build_id) const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    if (const Depository* found = _find_depository(build_id))
        return *found;
    return std::nullopt;
}

const pipeline::Depository* pipeline::_find_depository(const std::string& build_id) const
{
    if (m_current.build_id() == build_id)
        return &m_current;
    if (m_next.build_id() == build_id)
        return &m_next;
    return nullptr;
}

void pipeline::set_clock(clock_t clock)
{
    vyro::util::writer_lock_guard guard(*this);
    m_clock = std::move(clock);
}

std::chrono::system_clock::time_point pipeline::_now() const
{
    return m_clock ? m_clock() : std::chrono::system_clock::now();
}

// ---- lifecycle ---------------------------------------------------------------

void pipeline::_set_defaults_channel()
{
    m_channel.Clear();
    m_channel.set_name(vyro::configuration::servers::pipeline_default_channel());
    m_channel.set_password(vyro::configuration::servers::pipeline_default_password());
    m_channel.set_pipeline_host(vyro::configuration::servers::pipeline_default_host());
}

void pipeline::start()
{
    vyro::util::writer_lock_guard guard(*this);
    _start();
}

void pipeline::stop()
{
    vyro::util::writer_lock_guard guard(*this);
    _stop();
}

void pipeline::reset()
{
    vyro::util::writer_lock_guard guard(*this);
    _reset();
}

void pipeline::_start()
{
    if (m_started || m_shutting_down)
        return;
    m_started = true;
    _process_depository_requests(&m_current);
    _save_current_depository();
    // Readiness first: a due check queued below reports CHECKING_FOR_UPDATES
    // at once, and its outcome must not be overwritten.
    _initial_check_for_updates_ready();
    _queue_update_check();
    _mount_depots();
}

void pipeline::_stop()
{
    _set_status(vyro::protocol::updates::Status_State_NO_UPDATES, "");
    // The jobs stay listed; each ends through its own completion.
    for (const auto& job : m_download_jobs)
        job->abort_transfer();
    m_started = false;
    m_update_timer.stop();
}

void pipeline::_reset()
{
    _stop();
    _load_configuration();
    _start();
}

void pipeline::purge()
{
    vyro::util::writer_lock_guard guard(*this);
    m_next.Clear();
    _save_next_depository();
    _set_defaults_channel();
    _save_channel_configuration();
    m_periodic.Clear();
    m_periodic.set_check_periodically(true);
    m_periodic.set_interval_in_seconds(600);
    m_periodic.set_download_automatically(true);
    _save_periodic_configuration();
    _reset();
}

// ---- depot flow --------------------------------------------------------------

}  // namespace vyro::pipeline
