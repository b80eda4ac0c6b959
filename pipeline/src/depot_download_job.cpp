#include "vyro/pipeline/depot_download_job.hpp"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <system_error>

#include "vyro/paths/paths.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/xdelta_patcher.hpp"
#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/util/problem_reports.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace fs = boost::filesystem;
namespace updates = vyro::protocol::updates;
using guard_w = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;

const std::string depot_download_job::s_json_aes128_gcm = "id-aes128-GCM";

namespace {

// Removes a file of the chain; a failure is only logged.
void remove_quietly(const fs::path& path, const char* what)
{
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec)
        VYRO_LOG_WARNING("pipeline", "Failed to remove %s local file %s. Error code: %d Error message: %s\n", what,
                         path.string().c_str(), ec.value(), ec.message().c_str());
}

std::string hex_text(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

fs::path with_extension(fs::path path, const std::string& extension) { return path.replace_extension(extension); }

}  // namespace

depot_download_job::depot_download_job(pipeline& owner) : pipeline_download_job(owner, downloader_config_depot) {}

depot_download_job::~depot_download_job() { m_cached_depository.reset(); }

void depot_download_job::set_cached_depository(std::unique_ptr<cached_depository_type> source)
{
    m_cached_depository = std::move(source);
}

void depot_download_job::set_compression(compression form)
{
    guard_w guard(m_lock, false);
    m_compression = form;
}

compression depot_download_job::get_compression() const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    return m_compression;
}

void depot_download_job::set_context(const context_t& context)
{
    guard_w guard(m_lock, false);
    m_context = context;
}

depot_download_job::context_t depot_download_job::get_context() const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    return m_context;
}

void depot_download_job::set_progress_type(progress_type_t type)
{
    guard_w guard(m_lock, false);
    m_progress_type = type;
}

depot_download_job::progress_type_t depot_download_job::get_progress_type() const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    return m_progress_type;
}

void depot_download_job::set_compression_total(std::int64_t total)
{
    guard_w guard(m_lock, false);
    m_compression_total = total;
}

void depot_download_job::set_compression_now(std::int64_t now)
{
    guard_w guard(m_lock, false);
    m_compression_now = now;
}

void depot_download_job::get_compression_now_and_total(std::int64_t& now, std::int64_t& total) const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    now = m_compression_now;
    total = m_compression_total;
}

void depot_download_job::set_retry_error_message(int error)
{
    guard_w guard(m_lock, false);
    m_retry_error_message = error;
}

int depot_download_job::get_retry_error_message() const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    return m_retry_error_message;
}

void depot_download_job::set_retry_countdown_seconds(std::uint32_t seconds)
{
    guard_w guard(m_lock, false);
    m_retry_countdown = seconds;
}

std::uint32_t depot_download_job::get_retry_countdown() const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    return m_retry_countdown;
}

bool depot_download_job::is_download_complete() const
{
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_lock, true);
    return m_download_complete;
}

std::shared_ptr<vyro::downloader::download_job> depot_download_job::_self() { return shared_from_this(); }

// ---- notifications -----------------------------------------------------------

void depot_download_job::on_progress()
{
    set_retry_error_message(0);
    try {
        m_pipeline.download_progress();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Progress sample failed: %s\n", e.what());
    }
}

void depot_download_job::set_retry_countdown(int error, std::uint32_t seconds_left)
{
    set_retry_error_message(error);
    set_retry_countdown_seconds(seconds_left);
    m_pipeline.download_progress();
}

void depot_download_job::on_complete(int result)
{
    const context_t context = get_context();
    VYRO_LOG_DEBUG("pipeline", "Finished downloading depot '%s' of build_id '%s' with status %d to file '%s'.\n",
                   context.depot_name().c_str(), context.build_id().c_str(), result,
                   get_tempfile_path().string().c_str());
    if (result == vyro::downloader::result::ok)
        _succeeded();
    else
        _failed(result);
}

// ---- the chain ---------------------------------------------------------------

void depot_download_job::_succeeded()
{
    {
        guard_w guard(m_lock, false);
        m_download_complete = true;
    }
    context_t context = get_context();
    m_pipeline.update_depot_state(context, updates::Depot_State_DOWNLOADED);
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Update pipeline\n", context.depot_name().c_str());
    m_pipeline.download_progress();
    try {
        if (context.cipher_suite() == s_json_aes128_gcm) {
            VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Decrypt\n", context.depot_name().c_str());
            set_tempfile_path(decrypt(get_tempfile_path()));
        }
        if (m_cached_depository) {
            VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Handle differential download\n",
                         context.depot_name().c_str());
            set_tempfile_path(patch_cached_depository(get_tempfile_path()));
        } else if (get_compression() == compression::xz) {
            VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Decompressing\n", context.depot_name().c_str());
            set_tempfile_path(decompress(get_tempfile_path()));
        }
        const fs::path path = get_tempfile_path();
        const std::string digest = vyro::util::depot_verifier_rsa::calc_digest(path);
        const std::string mac = vyro::util::string_helper::decode_hex(context.mac());
        VYRO_LOG_DEV("pipeline", "OnComplete: Depot(%s) Digest: %s and Mac: %s\n", path.generic_string().c_str(),
                     hex_text(digest).c_str(), context.mac().c_str());
        if (digest.size() != mac.size() || digest != mac)
            throw std::runtime_error("SHA of the depot doesn't match mac");
        if (m_pipeline.is_depot_signature_check_enabled()) {
            VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Check signature\n", context.depot_name().c_str());
            context.set_downloaded_temp_file_path(path.string());
            m_pipeline.update_depot_state(context, updates::Depot_State_VERIFYING);
            m_pipeline.download_signature(context, _self());
            return;
        }
        VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Process depot\n", context.depot_name().c_str());
        m_pipeline.process_depot(path, context);
        // Done: the job leaves the list and, with the downloader's reference,
        // takes its file with it.
        m_pipeline.download_jobs_remove(_self());
    } catch (const std::exception& e) {
        _processing_failed(e.what());
    }
}

