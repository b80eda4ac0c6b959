#include "vyro/pipeline/pipeline.hpp"

#include <algorithm>
#include <map>

#include "build_details.hpp"
#include "loggable.hpp"
#include "update_document.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/downloader/downloader.hpp"
#include "vyro/kit/format.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/pipeline/pipeline_download_job.hpp"
#include "vyro/pipeline/status_codes.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/platform_osx.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::pipeline {
namespace {

namespace updates = vyro::protocol::updates;
using vyro::kit::format_string;

}  // namespace

// ---- URLs --------------------------------------------------------------------

std::string pipeline::_update_url_base() const
{
    return format_string("%s/pipeline/v1/update/%s/%s/%s", m_channel.pipeline_host().c_str(),
                         vyro::configuration::servers::pipeline_application().c_str(),
                         vyro::util::platform::shortname().c_str(), m_channel.name().c_str());
}

std::string pipeline::_update_url_short() const { return _update_url_base() + "/update.json"; }

std::string pipeline::_update_url_long() const { return _update_url_base() + "/details.json"; }

std::string pipeline::update_url_short() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return _update_url_short();
}

std::string pipeline::update_url_long() const
{
    vyro::util::reader_lock_guard guard(const_cast<pipeline&>(*this));
    return _update_url_long();
}

// ---- the check ---------------------------------------------------------------

bool pipeline::check_for_updates()
{
    vyro::util::writer_lock_guard guard(*this);
    return _check_for_updates();
}

bool pipeline::_check_for_updates()
{
    switch (m_status.state()) {
    case updates::Status_State_NO_UPDATES:
    case updates::Status_State_UPDATE_AVAILABLE:
    case updates::Status_State_UPDATE_READY:
        break;
    default:
        return false;
    }
    _set_status(updates::Status_State_CHECKING_FOR_UPDATES, "");
    // A storage folder that cannot be used ends the check at once, with the
    // reason, rather than after a check made without the channel file.
    std::error_code ec;
    std::string problem;
    if (!paths::open_storage_folder(ec, &problem)) {
        _set_error(error_storage_folder,
                   "Cannot use the storage folder: " +
                       (problem.empty() ? paths::storage_folder_path().string() + ": " + ec.message() : problem));
        return true;
    }
    // A channel file that is there but unusable is the user's mistake to
    // mend: never a silent fall-back to the built-in channel.
    if (!m_channel_file_problem.empty()) {
        _set_error(error_channel_file, "Cannot use the channel file '" +
                                           paths::storage_file(paths::channel_file_name).string() +
                                           "': " + m_channel_file_problem);
        return true;
    }
    // Older builds a cut promotion moved aside go whatever this check finds:
    // one that ends with no new build never reaches the tidying that
    // follows the build details.
    _remove_moved_builds();
    _start_document_job(false);
    return true;
}

void pipeline::_start_document_job(bool details)
{
    if (m_shutting_down)
        return;
    std::shared_ptr<pipeline_download_job> job;
    if (details)
        job = pipeline_download_job::make_job<long_json_download_job>(*this);
    else
        job = pipeline_download_job::make_job<short_json_download_job>(*this);
    job->set_url(details ? _update_url_long() : _update_url_short());
    m_document_jobs.erase(
        std::remove_if(m_document_jobs.begin(), m_document_jobs.end(), [](const auto& weak) { return weak.expired(); }),
        m_document_jobs.end());
    m_document_jobs.push_back(job);
    vyro::downloader::downloader::instance().download_to_memory(job);
}