void depot_download_job::_processing_failed(const std::string& text)
{
    const context_t context = get_context();
    VYRO_LOG_ERROR("pipeline", "Depot onComplete: Depot %s (%s)\n", context.depot_name().c_str(), text.c_str());
    _delete_cache();
    m_pipeline.download_jobs_remove(_self());
    if (m_cached_depository) {
        _on_differential_depot_failure();
    } else if (get_compression() == compression::xz) {
        _on_compressed_depot_failure();
    } else {
        VYRO_LOG_DEBUG("pipeline", "Something went wrong when processing depot %s, marking it back as requested",
                       context.depot_name().c_str());
        // Fetched once more; a second failure in a row is reported.
        m_pipeline.fail_depot(context, error_depot_processing,
                              "Failed to process depot '" + context.depot_name() + "': " + text);
    }
}

void depot_download_job::_failed(int result)
{
    const context_t context = get_context();
    VYRO_LOG_ERROR("pipeline", "Failed to download '%s' with code %d.\n", context.depot_name().c_str(), result);
    if (result == vyro::downloader::result::aborted || get_abort_status()) {
        // Stopped on purpose: the depot is fetched again at the next start.
        m_pipeline.update_depot_state(context, updates::Depot_State_REQUESTED);
        m_pipeline.download_jobs_remove(_self());
        return;
    }
    if (m_cached_depository) {
        _on_differential_depot_failure();
        return;
    }
    if (get_compression() == compression::xz) {
        _on_compressed_depot_failure();
        return;
    }
    m_pipeline.update_depot_state(context, updates::Depot_State_REQUESTED);
    std::string text;
    switch (result) {
    case 1:
        text = "Failed to download data";
        break;
    case 2:
        text = "Failed to initialize the download";
        break;
    case 3:
        text = "Failed to connect to CDN";
        break;
    case 4:
        text = "Unexpected file size received";
        break;
    case 5:
        text = "Failed to write data to disk";
        break;
    case 6:
        text = "Connection timed out";
        break;
    case 8:
    case 9:
        text = "Remote server reported file not found";
        break;
    default:
        break;
    }
    m_pipeline.set_error(result, text);
    m_pipeline.download_jobs_remove(_self());
}

void depot_download_job::_on_differential_depot_failure()
{
    context_t context = get_context();
    VYRO_LOG_ERROR("pipeline", "Failover (from differential depot) to uncompressed assets triggered for depot %s\n",
                   context.depot_name().c_str());
    const auto depot = m_pipeline.find_depot(context.build_id(), context.depot_name());
    m_pipeline.download_jobs_remove(_self());
    if (!depot)
        return;  // the build was replaced meanwhile: nothing left to fetch
    context.set_url(depot->url());
    set_context(context);
    m_pipeline.download_compressed_depot_async(context, compression::xz);
}

void depot_download_job::_on_compressed_depot_failure()
{
    context_t context = get_context();
    VYRO_LOG_ERROR("pipeline", "Failover (from compressed depot) to uncompressed assets triggered for depot %s\n",
                   context.depot_name().c_str());
    const auto depot = m_pipeline.find_depot(context.build_id(), context.depot_name());
    m_pipeline.download_jobs_remove(_self());
    if (!depot)
        return;
    context.set_url(depot->url());
    set_context(context);
    m_pipeline.download_depot_async(context);
}

void depot_download_job::_delete_cache()
{
    const context_t context = get_context();
    if (m_pipeline.find_depot(context.build_id(), context.depot_name()))
        m_pipeline.set_depot_state(context.build_id(), context.depot_name(), updates::Depot_State_REQUESTED);
    m_pipeline.cache_manager_remove(context.mac());
}

fs::path depot_download_job::decrypt(fs::path input)
{
    const fs::path output = with_extension(input, "decrypted");
    const context_t context = get_context();
    try {
        decrypt_depot_file(input, output, context.key(), context.iv());
    } catch (const std::runtime_error& e) {
        VYRO_LOG_ERROR("pipeline", "Failed to decrypt depot: %s!\n", e.what());
        remove_quietly(output, "decrypted");
        throw std::runtime_error(e.what());
    }
    remove_quietly(input, "encrypted");
    return output;
}