namespace {

// Parses a document, decrypting it when it is not JSON. A document that is
// neither JSON nor decrypts to JSON was most likely encrypted under another
// password than the channel's: the exception says so, naming the document's
// URL, the channel and its file, with the parser's words on the decrypted
// bytes (which quote those bytes: made printable).
nlohmann::json read_document(const std::string& text, const pipeline::Channel& channel, const std::string& url)
{
    try {
        return update_document::parse(text);
    } catch (const std::exception&) {
    }
    try {
        return update_document::parse(update_document::decrypt(
            text, channel.password(), vyro::configuration::servers::pipeline_document_iv_seed()));
    } catch (const std::exception& e) {
        throw std::runtime_error("it is not JSON, and it could not be decrypted with the " +
                                 std::string(channel.password().empty() ? "empty password" : "password") +
                                 " of channel '" + channel.name() + "' (channel file '" +
                                 paths::storage_file(paths::channel_file_name).string() + "'; document " +
                                 vyro::kit::printable_url(url) + "): " + vyro::kit::printable_text(e.what()));
    }
}

// The kept next build's depots take the URLs its details give now: a signed
// URL renewed since (a fresh expiry and signature) reaches the transfers
// that go on, and their partial files, known apart from the query, resume.
// A depot whose digest changed keeps what it had: it is not the same depot.
void take_renewed_urls(updates::Depository& kept, const updates::Depository& fresh)
{
    std::map<std::string, const updates::Depot*> by_name;
    for (const auto& depot : fresh.depots())
        by_name.emplace(depot.name(), &depot);
    for (auto& depot : *kept.mutable_depots()) {
        const auto found = by_name.find(depot.name());
        if (found != by_name.end() && found->second->mac() == depot.mac())
            depot.set_url(found->second->url());
    }
}

// The fixed text of a failed transfer, and the downloader's reason after it.
std::string transfer_failure(const char* text, const std::string& why)
{
    return why.empty() ? std::string(text) : std::string(text) + " (" + why + ")";
}

}  // namespace

bool pipeline::validate_short_json(const nlohmann::json& document)
{
    const bool object = document.is_object();
    if (!object || !document.contains(s_json_build_id)) {
        VYRO_LOG_ERROR("pipeline", "Updater JSON does not have field '%s'!\n", s_json_build_id.c_str());
        return false;
    }
    if (!document.contains(s_json_version)) {
        VYRO_LOG_ERROR("pipeline", "Updater JSON does not have a field '%s'!\n", s_json_version.c_str());
        return false;
    }
    return true;
}

void pipeline::handle_short_json(int result, const std::string& text, const std::string& why)
{
    if (result == vyro::downloader::result::ok) {
        process_short_json(text);
        return;
    }
    if (result == vyro::downloader::result::aborted && m_shutting_down) {
        VYRO_LOG_DEBUG("pipeline", "Update summary transfer aborted: the pipeline is going away\n");
        return;
    }
    // Only a channel file can leave the host empty (the built-in channel and
    // set_channel always have one): the user mends it there.
    std::string cause = why;
    if (channel().pipeline_host().empty())
        cause += (cause.empty() ? "the channel file '" : "; the channel file '") +
                 paths::storage_file(paths::channel_file_name).string() +
                 "' names no update service host (\"pipelineHost\")";
    set_error(result, transfer_failure("Failed to download update summary!", cause));
}

void pipeline::process_short_json(const std::string& text)
{
    if (text.empty()) {
        set_error(summary_empty, "Update summary is empty!");
        return;
    }
    nlohmann::json document;
    try {
        document = read_document(text, channel(), update_url_short());
    } catch (const std::exception& e) {
        set_error(summary_unreadable, format_string("Exception while parsing update summary: %s!", e.what()));
        return;
    }
    if (!validate_short_json(document)) {
        set_error(summary_invalid, "Update summary is not valid!");
        return;
    }
    std::int32_t build_id = 0;
    try {
        build_id = update_document::read_int32(document.at(s_json_build_id), s_json_build_id);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Invalid update summary: %s\n", e.what());
        set_error(summary_invalid, "Update summary is not valid!");
        return;
    }

    vyro::util::writer_lock_guard guard(*this);
    if (m_status.state() != updates::Status_State_CHECKING_FOR_UPDATES)
        return;
    if (std::to_string(build_id) == m_current.build_id()) {
        VYRO_LOG_INFO("pipeline", "Next build id is the same as the installed one (%d)\n", build_id);
        _set_status(updates::Status_State_NO_UPDATES,
                    format_string("The build (%d) offered on this channel (%s) is already installed.", build_id,
                                  m_channel.name().c_str()));
        _queue_update_check();
        return;
    }
    _start_document_job(true);
}

// ---- build details -----------------------------------------------------------

bool pipeline::validate_long_json(const nlohmann::json& document)
{
    if (validate_short_json(document))
        return true;
    VYRO_LOG_WARNING("pipeline", "%s", "Long Validation: failed to validate short requirements.\n");
    return false;
}