void depot_download_job::_report_progress(std::uint64_t value)
{
    std::int64_t now = 0;
    std::int64_t total = 0;
    get_compression_now_and_total(now, total);
    if (static_cast<std::int64_t>(value) > now + 1048576) {
        set_compression_now(static_cast<std::int64_t>(value));
        m_pipeline.download_progress();
    }
}

fs::path depot_download_job::decompress(fs::path input)
{
    const fs::path output = with_extension(input, "decompressed");
    const context_t context = get_context();
    set_compression_total(static_cast<std::int64_t>(context.size()));
    set_progress_type(updates::Status_ProgressType_UNCOMPRESS);
    try {
        xz_decompression xz;
        // The capsule is never larger than the depot's size: anything more is
        // refused before it fills the disk.
        const std::uint64_t limit = context.size() > 0 ? context.size() : xz_decompression::no_size_limit;
        xz.decompress(
            input, output, [this](std::uint64_t v) { _report_progress(v); }, limit);
    } catch (const xz_exception& e) {
        VYRO_LOG_ERROR("pipeline", "Exception during XZ decompression: %s\n", e.what());
        remove_quietly(output, "decompressed");
        throw;
    }
    remove_quietly(input, "compressed");
    return output;
}

fs::path depot_download_job::patch_cached_depository(fs::path input)
{
    VYRO_LOG_DEBUG("pipeline", "%s", "Unpacking differential download\n");
    const context_t context = get_context();
    set_compression_total(static_cast<std::int64_t>(context.size()));
    set_progress_type(updates::Status_ProgressType_UNCOMPRESS);
    // The output goes next to the delta, in the private download folder.
    std::error_code ec;
    const fs::path folder = input.parent_path();
    auto dir = vyro::kit::directory::open(folder.string(), ec);
    if (ec)
        throw xdelta_exception("Cannot open download folder '" + folder.string() + "': " + ec.message());
    std::string name;
    vyro::kit::unique_fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        name = fs::unique_path("%%%%-%%%%-%%%%-%%%%").string() + ".patched";
        fd = dir.create_file(name, 0600, ec);
    }
    if (!fd)
        throw xdelta_exception("Cannot create patch output in '" + folder.string() + "': " + ec.message());
    const fs::path output = folder / name;
    try {
        std::ifstream delta(input.string(), std::ios::binary);
        if (!delta)
            throw xdelta_exception("Cannot open delta '" + input.string() + "'");
        __gnu_cxx::stdio_filebuf<char> buffer(fd.release(), std::ios::out | std::ios::binary);
        std::ostream out(&buffer);
        xdelta_patcher patcher;
        patcher.patch(m_cached_depository->stream.get(), &delta, &out,
                      [this](std::uint64_t v) { _report_progress(v); });
        out.flush();
        if (!out || buffer.close() == nullptr)
            throw xdelta_exception("Failed to write patched depot '" + output.string() + "'");
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Exception during XDelta3 patching: %s\n", e.what());
        remove_quietly(output, "patched");
        throw;
    }
    fs::remove(input);
    return output;
}

// ---- unpacking ---------------------------------------------------------------

void depot_download_job::process_depot_capsule(context_t& context, const fs::path& capsule)
{
    const fs::path folder =
        depot_folder(vyro::configuration::paths::updater_storage_directory(), context.build_id(), context.depot_name());
    context.set_local_folder(folder.string());
    // The folder holds exactly the capsule: whatever an interrupted earlier
    // unpacking left there goes first (walked by descriptor, no link followed).
    {
        std::error_code ec;
        auto parent = vyro::kit::directory::open(folder.parent_path().string(), ec);
        if (!ec)
            parent.remove_all(folder.filename().string(), ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw std::runtime_error("Failed to empty depot folder '" + folder.string() + "': " + ec.message());
    }
    std::vector<std::string> files;
    try {
        unpack_capsule(capsule, folder, files, [](const capsule_exception& e) {
            vyro::util::problem_reports::exception_event(
                vyro::crash_reporting::error, "depot_download_job::process_depot_capsule", "capsule_exception",
                "Something went wrong while unpacking: %s", e.what());
        });
    } catch (...) {
        for (const auto& name : files)
            context.add_files(name);
        throw;
    }
    for (const auto& name : files)
        context.add_files(name);
}

// ---- signature document ------------------------------------------------------

signature_download_job::signature_download_job(pipeline& owner, const depot_download_job::context_t& context,
                                               std::shared_ptr<vyro::downloader::download_job> depot_job)
    : pipeline_download_job(owner, downloader_config_json), m_context(context), m_depot_job(std::move(depot_job))
{
}

void signature_download_job::on_complete(int result)
{
    if (result == vyro::downloader::result::aborted)
        return;
    m_pipeline.handle_signature(result, m_string_content.str(), m_context, m_depot_job);
    // The depot job's transfer is over whatever the outcome; this job keeps
    // it (and its capsule) alive while a signature is fetched again.
    if (m_depot_job)
        m_pipeline.download_jobs_remove(m_depot_job);
}

}  // namespace vyro::pipeline