void pipeline::handle_long_json(int result, const std::string& text, const std::string& why)
{
    if (result == vyro::downloader::result::ok) {
        process_long_json(text);
        return;
    }
    if (result == vyro::downloader::result::aborted && m_shutting_down) {
        VYRO_LOG_DEBUG("pipeline", "Build details transfer aborted: the pipeline is going away\n");
        return;
    }
    set_error(result, transfer_failure("Failed to download update details!", why));
}

void pipeline::process_long_json(const std::string& text)
{
    if (text.empty()) {
        set_error(details_empty, "Update summary is empty!");
        return;
    }
    nlohmann::json document;
    try {
        document = read_document(text, channel(), update_url_long());
    } catch (const std::exception& e) {
        set_error(details_unreadable, format_string("Exception while parsing update details: %s!", e.what()));
        return;
    }
    if (!validate_long_json(document)) {
        set_error(details_invalid, "Update summary is not valid!");
        return;
    }
    Depository parsed;
    try {
        parsed = build_details::read_build(document);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Invalid format for updater JSON: %s\n", e.what());
        set_error(details_malformed, format_string("Exception while unpacking update summary: %s!", e.what()));
        return;
    }

    vyro::util::writer_lock_guard guard(*this);
    if (m_status.state() != updates::Status_State_CHECKING_FOR_UPDATES)
        return;
    if (parsed.build_id() == m_current.build_id()) {
        VYRO_LOG_ERROR("pipeline",
                       "Downloaded 'details.json' points to same build already installed (current: %s, next: "
                       "%s).... Ignoring this build.\n",
                       m_current.build_id().c_str(), parsed.build_id().c_str());
        _set_status(updates::Status_State_NO_UPDATES,
                    format_string("The build (%s) offered on this channel (%s) is already installed.",
                                  parsed.build_id().c_str(), m_channel.name().c_str()));
        _queue_update_check();
        return;
    }
    // The details are judged whole before anything is kept: a refusal
    // leaves the next build and every file as they were, so the same build
    // published again with corrected details is taken at a later check. A
    // kept next build that cannot be fetched (saved so by an earlier
    // version) gives way to its build's details as they are now.
    const bool new_build = parsed.build_id() != m_next.build_id() || !_next_download_problem(m_next).empty();
    Depository next = new_build ? std::move(parsed) : m_next;
    if (!new_build)
        take_renewed_urls(next, parsed);
    build_details::lock_depots(next);
    if (const std::string problem = _next_download_problem(next); !problem.empty()) {
        VYRO_LOG_ERROR("pipeline", "Refusing the details of build '%s': %s\n", next.build_id().c_str(),
                       problem.c_str());
        _set_error(details_malformed, problem);
        return;
    }
    if (new_build)
        VYRO_LOG_INFO("pipeline", "Found new version to download...(old next: %s, new next: %s)\n",
                      m_next.build_id().c_str(), next.build_id().c_str());
    m_next = std::move(next);
    // Now the depots of both builds are known: what an earlier run left
    // that none of them names goes, before any transfer of this check starts;
    // so does what a cut removal of older builds recorded, where the check's
    // start could not tell which builds are kept.
    _finish_cut_removal();
    _remove_download_leftovers();
    VYRO_LOG_DEBUG("pipeline", "A new update is available on channel '%s': build_id '%s', version '%s', branch '%s'\n",
                   m_channel.name().c_str(), m_next.build_id().c_str(), m_next.version().c_str(),
                   m_next.branch().c_str());
    for (const auto& depot : m_next.depots())
        VYRO_LOG_DEBUG("pipeline", " Depot: %s (%s)\n", depot.name().c_str(),
                       updates::Depot_State_Name(depot.state()).c_str());
    _set_status(updates::Status_State_UPDATE_AVAILABLE, "");
    if (m_periodic.download_automatically())
        _download_next_async();
}

bool pipeline::download_updates()
{
    vyro::util::writer_lock_guard guard(*this);
    return _download_updates();
}

bool pipeline::_download_updates()
{
    VYRO_LOG_DEBUG("pipeline", "Attempting to download of build id '%s' version '%s' branch '%s'\n",
                   m_next.build_id().c_str(), m_next.version().c_str(), m_next.branch().c_str());
    if (m_status.state() != updates::Status_State_UPDATE_AVAILABLE)
        return false;
    _download_next_async();
    return true;
}

}  // namespace vyro::pipeline
